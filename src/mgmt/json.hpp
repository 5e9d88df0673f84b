// JSON shapes of the management API: request records read from a decoded body and
// the answer objects, members in the order the UI expects.
//
// Request readers take the decoded JSON value and follow the rules of the JSON
// request reader: member names match without regard to letter case (the last match
// wins), unknown members are ignored, absent or null members count as not given,
// and a member of the wrong JSON type is an error (answered "invalid JSON: ...").
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <boost/json.hpp>

#include "core/error.hpp"
#include "store/types.hpp"

namespace kivo::mgmt {

// Body of POST /api/v1/setup.
struct SetupRequest {
  std::string token;
  std::string mode;
  std::string storageSecret;
};
Result<SetupRequest> readSetupRequest(const boost::json::value& v);

// The rules for the fields that describe a device, the same wherever one is set (the
// node's own profile, a device row): a name of valid UTF-8 and at most
// kMaxDeviceNameChars characters, as a person would type it, and a type of 0..3.
// Each answers the message of the refusal, or nothing when the value is fine.
inline constexpr std::size_t kMaxDeviceNameChars = 64;
std::optional<std::string> deviceNameProblem(std::string_view field, std::string_view name);
std::optional<std::string> deviceTypeProblem(std::string_view field, std::int64_t type);

// Body of PATCH /api/v1/node; absent members stay empty.
struct NodeConfigPatch {
  std::optional<std::string> deviceName;
  std::optional<std::int64_t> deviceType;
  std::optional<std::string> s3Host;
  std::optional<std::vector<std::string>> corsOrigins;
};
Result<NodeConfigPatch> readNodeConfigPatch(const boost::json::value& v);

// Body of PATCH /api/v1/buckets/{bucket}.
struct BucketMetaRequest {
  std::string name;
  std::string icon;
  std::string label;
  // "retention": {"noncurrent_days": N, "noncurrent_versions": K} (members may be null
  // or absent), or null for the node's default rule; absent: unchanged.
  std::optional<store::BucketRetention> retention;
};
Result<BucketMetaRequest> readBucketMetaRequest(const boost::json::value& v);

// Body of POST /api/v1/buckets/{bucket}/resolve/{key...}.
struct ResolveConflictRequest {
  std::string winnerVersionID;
};
Result<ResolveConflictRequest> readResolveConflictRequest(const boost::json::value& v);

// Body of POST /api/v1/devices; absent members stay empty (type 0).
struct CreateDeviceRequest {
  std::string name;
  std::int64_t deviceType = 0;
  std::string remoteNodeID;
};
Result<CreateDeviceRequest> readCreateDeviceRequest(const boost::json::value& v);

// Body of PATCH /api/v1/devices/{id}: only name and device_type can be edited; an
// absent or null member stays unset, so the row keeps that field.
Result<store::DevicePatch> readDevicePatch(const boost::json::value& v);

// Answer of the setup status route and of a successful setup.
struct SetupStatus {
  bool setupComplete = false;
  bool hasToken = false;
  bool hasStorageSecret = false;
  bool hasSignalingURL = false;
};
boost::json::object toJSON(const SetupStatus& s);

// {"storage_secret": secret}
boost::json::object storageInfoJSON(std::string_view secret);

// Answer of GET and PATCH /api/v1/node; secrets are never part of it.
struct NodeConfigPublic {
  std::string nodeID;
  std::string port;
  std::string managementPort;
  std::string deviceName;
  std::int64_t deviceType = 0;
  std::string dataDir;
  std::string s3Host;                    // where the S3 API listens ("": all interfaces)
  std::vector<std::string> corsOrigins;  // pages trusted besides loopback ones
  bool s3CredentialsRequired = false;    // whether S3 requests must be signed
};
boost::json::object toJSON(const NodeConfigPublic& n);

// Answer of the bucket metadata route: icon, label, name.
boost::json::object bucketMetaJSON(std::string_view icon, std::string_view label, std::string_view name);
// A bucket's own retention rule as the bucket routes show it; null when it has none.
boost::json::value retentionJSON(const store::BucketRetention& r);

// One row of the search answer (lower camel case members).
struct SearchResultRow {
  std::string bucket;
  std::string bucketID;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string contentType;
  std::int64_t createdWallMs = 0;
};
boost::json::object toJSON(const SearchResultRow& r);

// One live bucket's row of the storage usage answer.
struct BucketUsageRow {
  std::string id;
  std::string name;
  std::int64_t objects = 0;       // keys with a current version
  std::int64_t size = 0;          // their current versions' bytes
  std::int64_t versions = 0;      // every content version kept
  std::int64_t versionBytes = 0;  // their bytes: what the bucket takes on disk
};
boost::json::object toJSON(const BucketUsageRow& b);

// Answer of GET /api/v1/storage/usage.
struct StorageUsage {
  std::string dataDir;
  std::uint64_t diskTotalBytes = 0;
  std::uint64_t diskFreeBytes = 0;
  std::uint64_t dataUsedBytes = 0;    // stored content and the index database
  std::int64_t reclaimableBytes = 0;  // what purging history and deleted buckets would free
  std::vector<BucketUsageRow> buckets;
};
boost::json::object toJSON(const StorageUsage& u);

// One row of the replication progress answer.
struct ProgressItem {
  std::string bucket;  // bucket id
  std::string key;
  std::string versionID;
  std::string contentHash;
  std::int64_t size = 0;
  std::int64_t received = 0;
};
boost::json::object toJSON(const ProgressItem& p);

// Replication frames exchanged with one peer since this node started, in every session.
struct PeerTraffic {
  std::string node;  // the peer's node id
  std::uint64_t bytesSent = 0, framesSent = 0;
  std::uint64_t bytesReceived = 0, framesReceived = 0;
};
boost::json::object toJSON(const PeerTraffic& t);

// One device row: id, name, status, device_type, remote_node_id, created_at,
// updated_at, all always present.
boost::json::object toJSON(const store::Device& d);

// Answer of the device connection status route: state, handshake, then error only
// when there is one.
boost::json::object peerStatusJSON(std::string_view state, std::string_view handshake, std::string_view error);

// The JSON form of a stored version (bucket = bucket id; an empty predecessor list
// is written as null) and of a conflicted object.
boost::json::object toJSON(const store::Version& v);
boost::json::object toJSON(const store::Conflict& c);

// Milliseconds since the epoch as RFC 3339 in UTC with a Z: fraction digits only as
// needed ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z").
std::string rfc3339UTCFromMillis(std::int64_t ms);

}  // namespace kivo::mgmt
