// Objects and Buckets together: the store as the S3 API and the management API see it.
// The S3 API also keeps its unfinished multipart uploads in a directory of their own
// beside the store's files, made durable through the store's disk environment, so
// they share its file system and its fault injection.
//
// Implemented by Store; thread-safety and errors as there.
#pragma once

#include <filesystem>

#include "store/buckets.hpp"
#include "store/env.hpp"
#include "store/objects.hpp"

namespace kivo::store {

class Catalog : public Objects, public Buckets {
 public:
  // The store's data directory (index.db, objects/, tmp/, ...).
  virtual const std::filesystem::path& DataDir() const = 0;
  // The store's disk environment.
  virtual Env& env() const = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Catalog() = default;
};

}  // namespace kivo::store
