/*
 * Checks the JSON that describes a picture: its size, format, declared content type and byte
 * count, plus a camera summary taken from EXIF. Input is mostly built in memory, either as encoded
 * pictures from the fixtures or as a raw EXIF block from ExifBuilder. Tests of single EXIF rules
 * go through summary(), which parses a block with no picture around it, while infoOf() runs the
 * whole path from picture bytes to JSON. A camera member whose value is missing, zero or of an
 * unusable type is left out, and when none remain there is no "exif" member at all.
 */
#include <libexif/exif-tag.h>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "imaging/fixtures.hpp"
#include "imaging/image_info.hpp"
#include "imaging/preview.hpp"

namespace kivo::imaging {
namespace {

using namespace testing;

// The imaging library has to be initialised before any picture is encoded or read, so this happens
// once, ahead of the first test.
class ImageInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init().has_value()); }
};

std::string json(const boost::json::object& o) { return boost::json::serialize(o); }

// The size argument is the real byte count here. Tests that want a size unrelated to the data call
// ImageInfoJSON directly.
boost::json::object infoOf(const Bytes& b, std::string_view ct = "image/jpeg") {
  return ImageInfoJSON(ImageInput::memory(span(b)), ct, static_cast<std::int64_t>(b.size()));
}

TEST_F(ImageInfoTest, HeaderOfEveryFormat) {
  for (const std::string fmt : {"jpeg", "png", "gif", "bmp", "tiff", "webp"}) {
    SCOPED_TRACE(fmt);
    // Width and height differ, so a swap would show, and neither is a multiple of 8, so a size
    // rounded up to whole JPEG blocks would show too.
    Bytes b = encode(quadrants(37, 21), fmt);
    HeaderInfo h = ProbeHeader(ImageInput::memory(span(b)));
    EXPECT_EQ(h.width, 37);
    EXPECT_EQ(h.height, 21);
    EXPECT_EQ(formatName(h.format), fmt);
  }
}

TEST_F(ImageInfoTest, PngWithoutExif) {
  Bytes b = encode(quadrants(100, 50), "png");
  EXPECT_EQ(json(infoOf(b, "image/png")),
            R"({"width":100,"height":50,"format":"png","content_type":"image/png","size":)" +
                std::to_string(b.size()) + "}");
}

TEST_F(ImageInfoTest, UnrecognisedDataStillAnswers) {
  // The explicit length of 24 (4 + 8 + 4 + 8) is needed because the literal contains NUL bytes. It
  // is split after \x18 because the following "f" is a hex digit and would be read as part of the
  // escape.
  const std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  Bytes b(heic.begin(), heic.end());
  // 1234 is not the length of the data (24), which shows that the size is reported as passed in
  // and not measured.
  EXPECT_EQ(json(ImageInfoJSON(ImageInput::memory(span(b)), "image/heic", 1234)),
            R"({"width":0,"height":0,"format":"","content_type":"image/heic","size":1234})");
  Bytes none;
  EXPECT_EQ(json(ImageInfoJSON(ImageInput::memory(span(none)), "image/jpeg", 0)),
            R"({"width":0,"height":0,"format":"","content_type":"image/jpeg","size":0})");
  // A file that cannot be opened gives the same zero answer as unreadable data, not an error.
  EXPECT_EQ(json(ImageInfoJSON(ImageInput::file("/nonexistent/kivo/blob"), "image/jpeg", 5)),
            R"({"width":0,"height":0,"format":"","content_type":"image/jpeg","size":5})");
}

