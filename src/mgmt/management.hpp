// The management API's routes (setup, node settings, devices and their peer
// connections, event stream, bucket metadata, versions, conflicts, search, storage
// usage, replication progress) and their handlers.
//
// Every handler reads the node's objects from the Context it is given, answers with
// the JSON writers of the HTTP front, and never logs the signaling token or the
// storage secret. Routes behind the setup gate answer 503 until the configuration is
// set up; the gate reads the configuration on every request, so the routes open the
// moment a setup has been saved.
//
// Thread-safety: handlers run on any number of request threads at once; they keep no
// state of their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mgmt/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace kivo::mgmt {

// Installs the management routes built here on `router` (gated ones behind the setup
// gate). `ctx` must outlive the router. Fails when a route is already registered.
Status registerManagementRoutes(http::Router& router, Context& ctx);

// Setup and node identity.
void GetSetupStatus(Context& ctx, http::ResponseWriter& w, http::Request& r);
void PostSetup(Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetStorageInfo(Context& ctx, http::ResponseWriter& w, http::Request& r);

// Node settings.
void GetNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request& r);
void PatchNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request& r);

// Device list and peer connections (the session manager is reached through
// ctx.meshRef; without it the connection routes give their idle answers).
void ListDevices(Context& ctx, http::ResponseWriter& w, http::Request& r);
void CreateDevice(Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetDevice(Context& ctx, http::ResponseWriter& w, http::Request& r);
void PatchDevice(Context& ctx, http::ResponseWriter& w, http::Request& r);
void PostWebRTCConnect(Context& ctx, http::ResponseWriter& w, http::Request& r);
void PostWebRTCDisconnect(Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetWebRTCStatus(Context& ctx, http::ResponseWriter& w, http::Request& r);

// UI event stream (WebSocket).
void GetEvents(Context& ctx, http::ResponseWriter& w, http::Request& r);

// Bucket metadata, versions, conflicts, search. ListVersions pages: `limit` (at most
// maxVersionsPage, the default) versions newest first, after the version named by
// `cursor`; the next page's cursor in nextCursorHeader while more follow.
void PatchBucketMeta(Context& ctx, http::ResponseWriter& w, http::Request& r);
void ListVersions(Context& ctx, http::ResponseWriter& w, http::Request& r);
void ResolveConflict(Context& ctx, http::ResponseWriter& w, http::Request& r);
void ListConflicts(Context& ctx, http::ResponseWriter& w, http::Request& r);
void SearchObjects(Context& ctx, http::ResponseWriter& w, http::Request& r);

// S3 access keys and presigned links (mgmt/access.cpp): GET, POST (answers the new
// secret, once) /api/v1/s3/credentials, DELETE /api/v1/s3/credentials/{access_key},
// POST /api/v1/s3/presign. Not gated: keys can be set before the node joins a group.
Status registerAccessRoutes(http::Router& router, Context& ctx);

// A URL of the S3 API for `path` ("/bucket/key", decoded) that works without keys of
// its own: presigned with the first configured access key for `expires`, or plain
// when no key is configured. For the UI's routes that hand links to the browser.
std::string PresignedS3Link(const nodecfg::Config& cfg, std::string_view method, std::string_view path,
                            std::chrono::seconds expires, std::chrono::system_clock::time_point now);

// Storage usage and replication progress.
void GetStorageUsage(Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetReplicationProgress(Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetReplicationTraffic(Context& ctx, http::ResponseWriter& w, http::Request& r);

// Limits of the bucket metadata route (bytes, after trimming).
inline constexpr std::size_t maxBucketIconLen = 64;
inline constexpr std::size_t maxBucketLabelLen = 200;
// The most versions one page of the versions route holds (and its default).
inline constexpr std::size_t maxVersionsPage = 1000;
// The header that names the cursor of the next page of versions (absent on the last).
inline constexpr const char* nextCursorHeader = "X-Next-Cursor";
// Rows of a search without a usable max-keys.
inline constexpr int defaultSearchLimit = 500;

}  // namespace kivo::mgmt
