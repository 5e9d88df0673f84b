/*
 * Serves the UI's bucket and object routes: buckets are listed and created, objects are listed by
 * page, and content is read, written, deleted, uploaded in parts or restored from an older
 * version. The content and upload handlers check the request, then asS3 rewrites its path and
 * hands it to an S3 operation; the other handlers work on the store directly. liveBucket writes
 * its own error answer, so a handler that gets no id from it must return at once.
 * registerObjectRoutes must run before requests are served, as it fills ctx.uploadCompletions,
 * which asS3 passes to the S3 operations.
 */
#include "mgmt/objects.hpp"

#include <map>
#include <memory>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "mgmt/json.hpp"
#include "mgmt/management.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"
#include "s3/listing.hpp"
#include "s3/preview.hpp"
#include "s3/s3.hpp"
#include "s3/xml.hpp"
#include "store/bucket_name.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// Stored content shown on the UI's own origin: no scripts, no plugins, no same-origin
// rights (sandbox), and the declared type only.
void sandboxContent(http::ResponseWriter& w) {
  // A bare sandbox gives the document an origin of its own, so a stored HTML page can neither run
  // scripts nor act as the UI. default-src 'none' closes every kind of load that the image, media
  // and style entries do not open again.
  w.headers().set("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'");
  w.headers().set("X-Content-Type-Options", "nosniff");
}

// The live bucket a {bucket} path value names, or the 404 already answered.
std::optional<std::string> liveBucket(Context& ctx, http::ResponseWriter& w, const http::Request& r) {
  // Handlers that call liveBucket rely on this test: once they hold an id, they use ctx.store
  // without checking it for null.
  if (ctx.store == nullptr) {
    WriteJSONError(w, 500, "store not open");
    return std::nullopt;
  }
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) WriteJSONError(w, 404, "bucket not found");
  return id;
}

// Hands the request to an S3 operation as if it had come to "/{bucket}/{key}".
void asS3(Context& ctx, http::ResponseWriter& w, http::Request& r,
          void (*op)(const s3::S3Context&, http::ResponseWriter&, http::Request&)) {
  store::Catalog* st = ctx.store;
  // setupComplete is left empty; for these routes the setup check is the gate that
  // registerObjectRoutes puts around the handler. The preview callback captures the store pointer
  // by value and needs nothing from this function's frame.
  s3::S3Context s3ctx{.store = st,
                      .setupComplete = {},
                      .preview = [st](http::ResponseWriter& pw, http::Request& pr, const store::Version& v) {
                        s3::ServePreview(*st, pw, pr, v);
                      },
                      .completions = ctx.uploadCompletions};
  // Bucket "photos" and key "2024/a.jpg" give "/photos/2024/a.jpg". Only the path is changed:
  // query and headers go on as they came, which is how uploadId and partNumber reach the S3
  // operation.
  r.path = "/" + r.param("bucket") + "/" + r.param("key");
  op(s3ctx, w, r);
}

// Object count and size are passed in by the caller: the list route takes them from the usage
// counters, and the create route gives 0 for both. The object keeps its members in the order they
// are added here.
json::object bucketJSON(const store::Bucket& b, std::int64_t objects, std::int64_t size) {
  json::object o;
  o["id"] = b.BucketID;
  o["name"] = b.Name;
  o["icon"] = b.Icon;
  o["label"] = b.Label;
  o["created"] = rfc3339UTCFromMillis(b.CreatedWall);
  o["objects"] = objects;
  o["size"] = size;
  o["retention"] = retentionJSON(b.Retention);
  return o;
}

