// Version history, conflict listing and conflict resolution.
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// The `limit` query of the versions route: absent → the most a page holds; above it →
// that; not a positive integer → nullopt.
std::optional<std::size_t> versionsLimit(const http::Request& r) {
  if (!r.query.has("limit")) return maxVersionsPage;
  const std::string text = r.query.get("limit");
  // At most nine digits keeps stoul from throwing: 999999999 fits even a 32-bit unsigned long.
  // Signs and blanks are refused by the digit check, and a ten-character "0000000001" by its
  // length.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t n = std::stoul(text);
  if (n == 0) return std::nullopt;
  return std::min(n, maxVersionsPage);
}

}  // namespace

// Answers one page of a key's versions as an array; the cursor for the next page travels in a
// response header, so the body stays a plain list.
void ListVersions(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) return WriteJSONError(w, 404, "bucket not found");
  auto limit = versionsLimit(r);
  if (!limit) return WriteJSONError(w, 400, "limit must be a positive integer");
  const std::string cursor = r.query.get("cursor");
  // One more than the page: whether another page follows.
  auto versions = ctx.store->ListVersionsPage(*id, r.param("key"), cursor, *limit + 1);
  if (!versions) {
    // The bucket was found above, but the store looks again and can still report it missing; that
    // stays a 404. A cursor the store does not know is the client's mistake, hence 400.
    if (versions.error().is(store::ErrNoSuchBucket)) return WriteJSONError(w, 404, "bucket not found");
    if (versions.error().is(store::ErrNoSuchVersion)) return WriteJSONError(w, 400, "unknown cursor");
    return WriteJSONError(w, 500, versions.error().message());
  }
  // With limit=2 the store is asked for 3. Three rows are cut to 2 and the header names the
  // second, the last one sent; two rows or fewer set no header, which tells the client this is the
  // last page.
  if (versions->size() > *limit) {
    versions->resize(*limit);
    w.headers().set(nextCursorHeader, versions->back().VersionID);
  }
  json::array out;
  for (const auto& v : *versions) out.emplace_back(toJSON(v));
  WriteJSONReply(w, 200, out);
}

// The bucket is looked up before the body is read, so an unknown bucket answers 404 even when the
// JSON is malformed.
void ResolveConflict(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) return WriteJSONError(w, 404, "bucket not found");
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto req = readResolveConflictRequest(*body);
  if (!req) return WriteJSONError(w, 400, "invalid JSON: " + req.error().message());
  if (req->winnerVersionID.empty()) return WriteJSONError(w, 400, "winner_version_id is required");

  auto v = ctx.store->Resolve(*id, r.param("key"), req->winnerVersionID);
  if (!v) {
    // A missing key and a missing version share one 404; other store errors become 500.
    if (v.error().is(store::ErrNoSuchKey) || v.error().is(store::ErrNoSuchVersion))
      return WriteJSONError(w, 404, "key or version not found");
    return WriteJSONError(w, 500, v.error().message());
  }
  WriteJSONReply(w, 200, toJSON(*v));
}

// Takes no filter from the request: the list is whatever the store reports.
void ListConflicts(Context& ctx, http::ResponseWriter& w, http::Request&) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto conflicts = ctx.store->ListConflicts();
  if (!conflicts) return WriteJSONError(w, 500, conflicts.error().message());
  json::array out;
  for (const auto& c : *conflicts) out.emplace_back(toJSON(c));
  WriteJSONReply(w, 200, out);
}

}  // namespace kivo::mgmt
