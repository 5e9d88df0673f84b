// Objects and Buckets together, with the unfinished multipart uploads: the store as
// the S3 API and the management API see it.
//
// Implemented by Store; thread-safety and errors as there.
#pragma once

#include <string_view>

#include "store/buckets.hpp"
#include "store/objects.hpp"

namespace kivo::store {

class MultipartUploads;

class Catalog : public Objects, public Buckets {
 public:
  // The multipart uploads kept beside the store's files (see store/multipart.hpp).
  virtual MultipartUploads& Uploads() = 0;
  // Makes nodeID the author of every later write and the node id of every later stamp
  // (setup gives the node the id its token names while the store is open). Writes
  // committed before keep theirs.
  virtual void AdoptNodeID(std::string_view nodeID) = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Catalog() = default;
};

}  // namespace kivo::store
