// Objects and Buckets together, with the unfinished multipart uploads: the store as
// the S3 API and the management API see it.
//
// Implemented by Store; thread-safety and errors as there.
#pragma once

#include "store/buckets.hpp"
#include "store/objects.hpp"

namespace kivo::store {

class MultipartUploads;

class Catalog : public Objects, public Buckets {
 public:
  // The multipart uploads kept beside the store's files (see store/multipart.hpp).
  virtual MultipartUploads& Uploads() = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Catalog() = default;
};

}  // namespace kivo::store
