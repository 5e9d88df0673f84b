// Node configuration: the guarded in-memory copy of config.json.
//
// Config holds the persisted fields (Data) of this node: identity, ports, the link to
// the signaling server, the storage secret, the device profile and the data
// directory. Ensure loads the file or creates it with defaults; defaults filled into
// an existing file stay in memory until the next Update writes the file. The data
// directory is made absolute against the configuration file's directory, in memory.
//
// The file is written as two-space indented JSON with the keys in a fixed order
// (node_id, port, management_port, signaling_url, signaling_token, storage_secret,
// device_name, device_type, data_dir, s3_host, cors_origins, s3_credentials), through a
// 0600 temporary file that is synced, renamed over the old one and made durable by syncing
// the directory, so readers and power cuts see the old or the new file and never a partial one.
//
// Keys are matched without regard to ASCII letter case (and the few non-ASCII letters
// that fold onto ASCII ones: U+017F, U+0131, U+0130, U+212A); when several keys map to
// the same field the last one in the file wins, except that exact duplicates of one
// key count at the position of their first occurrence. A null value leaves its field
// as it is; invalid UTF-8 inside a string is read as U+FFFD.
//
// Thread-safety: SetupComplete, Snapshot and Update may be called from any thread.
// One lock guards the fields; Update holds it across the file write, and the change
// function passed to Update runs under it (it must not call back into the Config).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kivo::nodecfg {

inline constexpr const char* DefaultPort = "24420";
inline constexpr const char* DefaultManagementPort = "24430";
inline constexpr const char* DefaultDataDir = "./data";
inline constexpr const char* FallbackDeviceName = "kivo-node";

// One S3 access key pair (AWS Signature Version 4). The secret lives only here, in the
// owner-only file; nothing prints it.
struct S3Credential {
  std::string AccessKey{};  // access_key
  std::string SecretKey{};  // secret_key

  bool operator==(const S3Credential&) const = default;
};

// The persisted fields, in the order of the file's keys.
struct Data {
  std::string NodeID{};          // node_id
  std::string Port{};            // port (decimal digits, kept as text)
  std::string ManagementPort{};  // management_port
  std::string SignalingURL{};    // signaling_url
  std::string SignalingToken{};  // signaling_token
  std::string StorageSecret{};   // storage_secret
  std::string DeviceName{};      // device_name
  std::int64_t DeviceType = 0; // device_type (a JSON number)
  std::string DataDir{};         // data_dir
  // The address the S3 API listens on: empty for all interfaces, "127.0.0.1" (or
  // "::1") for this machine only, or one address of this machine.
  std::string S3Host{};                    // s3_host
  // Web origins, besides loopback pages, whose scripts may read S3 answers (CORS).
  std::vector<std::string> CorsOrigins{};  // cors_origins (array of strings)
  // Non-empty: every S3 request must be signed with one of these.
  std::vector<S3Credential> S3Credentials{};  // s3_credentials (array of objects)

  bool operator==(const Data&) const = default;
};

class Config {
 public:
  // Loads the file at `path`, or creates it with defaults when it does not exist.
  // Errors: unreadable file, invalid JSON, a value of the wrong type, a failed first
  // save. The file is never modified on error. Saves go through `disk` (tests stand in
  // a disk that loses power); it must outlive the Config.
  static Result<std::shared_ptr<Config>> Ensure(const std::filesystem::path& path,
                                                files::Disk& disk = files::realDisk());

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // True exactly when signaling_token, storage_secret and signaling_url are all set.
  bool SetupComplete() const;

  // A consistent copy of all fields.
  Data Snapshot() const;

  // Applies fn to a copy of the fields and writes it to the file (files::writeAtomic),
  // all under the lock; the fields change only once the file is durable. On error
  // nothing changes, in memory or on disk, and the write's error is returned.
  Status Update(const std::function<void(Data&)>& fn);

  // The configuration file's path exactly as given to Ensure.
  const std::filesystem::path& Path() const { return path_; }

  // Internal steps, exposed for tests.
  // Fills empty fields with their defaults (node_id, port, management_port, data_dir,
  // device_name); fails only when no random node id can be made.
  static Status applyDefaults(Data& d);
  // Makes dataDir absolute relative to the directory of configPath (see Ensure).
  static std::string resolveDataDir(const std::filesystem::path& configPath, const std::string& dataDir);
  // The exact file text for d (no trailing line feed).
  static std::string encode(const Data& d);
  // Decodes file text into d; absent keys leave fields as they are.
  static Status decode(std::string_view text, Data& d);
  // A fresh random version 4 UUID in lower-case text form.
  static Result<std::string> newUUID();
  // The host name, or "kivo-node" when it cannot be read.
  static std::string hostName();

 private:
  Config(std::filesystem::path path, files::Disk& disk) : path_(std::move(path)), disk_(disk) {}
  // Writes d to path_ through path_ + ".tmp" (files::writeAtomic). Called with mu_
  // held, or before the Config is shared.
  Status save(const Data& d) const;

  const std::filesystem::path path_;
  files::Disk& disk_;
  mutable std::mutex mu_;
  Data data_;  // guarded by mu_
};

}  // namespace kivo::nodecfg
