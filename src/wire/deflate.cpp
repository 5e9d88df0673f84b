#include "wire/deflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace kivo::wire {

std::string deflate(std::string_view text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::string out(n, '\0');
  // Level 1: the records compress mostly by their repeated names, which the fastest
  // level finds as well as the others; the bytes that remain are hashes.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), 1) != Z_OK)
    return {};  // only on a lack of memory
  out.resize(n);
  return out;
}

Result<std::string> inflate(std::span<const std::uint8_t> stream, std::size_t maxOut) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("wire: bad compressed payload");
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() >= maxOut) {
      inflateEnd(&z);
      return fail("wire: compressed payload too large");
    }
    const std::size_t at = out.size();
    out.resize(std::min(maxOut, at + 64 * 1024));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = static_cast<uInt>(out.size() - at);
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in > 0) rc = Z_OK;  // more room needed
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("wire: bad compressed payload");
  return out;
}

}  // namespace kivo::wire
