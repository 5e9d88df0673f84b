// Version history, conflict listing and conflict resolution.
#include "handlers/management.hpp"
#include "http/util.hpp"
#include "store/store.hpp"

namespace kivo::handlers {

namespace json = boost::json;

// The bucket name is resolved to an id first, and a failed lookup is answered with 404 whatever
// its cause.
void ListVersions(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return http::WriteJSONError(w, 500, "store not open");
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) return http::WriteJSONError(w, 404, "bucket not found");
  auto versions = ctx.store->ListVersions(*id, r.param("key"));
  if (!versions) {
    // The bucket can disappear between the lookup and this call, so that case is still a 404, not
    // a 500.
    if (versions.error().is(store::ErrNoSuchBucket)) return http::WriteJSONError(w, 404, "bucket not found");
    return http::WriteJSONError(w, 500, versions.error().message());
  }
  // An empty history is answered with 200 and an empty array.
  json::array out;
  for (const auto& v : *versions) out.emplace_back(toJSON(v));
  http::WriteJSON(w, 200, out);
}

// Checks run in the order store, bucket, body, so an unknown bucket gives 404 even when the body
// is malformed.
void ResolveConflict(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return http::WriteJSONError(w, 500, "store not open");
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) return http::WriteJSONError(w, 404, "bucket not found");
  auto body = http::DecodeJSON(r);
  if (!body) return http::WriteJSONDecodeError(w, body.error());
  auto req = readResolveConflictRequest(*body);
  if (!req) return http::WriteJSONError(w, 400, "invalid JSON: " + req.error().message());
  // Refused here, before the store is asked to change anything.
  if (req->winnerVersionID.empty()) return http::WriteJSONError(w, 400, "winner_version_id is required");

  auto v = ctx.store->Resolve(*id, r.param("key"), req->winnerVersionID);
  if (!v) {
    // A missing key and a missing version share one reply; other store errors become a 500.
    if (v.error().is(store::ErrNoSuchKey) || v.error().is(store::ErrNoSuchVersion))
      return http::WriteJSONError(w, 404, "key or version not found");
    return http::WriteJSONError(w, 500, v.error().message());
  }
  http::WriteJSON(w, 200, toJSON(*v));
}

// Covers the whole store: the request is not looked at, so there is no bucket filter.
void ListConflicts(Context& ctx, http::ResponseWriter& w, http::Request&) {
  if (ctx.store == nullptr) return http::WriteJSONError(w, 500, "store not open");
  auto conflicts = ctx.store->ListConflicts();
  if (!conflicts) return http::WriteJSONError(w, 500, conflicts.error().message());
  json::array out;
  for (const auto& c : *conflicts) out.emplace_back(toJSON(c));
  http::WriteJSON(w, 200, out);
}

}  // namespace kivo::handlers
