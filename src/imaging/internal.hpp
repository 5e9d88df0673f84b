// Helpers shared by the imaging sources: reading an ImageInput, libvips handles and
// errors, and the stb_image BMP decoder. Not part of the module's interface.
//
// Thread-safety: every function may be called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "core/error.hpp"
#include "imaging/imaging.hpp"

namespace kivo::imaging::detail {

// Up to n bytes from the start of the input (fewer at its end).
Result<std::vector<unsigned char>> readPrefix(const ImageInput& in, std::size_t n);
// The whole input, failing when it is longer than cap bytes.
Result<std::vector<unsigned char>> readAll(const ImageInput& in, std::uint64_t cap);

// Owns one reference of a GObject (VipsImage, VipsSource).
struct GUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GUnref>;

// A libvips source reading the input; null with the reason in err on failure.
SourcePtr newSource(const ImageInput& in, Error& err);

// Takes and clears this thread's libvips error text (also registers the thread's
// libvips clean-up at thread exit).
std::string takeVipsError();
// Registers vips_thread_shutdown() for when the calling thread ends.
void touchThread();

// BMP through stb_image: header only, and full decode into 8-bit RGB or RGBA.
bool bmpInfo(const std::vector<unsigned char>& data, int& w, int& h);
struct BmpPixels {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 or 4
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> pixels{nullptr, nullptr};
};
Result<BmpPixels> bmpDecode(const std::vector<unsigned char>& data);

}  // namespace kivo::imaging::detail
