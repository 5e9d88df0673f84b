// Building versions as a peer would send them.
#pragma once

#include "fixture.hpp"
#include "hlc/hlc.hpp"
#include "verid/verid.hpp"

namespace kivo::store::testing {

// Hash, size and ETag are computed from data, so the version passes the integrity checks until a
// caller alters a field. With deleted set, data is ignored and the content fields stay unset.
inline Version remoteVersion(std::string bucket, std::string key, const std::string& data, hlc::Stamp stamp,
                             std::vector<std::string> preds, bool deleted = false) {
  Version v;
  v.Bucket = std::move(bucket);
  v.Key = std::move(key);
  v.VersionID = verid::Generator().New();  // another node's
  v.HLC = stamp.Encode();
  v.AuthorNode = stamp.NodeID;
  if (!deleted) {
    v.ContentHash = sha256Hex(data);
    v.Size = static_cast<std::int64_t>(data.size());
    v.ContentType = "image/jpeg";
    v.ETag = md5Hex(data);
  }
  v.Deleted = deleted;
  v.Predecessor = std::move(preds);
  v.CreatedWall = stamp.WallMs;
  return v;
}

// The reader is a local of this call, so it must not be used after ApplyRemoteVersion returns.
inline Status applyWith(Store& s, const Version& v, const std::string& data) {
  Reader r = readerFromString(data);
  return s.ApplyRemoteVersion(v, &r);
}

}  // namespace kivo::store::testing