// A full camera summary in a JPEG: every member, in order, with its number forms.
TEST_F(ImageInfoTest, FullSummaryJson) {
  // Several values need converting: the model loses its trailing spaces, 10/2500 reduces to 1/250,
  // the first of the two ISO values counts, 35/2 becomes 17.5 and 3600/100 is 36 seconds.
  ExifBuilder x;
  x.ascii(EXIF_IFD_0, EXIF_TAG_MAKE, "Canon")
      .ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "Canon EOS 5D  ")
      .shorts(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {6})
      .ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2023:07:14 18:03:55")
      .ascii(EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL, "EF24-105mm f/4L IS USM")
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {{28, 10}})
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, {{10, 2500}})
      .shorts(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, {400, 800})
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, {{35, 2}})
      .ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, "S")
      .rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, {{33, 1}, {51, 1}, {54, 1}})
      .ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF, "E")
      .rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, {{151, 1}, {12, 1}, {3600, 100}});
  Bytes b = withExif(encode(quadrants(40, 30), "jpeg"), x.block());
  boost::json::object o = infoOf(b);
  ASSERT_TRUE(o.contains("exif"));
  const auto& e = o["exif"].as_object();
  // boost::json::object iterates in insertion order, so comparing the list of keys checks their
  // order as well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"date_taken", "camera", "lens", "aperture", "exposure", "iso",
                                            "focal_length", "gps", "orientation"}));
  EXPECT_EQ(e.at("date_taken").as_string(), "2023:07:14 18:03:55");
  // The make is put in front even when the model already begins with it.
  EXPECT_EQ(e.at("camera").as_string(), "Canon Canon EOS 5D");
  EXPECT_EQ(e.at("lens").as_string(), "EF24-105mm f/4L IS USM");
  EXPECT_EQ(e.at("aperture").as_string(), "f/2.8");
  // The unit is spelled as UTF-8 byte escapes, so the expected text does not depend on the
  // encoding of the source file.
  EXPECT_EQ(e.at("exposure").as_string(), "1/250 \xD1\x81");
  EXPECT_EQ(e.at("iso").as_int64(), 400);
  EXPECT_EQ(e.at("focal_length").as_string(), "17.5 \xD0\xBC\xD0\xBC");
  EXPECT_EQ(e.at("orientation").as_int64(), 6);
  const auto& g = e.at("gps").as_object();
  // South and west are negative. 33 + 51/60 + 54/3600 is 33.865, so the latitude is -33.865; the
  // eastern longitude stays positive at 151.21.
  EXPECT_DOUBLE_EQ(g.at("lat").as_double(), -(33 + 51.0 / 60 + 54.0 / 3600));
  EXPECT_DOUBLE_EQ(g.at("lon").as_double(), 151 + 12.0 / 60 + 36.0 / 3600);
  EXPECT_EQ(o["width"].as_int64(), 40);
  EXPECT_EQ(o["format"].as_string(), "jpeg");
  std::vector<std::string> top;
  for (const auto& kv : o) top.emplace_back(kv.key());
  EXPECT_EQ(top, (std::vector<std::string>{"width", "height", "format", "content_type", "size", "exif"}));
}

// The block is a local that lives through the parse. Callers read the result after it is gone, so
// ExifInfo has to own its text. The result is empty when the block yields no member of the
// summary.
std::optional<ExifInfo> summary(ExifBuilder& x) {
  Bytes block = x.block();
  return ExifFromBlock(span(block));
}

TEST_F(ImageInfoTest, CameraJoinsMakeAndModel) {
  {
    ExifBuilder x;
    x.ascii(EXIF_IFD_0, EXIF_TAG_MAKE, "NIKON").ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "NIKON D750");
    EXPECT_EQ(summary(x)->camera, "NIKON NIKON D750");
  }
  {
    ExifBuilder x;
    // With no make there is no joining space, and blanks are trimmed at both ends.
    x.ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "  iPhone 12 ");
    EXPECT_EQ(summary(x)->camera, "iPhone 12");
  }
  {
    ExifBuilder x;  // a text tag stored with another type is still read
    x.undefined(EXIF_IFD_0, EXIF_TAG_MAKE, "Fuji\0\0");
    EXPECT_EQ(summary(x)->camera, "Fuji");
  }
}

