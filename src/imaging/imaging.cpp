/*
 * Starts and restricts libvips once per process, recognises image formats from their leading
 * bytes, and gives the decoders uniform access to an image held in a file, a descriptor or memory.
 * An ImageInput records where the bytes are; readPrefix and readAll copy them out, while newSource
 * wraps them for libvips. init must have succeeded before a libvips loader is used, because it
 * sets the loader blocks. Threads register themselves through touchThread, so their libvips
 * buffers are released when they end.
 */
#include "imaging/imaging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "imaging/internal.hpp"
#include "logging/log.hpp"

namespace kivo::imaging {

namespace {

std::once_flag g_initOnce;
// Written inside the call_once body alone. call_once makes that write visible to callers that
// return from it, so init reads it without a lock.
Status g_initStatus;

// libvips reports decoder warnings ("premature end of JPEG file", ...) through GLib;
// they belong in the DEBUG log, never on standard error.
void vipsLogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const bool bad = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
  logging::log(bad ? logging::Level::Warn : logging::Level::Debug, "libvips message",
               {{"domain", domain ? domain : ""}, {"text", message ? message : ""}});
}

void doInit() {
  // A failed start is final: doInit returns normally, so call_once counts it as done and later
  // init calls return this same error.
  if (VIPS_INIT("kivo-node") != 0) {
    g_initStatus = fail("imaging: start libvips: " + detail::takeVipsError());
    return;
  }
  // Each preview is a small pipeline on its own request thread; caching finished
  // operations would only hold memory, and one worker per pipeline keeps parallel
  // previews from oversubscribing two cores.
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_concurrency_set(1);
  // Only the five libvips loaders the node uses stay reachable.
  vips_block_untrusted_set(TRUE);
  // A block covers the named class and those below it, so the base is blocked first and five
  // subclasses are reopened. In the reverse order the last call would shut them again.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* name : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                           "VipsForeignLoadTiff", "VipsForeignLoadWebp"})
    vips_operation_block_set(name, FALSE);
  // The handler covers the "VIPS" log domain. The fatal flag is part of the mask so that messages
  // GLib marks fatal match too.
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), vipsLogHandler,
                    nullptr);
  logging::debug("imaging ready", {{"vips", vips_version_string()},
                                   {"max_pixels", maxDecodePixels}});
}

// Per-thread libvips buffers are released when the thread that used them ends.
struct ThreadCleanup {
  ~ThreadCleanup() { vips_thread_shutdown(); }
};

}  // namespace

// Concurrent first callers wait in call_once until doInit has finished, so none sees a
// half-configured library.
Status init() {
  std::call_once(g_initOnce, doInit);
  return g_initStatus;
}

std::string_view formatName(Format f) {
  switch (f) {
    case Format::Jpeg: return "jpeg";
    case Format::Png: return "png";
    case Format::Gif: return "gif";
    case Format::Bmp: return "bmp";
    case Format::Tiff: return "tiff";
    case Format::Webp: return "webp";
    case Format::Unknown: break;
  }
  return "";
}

// A signature must fit whole within the given bytes, so empty or short input falls through to
// Unknown rather than being read past its end.
Format sniffFormat(std::span<const unsigned char> h) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return h.size() >= at + magic.size() && std::memcmp(h.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return Format::Png;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return Format::Gif;
  if (starts("BM"sv)) return Format::Bmp;
  // The sv literals keep the NUL bytes inside these signatures; as plain C strings, "MM\0*" would
  // shrink to "MM" and match far more files.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return Format::Tiff;
  // Bytes 4 to 7 hold the RIFF length, which varies, so the second tag is compared at offset 8.
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return Format::Webp;
  return Format::Unknown;
}

ImageInput ImageInput::file(std::filesystem::path path) {
  ImageInput in;
  in.kind_ = Kind::File;
  in.path_ = std::move(path);
  return in;
}

ImageInput ImageInput::descriptor(int fd) {
  ImageInput in;
  in.kind_ = Kind::Descriptor;
  in.fd_ = fd;
  return in;
}