void ListBucketsRoute(Context& ctx, http::ResponseWriter& w, http::Request&) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto buckets = ctx.store->ListBuckets();
  if (!buckets) return WriteJSONError(w, 500, buckets.error().message());
  // Counts and sizes from the store's counters: no walk over the objects.
  auto usage = ctx.store->ListBucketUsage();
  if (!usage) return WriteJSONError(w, 500, usage.error().message());
  // The usage rows are keyed by bucket id, so each bucket below finds its totals by a lookup
  // instead of a search through the list.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> totals;
  for (const auto& u : *usage) totals[u.BucketID] = {u.Objects, u.ObjectBytes};
  json::array out;
  for (const auto& b : *buckets) {
    const auto it = totals.find(b.BucketID);
    // Buckets and usage are read by two separate calls, so a bucket may have no usage row; it is
    // then shown with 0 objects and 0 bytes.
    const auto [objects, size] = it != totals.end() ? it->second : std::pair<std::int64_t, std::int64_t>{0, 0};
    out.push_back(bucketJSON(b, objects, size));
  }
  (void)http::WriteJSON(w, 200, out);
}

void CreateBucketRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto req = readBucketMetaRequest(*body);
  if (!req) return WriteJSONError(w, 400, "invalid JSON: " + req.error().message());
  // Trimming comes before the checks, so emptiness and length are judged on the text that is
  // stored: a name of spaces alone is answered as missing.
  std::string name(text::trimSpace(req->name)), icon(text::trimSpace(req->icon)), label(text::trimSpace(req->label));
  if (name.empty()) return WriteJSONError(w, 400, "name is required");
  if (!store::validBucketName(name)) return WriteJSONError(w, 400, "name must be Latin letters, digits, . _ -");
  // The limits count bytes, not characters: sixteen emoji of four bytes each make exactly 64 and
  // still pass as an icon.
  if (icon.size() > maxBucketIconLen) return WriteJSONError(w, 400, "icon too long");
  if (label.size() > maxBucketLabelLen) return WriteJSONError(w, 400, "label too long");
  auto id = bytes::uuidV4();
  if (!id) return WriteJSONError(w, 500, id.error().message());
  // There is no lookup of the name beforehand. The store's own answer decides whether it is taken,
  // and only that error becomes a 409; other failures are a 500.
  if (auto st = ctx.store->CreateBucket(*id, name); !st) {
    if (st.error().is(store::ErrBucketExists)) return WriteJSONError(w, 409, "name already in use");
    return WriteJSONError(w, 500, st.error().message());
  }
  logging::info("bucket created", {{"bucket", name}, {"id", *id}});
  // CreateBucket takes only id and name, so icon and label need this second call, which is skipped
  // when both are empty. SetBucketMeta takes the label before the icon; swapping them would
  // compile.
  if (!icon.empty() || !label.empty()) {
    if (auto st = ctx.store->SetBucketMeta(*id, name, label, icon); !st)
      return WriteJSONError(w, 500, st.error().message());
  }
  // This row, built from the request, is what gets answered if the bucket cannot be read back.
  store::Bucket b;
  b.BucketID = *id;
  b.Name = name;
  b.Icon = icon;
  b.Label = label;
  // The stored row replaces the one built above, which brings in values the request does not hold,
  // such as the creation time. A failed listing counts as an empty one, so the bucket already
  // created is still answered with 201.
  for (const auto& listed : ctx.store->ListBuckets().value_or(std::vector<store::Bucket>{})) {
    if (listed.BucketID == *id) b = listed;
  }
  (void)http::WriteJSON(w, 201, bucketJSON(b, 0, 0));
}

void ListObjectsRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto id = liveBucket(ctx, w, r);
  if (!id) return;
  s3::ListQuery q;
  q.prefix = r.query.get("prefix");
  q.delimiter = r.query.get("delimiter");
  q.after = r.query.get("after");
  // Without a limit the page has the largest size allowed.
  q.maxKeys = maxObjectsPage;
  if (r.query.has("limit")) {
    auto n = s3::ParseMaxKeys(r.query.get("limit"));
    if (!n) return WriteJSONError(w, 400, "limit must be a positive integer");
    // A limit above maxObjectsPage is lowered to it without an error; only a value that
    // ParseMaxKeys rejects is answered with 400.
    q.maxKeys = std::min(*n, maxObjectsPage);
  }
  // What the listing page leaves out of its entries, kept from the rows as they pass.
  struct Extra {
    std::string contentType, versionID;
  };
  // The pager fills this map while ListPaged runs, and the loop over the page reads it afterwards.
  // It may hold keys that end up inside a folder and not in the page, which does no harm because
  // it is only searched by key.
  std::map<std::string, Extra, std::less<>> extra;
  store::Objects& st = *ctx.store;
  // ListPaged calls this to fetch rows and does the grouping into folders itself. The lambda holds
  // id, st and extra by reference, so it must not be used after this handler returns.
  s3::ObjectPager pager = [&](std::string_view prefix, std::string_view from, bool inclusive,
                              std::size_t limit) -> Result<std::vector<s3::ObjectEntry>> {
    // PrefixSuccessor(prefix) is the upper end of the key range, so the store can stop there
    // instead of reading on through keys beyond the prefix.
    auto rows = st.ListObjectsFrom(*id, from, inclusive, s3::PrefixSuccessor(prefix), limit);
    if (!rows) return fail(rows.error());
    std::vector<s3::ObjectEntry> out;
    out.reserve(rows->size());
    for (auto& o : *rows) {
      // A key that is fetched twice simply overwrites its entry with the later row.
      extra[o.Key] = {o.ContentType, o.VersionID};
      out.push_back({.key = o.Key, .lastModifiedMs = o.LastModified, .etag = o.ETag, .size = o.Size});
    }
    return out;
  };
  auto page = s3::ListPaged(q, pager);
  if (!page) return WriteJSONError(w, 500, page.error().message());
  json::array objects, prefixes;
  for (const auto& e : page->contents) {
    json::object o;
    o["key"] = e.key;
    o["size"] = e.size;
    o["etag"] = e.etag;
    const auto it = extra.find(e.key);
    o["content_type"] = it != extra.end() ? it->second.contentType : "";
    o["version_id"] = it != extra.end() ? it->second.versionID : "";
    o["last_modified"] = rfc3339UTCFromMillis(e.lastModifiedMs);
    objects.push_back(std::move(o));
  }
  for (const auto& p : page->commonPrefixes) prefixes.push_back(json::string(p));
  json::object out;
  out["prefix"] = q.prefix;
  out["folders"] = std::move(prefixes);
  out["objects"] = std::move(objects);
  // "next" is present only when more entries follow. The client sends it back as "after" to get
  // the following page.
  if (page->truncated) out["next"] = page->last;
  (void)http::WriteJSON(w, 200, out);
}

void GetContentRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // The id itself is not used. The call makes a missing store or an unknown bucket answer in this
  // API's JSON form before the S3 code sees the request.
  if (!liveBucket(ctx, w, r)) return;
  if (r.param("key").empty()) return WriteJSONError(w, 400, "key is required");
  // The headers must be set before asS3, because the S3 operation writes the response. Setting
  // them after the checks keeps them off the JSON errors above.
  sandboxContent(w);
  // Only the presence of the parameter counts, so "download=0" asks for a download too.
  if (r.query.has("download")) w.headers().set("Content-Disposition", attachmentDisposition(r.param("key")));
  asS3(ctx, w, r, s3::GetObject);
}

void PutContentRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!liveBucket(ctx, w, r)) return;
  if (r.param("key").empty()) return WriteJSONError(w, 400, "key is required");
  // An upload from the UI is a plain PUT: a copy of another object is the restore route's.
  if (r.hasHeader("x-amz-copy-source")) return WriteJSONError(w, 400, "copying is done by the restore route");
  asS3(ctx, w, r, s3::PutObject);
}

void DeleteContentRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!liveBucket(ctx, w, r)) return;
  // In S3 a path without a key names the bucket itself, so an empty key must not be handed on to a
  // delete.
  if (r.param("key").empty()) return WriteJSONError(w, 400, "key is required");
  asS3(ctx, w, r, s3::DeleteObject);
}