TEST_F(ImageInfoTest, ApertureAndFocalLength) {
  // Both numbers are numerator and denominator as stored in the tag. An empty expected text means
  // the member is left out.
  struct Case {
    std::pair<std::uint32_t, std::uint32_t> fnumber, focal;
    const char *aperture, *focalText;
  } cases[] = {
      {{28, 10}, {50, 1}, "f/2.8", "50 \xD0\xBC\xD0\xBC"},
      {{4, 1}, {35, 2}, "f/4", "17.5 \xD0\xBC\xD0\xBC"},
      {{0, 1}, {0, 1}, "", ""},      // zero: left out
      {{56, 0}, {50, 0}, "", ""},    // zero denominators: left out
      {{1, 3}, {1000, 3}, "f/0.3333333333333333", "333.3333333333333 \xD0\xBC\xD0\xBC"},
  };
  for (const auto& c : cases) {
    ExifBuilder x;
    // Orientation 1 keeps the summary from being empty. Without it the rows with zero values would
    // yield no summary, and the ASSERT below would fail.
    x.rationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {c.fnumber})
        .rationals(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, {c.focal})
        .shorts(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {1});
    auto s = summary(x);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->aperture, c.aperture);
    EXPECT_EQ(s->focal_length, c.focalText);
  }
  ExifBuilder ints;  // integer tags serve as numbers too
  ints.shorts(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {8}).longs(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, {24});
  EXPECT_EQ(summary(ints)->aperture, "f/8");
  EXPECT_EQ(summary(ints)->focal_length, "24 \xD0\xBC\xD0\xBC");
}

TEST_F(ImageInfoTest, ExposureRule) {
  const std::string s = " \xD1\x81";
  // From one second up the value is a plain number. Below that it is "1/" and d/n rounded to a
  // whole number, with ties going to the even one: 2/5 gives 2.5 and so 1/2, 2/7 gives 3.5 and so
  // 1/4, 3/1000 gives 333.3 and so 1/333. A zero on either side gives no text.
  const std::tuple<std::int64_t, std::int64_t, std::string> cases[] = {
      {1, 1, "1" + s},       {2, 1, "2" + s},        {5, 2, "2.5" + s},      {2, 5, "1/2" + s},
      {1, 3, "1/3" + s},     {0, 0, ""},             {1, 250, "1/250" + s},  {10, 2500, "1/250" + s},
      {3, 1000, "1/333" + s}, {2, 7, "1/4" + s},     {2, 3, "1/2" + s},      {4, 10, "1/2" + s},
      {6, 10, "1/2" + s},    {1, 0, ""},             {0, 5, ""},             {30, 1, "30" + s},
      {3000000, 1, "3e+06" + s}, {1234567, 1, "1.234567e+06" + s}, {999999, 1, "999999" + s},
      {10, 3, "3.3333333333333335" + s},
  };
  for (const auto& [n, d, want] : cases) EXPECT_EQ(exposureText(n, d), want) << n << "/" << d;

  ExifBuilder x;
  x.rationals(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, {{2, 5}});
  EXPECT_EQ(summary(x)->exposure, "1/2" + s);
  // Unlike the aperture, an exposure time stored as an integer is ignored. The orientation tag is
  // there so that a summary still exists.
  ExifBuilder notRational;
  notRational.shorts(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, {2}).shorts(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {1});
  EXPECT_EQ(summary(notRational)->exposure, "");
}

TEST_F(ImageInfoTest, NumberForms) {
  // The fixed form never switches to an exponent, however large or small the value.
  const std::pair<double, const char*> fixed[] = {{2.8, "2.8"}, {4, "4"}, {17.5, "17.5"}, {0.1, "0.1"},
                                                  {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}};
  for (auto [v, want] : fixed) EXPECT_EQ(formatShortestFixed(v), want);
  // This form turns to an exponent from 1e6 upwards and below 0.0001, with at least two exponent
  // digits. Unlike printf's default %g it keeps every significant digit, as 1234567 in
  // ExposureRule shows.
  const std::pair<double, const char*> g[] = {{2, "2"},          {2.5, "2.5"},          {1e6, "1e+06"},
                                              {123456, "123456"}, {0.0001, "0.0001"},   {0.00001, "1e-05"},
                                              {1.5e7, "1.5e+07"}, {1e21, "1e+21"},      {1e100, "1e+100"}};
  for (auto [v, want] : g) EXPECT_EQ(formatShortestG(v), want);
}

TEST_F(ImageInfoTest, IsoAndOrientationNeedIntegerTags) {
  ExifBuilder x;
  // The ISO value is accepted as a long, but 6/1 as a rational is not taken as an orientation,
  // although it is a whole number.
  x.longs(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, {3200}).rationals(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {{6, 1}});
  auto s = summary(x);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iso, 3200);
  EXPECT_EQ(s->orientation, 0);
  // Zero stands for "no orientation" in the struct and leaves no trace in the JSON.
  EXPECT_FALSE(ExifJSON(*s).contains("orientation"));
}

