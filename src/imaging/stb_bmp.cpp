// stb_image compiled for BMP only, with file-local symbols, so no other format can
// ever be decoded through it and nothing clashes with another copy in the process.
#include <climits>
#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb_image refuses to decode a picture with a side above this limit, 65536 pixels.
#define STBI_MAX_DIMENSIONS (1 << 16)
#include <stb/stb_image.h>

#include "imaging/internal.hpp"

namespace kivo::imaging::detail {

namespace {
// stb_image takes the length as an int. A size past INT_MAX is cut to INT_MAX, because a plain
// cast could turn it negative.
int clampLen(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }
void freePixels(unsigned char* p) { stbi_image_free(p); }
}  // namespace

bool bmpInfo(const std::vector<unsigned char>& data, int& w, int& h) {
  int comp = 0;
  if (data.size() < 2 || data[0] != 'B' || data[1] != 'M') return false;
  if (!stbi_info_from_memory(data.data(), clampLen(data.size()), &w, &h, &comp)) return false;
  // decodeBmp() casts both sides to unsigned before multiplying them, so a zero or negative side
  // has to be refused here.
  return w > 0 && h > 0;
}

Result<BmpPixels> bmpDecode(const std::vector<unsigned char>& data) {
  int w = 0, h = 0, comp = 0;
  if (data.size() < 2 || data[0] != 'B' || data[1] != 'M' ||
      !stbi_info_from_memory(data.data(), clampLen(data.size()), &w, &h, &comp))
    return fail("bmp: unreadable header");
  // Grey (1) and RGB (3) become 3 channels, grey with alpha (2) and RGBA (4) become 4. stb_image
  // sets comp to the file's own count, not the converted one, so channels below is taken from
  // want.
  const int want = (comp == 2 || comp == 4) ? 4 : 3;
  BmpPixels out;
  unsigned char* px = stbi_load_from_memory(data.data(), clampLen(data.size()), &out.width, &out.height,
                                            &comp, want);
  if (!px) return fail(std::string("bmp: ") + (stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  out.channels = want;
  out.pixels = std::unique_ptr<unsigned char, void (*)(unsigned char*)>(px, &freePixels);
  return out;
}

}  // namespace kivo::imaging::detail