// Large files from the UI go up in parts: S3's multipart upload on the UI's own routes.
// The part list of the completion comes as JSON (the management guard admits no other
// body type on a POST) and is handed on as the S3 document.
void CompleteUploadRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // Bucket and key have been checked by StartUploadRoute, the only caller.
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto xml = completionDocument(*body);
  if (!xml) return WriteJSONError(w, 400, xml.error().message());
  // Type and length still describe the JSON the client sent and must be changed to fit the XML.
  // The size has to be read before the string is moved into the new body below.
  r.headers.set("Content-Type", "application/xml");
  r.headers.set("Content-Length", std::to_string(xml->size()));
  r.setBody(std::make_shared<http::StringBody>(std::move(*xml)));
  asS3(ctx, w, r, s3::CompleteMultipartUpload);
}

void StartUploadRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!liveBucket(ctx, w, r)) return;
  if (r.param("key").empty()) return WriteJSONError(w, 400, "key is required");
  // As in S3, one POST route does two jobs: with an uploadId it completes that upload, without one
  // it starts a new upload.
  if (r.query.has("uploadId")) return CompleteUploadRoute(ctx, w, r);
  asS3(ctx, w, r, s3::CreateMultipartUpload);
}

void UploadPartRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!liveBucket(ctx, w, r)) return;
  // Only the presence of both parameters is checked here; their values stay in the query for the
  // S3 operation to read.
  if (!r.query.has("uploadId") || !r.query.has("partNumber"))
    return WriteJSONError(w, 400, "uploadId and partNumber are required");
  asS3(ctx, w, r, s3::UploadPart);
}

void AbortUploadRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!liveBucket(ctx, w, r)) return;
  if (!r.query.has("uploadId")) return WriteJSONError(w, 400, "uploadId is required");
  asS3(ctx, w, r, s3::AbortMultipartUpload);
}

void RestoreRoute(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto id = liveBucket(ctx, w, r);
  if (!id) return;
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  std::string versionID;
  // A body that is no object, a missing member and a member that is no string all leave versionID
  // empty, so the one 400 below answers all three.
  if (body->is_object()) {
    if (const auto* v = http::findMemberCI(body->as_object(), "version_id"); v && v->is_string())
      versionID = std::string(v->as_string());
  }
  if (versionID.empty()) return WriteJSONError(w, 400, "version_id is required");
  const std::string key = r.param("key");
  auto src = ctx.store->GetVersion(*id, key, versionID);
  if (!src) {
    if (src.error().is(store::ErrNoSuchKey) || src.error().is(store::ErrNoSuchVersion))
      return WriteJSONError(w, 404, "key or version not found");
    return WriteJSONError(w, 500, src.error().message());
  }
  // A delete marker records that the key was deleted and has no content to copy.
  if (src->Deleted) return WriteJSONError(w, 409, "a delete marker cannot be restored");
  // The old version is copied onto its own bucket and key. The log line below names both the
  // version it came from and the one that resulted.
  auto v = ctx.store->CopyVersion(*src, *id, key, "");
  if (!v) return WriteJSONError(w, 500, v.error().message());
  logging::info("version restored", {{"bucket", r.param("bucket")}, {"key", key}, {"from", versionID},
                                     {"version", v->VersionID}});
  (void)http::WriteJSON(w, 200, toJSON(*v));
}

using Op = void (*)(Context&, http::ResponseWriter&, http::Request&);

}  // namespace