TEST_F(ImageInfoTest, GpsRules) {
  // 55° 45' 0" is 55.75, and 37° 36' 36" is 37 + 0.6 + 0.01 = 37.61. With withLon false the
  // longitude's letter is still written, but its value is not.
  auto gpsOf = [](const char* ns, const char* ew, bool withLon = true) {
    ExifBuilder x;
    x.ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, ns)
        .rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, {{55, 1}, {45, 1}, {0, 1}})
        .ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF, ew);
    if (withLon) x.rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, {{37, 1}, {36, 1}, {36, 1}});
    return summary(x);
  };
  auto ne = gpsOf("N", "E");
  ASSERT_TRUE(ne && ne->gps);
  EXPECT_DOUBLE_EQ(ne->gps->lat, 55.75);
  EXPECT_DOUBLE_EQ(ne->gps->lon, 37.61);
  // Only GPS: the summary holds just the position.
  EXPECT_EQ(boost::json::serialize(ExifJSON(*ne)).substr(0, 15), R"({"gps":{"lat":5)");
  EXPECT_EQ(ExifJSON(*ne).size(), 1u);
  auto sw = gpsOf("S", "W");
  ASSERT_TRUE(sw && sw->gps);
  EXPECT_DOUBLE_EQ(sw->gps->lat, -55.75);
  EXPECT_DOUBLE_EQ(sw->gps->lon, -37.61);
  auto lower = gpsOf("s", "w");  // only the exact letters flip the sign
  ASSERT_TRUE(lower && lower->gps);
  EXPECT_GT(lower->gps->lat, 0);
  EXPECT_FALSE(gpsOf("N", "E", false).has_value());  // no longitude: no position, nothing else
}

TEST_F(ImageInfoTest, NothingListedMeansNoExif) {
  ExifBuilder x;
  // Each tag here fails in its own way: one the summary does not use, two with the value zero, and
  // two with no data.
  x.ascii(EXIF_IFD_0, EXIF_TAG_SOFTWARE, "GIMP 2.10")
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {{0, 1}})
      .shorts(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, {0})
      .empty(EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII)
      .empty(EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT);
  EXPECT_FALSE(summary(x).has_value());
  // The same block inside a JPEG must leave the "exif" member out, not write an empty object.
  Bytes b = withExif(encode(quadrants(16, 16), "jpeg"), x.block());
  EXPECT_FALSE(infoOf(b).contains("exif"));
}

// TIFF files carry their tags in the file's own IFD0; the preview shows TIFF as
// stored (orientation is applied for JPEG only).
TEST_F(ImageInfoTest, TiffTags) {
  // Orientation 6 would turn 40x20 into 20x40, so the sizes below show that neither the
  // information nor the preview applies it. The picture fits into 256 and is not scaled either.
  Bytes t = writeTiffWithTags(quadrants(40, 20), "Leica Camera AG", "LEICA M11", 6);
  boost::json::object o = infoOf(t, "image/tiff");
  EXPECT_EQ(o["width"].as_int64(), 40);
  EXPECT_EQ(o["height"].as_int64(), 20);
  EXPECT_EQ(o["format"].as_string(), "tiff");
  ASSERT_TRUE(o.contains("exif"));
  EXPECT_EQ(o["exif"].as_object().at("camera").as_string(), "Leica Camera AG LEICA M11");
  EXPECT_EQ(o["exif"].as_object().at("orientation").as_int64(), 6);
  auto p = RenderPreview(ImageInput::memory(span(t)), 256);
  ASSERT_TRUE(p.has_value()) << previewFailureName(p.error());
  Decoded d = decode(*p);
  EXPECT_EQ(d.width, 40);
  EXPECT_EQ(d.height, 20);
}

TEST_F(ImageInfoTest, InvalidUtf8IsReplaced) {
  ExifBuilder x;
  // 0xFF and 0xFE never occur in valid UTF-8. Each gets its own U+FFFD (EF BF BD); the pair is not
  // merged into one.
  x.ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "Cam\xFF\xFEra");
  auto s = summary(x);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->camera, "Cam\xEF\xBF\xBD\xEF\xBF\xBDra");
}

}  // namespace
}  // namespace kivo::imaging
