// Image information: pixel size and format from the image header only (no pixel
// decoding), and a short camera summary from the EXIF block (JPEG and TIFF).
//
// The image-info handler resolves the bucket and the current version, answers
// 415 "not an image" when !isImageContentType(v.ContentType), opens the blob and
// answers 200 with ImageInfoJSON(ImageInput::descriptor(blob->fd()), v.ContentType,
// v.Size). Unreadable or unrecognised data is not an error: the answer then holds
// what could be read.
//
// Thread-safety: every function may be called concurrently (after imaging::init()).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "imaging/imaging.hpp"

namespace kivo::imaging {

// Width, height and format from the header; {0, 0, Unknown} when unreadable.
struct HeaderInfo {
  int width = 0;
  int height = 0;
  Format format = Format::Unknown;
};
HeaderInfo ProbeHeader(const ImageInput& input);

struct GpsInfo {
  double lat = 0;
  double lon = 0;
};

// The camera summary; empty strings and zeros mean "not set".
struct ExifInfo {
  std::string date_taken;
  std::string camera;
  std::string lens;
  std::string aperture;
  std::string exposure;
  std::int64_t iso = 0;
  std::string focal_length;
  std::optional<GpsInfo> gps;
  std::int64_t orientation = 0;
};

// The camera summary of the EXIF block of a JPEG or TIFF file; nullopt when there is
// no readable block or none of the summary's fields is set.
std::optional<ExifInfo> ReadExif(const ImageInput& input);
// The same over an EXIF block that starts with "Exif\0\0" or a JPEG stream.
std::optional<ExifInfo> ExifFromBlock(std::span<const unsigned char> block);

// The summary as its JSON object: members in the order date_taken, camera, lens,
// aperture, exposure, iso, focal_length, gps {lat, lon}, orientation; unset ones left out.
boost::json::object ExifJSON(const ExifInfo& info);

// The image-info answer: {width, height, format, content_type, size[, exif]}.
boost::json::object ImageInfoJSON(const ImageInput& input, std::string_view contentType,
                                  std::int64_t size);

// Number forms of the summary, exposed for tests.
// The shortest plain decimal that reads back to the same double (2.8, 4, 17.5).
std::string formatShortestFixed(double v);
// The shortest form that reads back, in exponent form when the decimal exponent is
// below -4 or at least 6, as "%g" does with shortest digits (2, 2.5, 1e+06, 1e-05).
std::string formatShortestG(double v);
// The exposure text for an ExposureTime rational n/d; "" when d is 0 (or n is 0 with
// n < d, which has no reciprocal).
std::string exposureText(std::int64_t n, std::int64_t d);

}  // namespace kivo::imaging
