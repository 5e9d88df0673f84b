// TempFile: a file being written under a temporary name, removed when its owner goes
// away without having put it in place.
//
// Every file the store writes (blobs, staged replicas, multipart parts, upload state and
// completion records) is written under a temporary name, fsynced and renamed into place.
// Each early return between creation and rename must remove the temporary file; the
// destructor does it, so a failure path cannot forget it. After the rename the owner
// calls release(), and the file stays.
//
// Thread-safety: one owner at a time; movable, not copyable.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <utility>

namespace kivo::store {

struct TempFile {
  std::filesystem::path path;  // empty once released or removed
  int fd = -1;                 // -1 once closed

  TempFile() = default;
  TempFile(std::filesystem::path p, int descriptor) : path(std::move(p)), fd(descriptor) {}
  TempFile(TempFile&& o) noexcept : path(std::exchange(o.path, {})), fd(std::exchange(o.fd, -1)) {}
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      discard();
      path = std::exchange(o.path, {});
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Closes the descriptor (if still open) and removes the file (if still owned).
  void discard() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!path.empty()) {
      ::unlink(path.c_str());
      path.clear();
    }
  }
  // The file was renamed into place (or handed on): it is no longer ours to remove.
  void release() { path.clear(); }
};

}  // namespace kivo::store
