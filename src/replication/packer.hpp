// Packs list entries into frame bodies of at most MaxFrameSize bytes once framed.
//
// Thread-safety: one packer per list being sent.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "wire/frame.hpp"

namespace kivo::replication {

// Room left in a frame for JSON the size estimates do not count.
inline constexpr std::size_t kFrameSlack = 64;

// `base` is the framed size of the body with an empty list; `size(entry)` the JSON size
// of one entry in the list (wire::refJSONSize and its kin).
template <typename T>
class FramePacker {
 public:
  using SizeFn = std::size_t (*)(const T&);
  FramePacker(std::size_t base, SizeFn size) : base_(base), used_(base), size_(size) {}
  // False when the entry does not fit with those already packed (flush first). A lone
  // entry always fits: the entries of every list are far below a frame.
  bool fits(const T& e) const { return items_.empty() || used_ + size_(e) + kFrameSlack <= wire::MaxFrameSize; }
  void add(T e) {
    used_ += size_(e);
    items_.push_back(std::move(e));
  }
  std::vector<T> take() {
    used_ = base_;
    return std::exchange(items_, {});
  }
  bool empty() const { return items_.empty(); }

 private:
  const std::size_t base_;
  std::size_t used_;
  SizeFn size_;
  std::vector<T> items_;
};

}  // namespace kivo::replication