ImageInput ImageInput::memory(std::span<const unsigned char> bytes) {
  ImageInput in;
  in.kind_ = Kind::Memory;
  in.bytes_ = bytes;
  return in;
}

bool isImageContentType(std::string_view ct) { return ct.starts_with("image/"); }

namespace detail {

namespace {

// An fd owned for the duration of one read (File inputs) or borrowed (Descriptor).
class ReadFd {
 public:
  explicit ReadFd(const ImageInput& in) {
    if (in.kind() == ImageInput::Kind::Descriptor) {
      fd_ = in.fd();
    } else {
      fd_ = ::open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
      // Set just for a descriptor opened here, so the destructor leaves a borrowed one open for
      // its owner.
      owned_ = fd_ >= 0;
      if (fd_ < 0) err_ = errno;
    }
  }
  ~ReadFd() {
    if (owned_) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int fd() const { return fd_; }
  int err() const { return err_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  // Stands as the error when a Descriptor input carries a negative fd, where no open call has set
  // errno.
  int err_ = EBADF;
};

// Reads from offset 0 until n bytes or end of file. A short file is not an error: with n = 4096
// and 1000 bytes available, out is cut back to 1000.
Status preadFull(int fd, std::vector<unsigned char>& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      // A signal interrupted the read before it moved data, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(errnoError("imaging: read image", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return ok();
}

}  // namespace

Result<std::vector<unsigned char>> readPrefix(const ImageInput& in, std::size_t n) {
  std::vector<unsigned char> out;
  if (in.kind() == ImageInput::Kind::Memory) {
    auto b = in.bytes();
    out.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
    return out;
  }
  ReadFd f(in);
  if (f.fd() < 0) return fail(errnoError("imaging: open image", f.err()));
  if (auto st = preadFull(f.fd(), out, n); !st) return fail(st.error());
  return out;
}

Result<std::vector<unsigned char>> readAll(const ImageInput& in, std::uint64_t cap) {
  if (in.kind() == ImageInput::Kind::Memory) {
    if (in.bytes().size() > cap) return fail("imaging: image file too large");
    return std::vector<unsigned char>(in.bytes().begin(), in.bytes().end());
  }
  ReadFd f(in);
  if (f.fd() < 0) return fail(errnoError("imaging: open image", f.err()));
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return fail(errnoError("imaging: stat image", errno));
  // Checked before the buffer is allocated, so an oversized file costs no memory. The size is
  // fixed here: bytes appended afterwards are not read.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return fail("imaging: image file too large");
  std::vector<unsigned char> out;
  if (auto r = preadFull(f.fd(), out, static_cast<std::size_t>(st.st_size)); !r) return fail(r.error());
  return out;
}

// On failure the result is null and err holds the reason; on success err is left untouched.
SourcePtr newSource(const ImageInput& in, Error& err) {
  touchThread();
  VipsSource* s = nullptr;
  switch (in.kind()) {
    case ImageInput::Kind::File: s = vips_source_new_from_file(in.path().c_str()); break;
    // libvips duplicates the descriptor; its reads move only the duplicate's shared
    // offset, which callers of ImageInput never rely on (they use positional reads).
    case ImageInput::Kind::Descriptor: s = vips_source_new_from_descriptor(in.fd()); break;
    // libvips reads this memory in place, so it must stay valid for as long as the source or an
    // image built on it is in use.
    case ImageInput::Kind::Memory: s = vips_source_new_from_memory(in.bytes().data(), in.bytes().size()); break;
  }
  if (!s) err = Error("imaging: open source: " + takeVipsError());
  return SourcePtr(s);
}

// Takes the text and clears the buffer, since libvips appends to it and old messages would
// otherwise show up again. Line breaks become semicolons to keep it on one line: "a\nb\n" turns
// into "a;b".
std::string takeVipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ';';
  return text;
}

// The first call on a thread constructs the object, whose destructor runs at thread exit; later
// calls on that thread add nothing.
void touchThread() { thread_local ThreadCleanup cleanup; (void)cleanup; }

}  // namespace detail

}  // namespace kivo::imaging
