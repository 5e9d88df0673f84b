// The buckets role of the store: bucket names, creation and deletion, labels and
// icons. The S3 API and the management API hold it (with Objects, as Catalog).
//
// Names are what users see; object operations take the bucket ID. Implemented by
// Store; thread-safety and errors as there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/types.hpp"

namespace kivo::store {

class Buckets {
 public:
  // ---- Names ----
  // Live buckets that share a name (created on devices that were apart at the time)
  // are told apart the same way on every node: the earliest created (created stamp,
  // then id) keeps the name; each other one is shown and addressed as
  // "<name>-<first 8 characters of its id>". The stored name stays as set; renaming
  // either bucket ends the clash.
  virtual std::optional<std::string> BucketIDByName(std::string_view name) = 0;
  virtual std::optional<std::string> BucketNameByID(std::string_view bucketID) = 0;
  // Whether the bucket exists and is not deleted.
  virtual Result<bool> bucketLiveByID(std::string_view bucketID) = 0;

  // ---- Changes ----
  virtual Status CreateBucket(std::string_view id, std::string_view name) = 0;
  // Creates the DefaultBuckets that do not exist yet.
  virtual Status SeedDefaultBuckets() = 0;
  virtual Status DeleteBucket(std::string_view bucketID) = 0;
  // DeleteBucket for a bucket without any version or delete marker, checked in the
  // same transaction; ErrBucketNotEmpty (and nothing changes) otherwise.
  virtual Status DeleteBucketIfEmpty(std::string_view bucketID) = 0;
  // Name, label and icon, and the retention rule when one is given (kept otherwise;
  // an empty rule returns the bucket to the node's default).
  virtual Status SetBucketMeta(std::string_view bucketID, std::string_view name, std::string_view label,
                               std::string_view icon, std::optional<BucketRetention> retention = std::nullopt) = 0;
  virtual Result<std::vector<Bucket>> ListBuckets() = 0;

  // ---- Usage ----
  // The counters of every bucket that has held a version (deleted buckets included,
  // until their purge), ordered by bucket id. Read from the counters the write
  // transactions keep, so the cost follows the number of buckets, not of objects.
  virtual Result<std::vector<BucketUsage>> ListBucketUsage() = 0;

 protected:
  // A role is borrowed, never owned or deleted through.
  ~Buckets() = default;
};

}  // namespace kivo::store
