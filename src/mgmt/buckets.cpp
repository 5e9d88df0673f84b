// Bucket settings: name, icon and label, and the bucket's own retention rule.
#include "core/text.hpp"
#include "mgmt/reply.hpp"
#include "store/bucket_name.hpp"
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

// Checks the whole request before it touches the store, so a 400 answer means no setting was
// changed. Name, icon and label all go through SetBucketMeta in one call; icon and label may be
// empty, the name may not.
void PatchBucketMeta(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::string bucketID(text::trimSpace(r.param("bucket")));
  if (bucketID.empty()) return WriteJSONError(w, 400, "bucket id is required");
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto req = readBucketMetaRequest(*body);
  if (!req) return WriteJSONError(w, 400, "invalid JSON: " + req.error().message());

  // Trimming comes before the checks, so a name of blanks only counts as missing and outer blanks
  // don't use up the length limits.
  std::string name(text::trimSpace(req->name)), icon(text::trimSpace(req->icon)), label(text::trimSpace(req->label));
  if (name.empty()) return WriteJSONError(w, 400, "name is required");
  if (!store::validBucketName(name))
    return WriteJSONError(w, 400, "name must be Latin letters, digits, . _ -");
  // size() counts bytes, not characters: one emoji of four UTF-8 bytes takes 4 of the limit.
  if (icon.size() > maxBucketIconLen) return WriteJSONError(w, 400, "icon too long");
  if (label.size() > maxBucketLabelLen) return WriteJSONError(w, 400, "label too long");

  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  if (auto set = ctx.store->SetBucketMeta(bucketID, name, label, icon, req->retention); !set) {
    if (set.error().is(store::ErrNoSuchBucket)) return WriteJSONError(w, 404, "bucket not found");
    if (set.error().is(store::ErrBucketNameTaken)) return WriteJSONError(w, 409, "name already in use");
    return WriteJSONError(w, 500, set.error().message());
  }
  auto answer = bucketMetaJSON(icon, label, name);
  // Echoed only when the request carried a rule; otherwise the answer has no "retention" member.
  if (req->retention) answer["retention"] = retentionJSON(*req->retention);
  WriteJSONReply(w, 200, answer);
}

}  // namespace kivo::mgmt