// Turns the JSON part list into the XML document that S3 expects for completing an upload. Parts
// are written in the order given, without sorting them or looking for duplicates, and the first
// bad part fails the whole list.
Result<std::string> completionDocument(const json::value& body) {
  const json::array* parts = nullptr;
  if (body.is_object()) {
    // parts points into body, which must therefore stay alive while the loop runs. An absent
    // member or one that is no array leaves it null and is refused together with an empty list.
    if (const auto* p = http::findMemberCI(body.as_object(), "parts"); p && p->is_array()) parts = &p->as_array();
  }
  if (parts == nullptr || parts->empty()) return fail(Error("parts must be a non-empty array"));
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& part : *parts) {
    // if_object gives null for an element that is no object; n and etag then become null too, and
    // the test below refuses the part.
    const auto* o = part.if_object();
    const auto* n = o ? http::findMemberCI(*o, "part_number") : nullptr;
    const auto* etag = o ? http::findMemberCI(*o, "etag") : nullptr;
    // The null tests must stand before the reads they guard. The number has to be a JSON integer:
    // 1 and 10000 pass, while 0, 10001, 1.5 and the string "1" are refused.
    if (n == nullptr || !n->is_int64() || n->as_int64() < 1 || n->as_int64() > 10000 || etag == nullptr ||
        !etag->is_string() || etag->as_string().empty())
      return fail(Error("each part needs a part_number (1 to 10000) and an etag"));
    // The etag is text from the client and often carries quotes. Escaping keeps characters such as
    // < and & from changing the structure of the document; the number needs none.
    xml += "<Part><PartNumber>" + std::to_string(n->as_int64()) + "</PartNumber><ETag>" +
           s3::XmlEscape(std::string_view(etag->as_string())) + "</ETag></Part>";
  }
  return xml + "</CompleteMultipartUpload>";
}

std::string attachmentDisposition(std::string_view key) {
  // Only the part after the last slash is used: "docs/Zürich.txt" gives "Zürich.txt", and a key
  // without a slash is taken whole. "docs/" leaves nothing, so the next line puts "download" in
  // its place.
  std::string_view name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  if (name.empty()) name = "download";
  std::string ascii, encoded;
  static constexpr char hex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: as a signed char, a byte from 0x80 up would be negative and give a
  // wrong index into hex.
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    // Quotes, backslashes, control bytes and non-ASCII bytes become "_", so the name cannot end
    // the quoted string or the header line. The two UTF-8 bytes of "ü" give "Z__rich.txt".
    ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high half of the byte comes first: 0xC3 gives 12 and 3, written "C3", so "ü" becomes
      // "%C3%BC".
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  // Clients that know filename* take the exact UTF-8 name from it; others fall back to the plain
  // ASCII filename.
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

Status registerObjectRoutes(http::Router& router, Context& ctx) {
  struct Route {
    const char* method;
    const char* pattern;
    Op op;
  };
  static const Route routes[] = {
      {"GET", "/api/v1/buckets", ListBucketsRoute},
      {"POST", "/api/v1/buckets", CreateBucketRoute},
      {"GET", "/api/v1/buckets/{bucket}/objects", ListObjectsRoute},
      {"GET", "/api/v1/buckets/{bucket}/content/{key...}", GetContentRoute},
      {"PUT", "/api/v1/buckets/{bucket}/content/{key...}", PutContentRoute},
      {"DELETE", "/api/v1/buckets/{bucket}/content/{key...}", DeleteContentRoute},
      {"POST", "/api/v1/buckets/{bucket}/restore/{key...}", RestoreRoute},
      {"POST", "/api/v1/buckets/{bucket}/uploads/{key...}", StartUploadRoute},
      {"PUT", "/api/v1/buckets/{bucket}/uploads/{key...}", UploadPartRoute},
      {"DELETE", "/api/v1/buckets/{bucket}/uploads/{key...}", AbortUploadRoute},
  };
  // An object that is already set is kept, so whatever else uses this Context goes on sharing the
  // same one.
  if (!ctx.uploadCompletions) ctx.uploadCompletions = s3::NewMultipartCompletions();
  nodecfg::Config* cfg = ctx.cfg;
  for (const auto& rt : routes) {
    // op is copied out of the table row, while ctx is held by reference and so must outlive the
    // router.
    http::Handler h = [&ctx, op = rt.op](http::ResponseWriter& w, http::Request& r) { op(ctx, w, r); };
    // The gate asks the configuration on each request, so the routes open without being registered
    // again. With no configuration in the Context there is nothing to ask, and the handler is
    // installed without a gate.
    if (cfg != nullptr) h = gate([cfg] { return cfg->SetupComplete(); }, std::move(h));
    if (auto st = router.handle(rt.method, rt.pattern, std::move(h)); !st) return st;
  }
  return ok();
}

}  // namespace kivo::mgmt
