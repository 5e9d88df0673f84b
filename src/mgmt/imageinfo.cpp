/*
 * Answers a request for an image's properties from the object's version record and, when its blob
 * opens, from the file's bytes. The handler resolves the bucket name to an id, fetches the current
 * version, rejects deleted and non-image objects, and only then opens the blob. The registration
 * function wraps the handler in the setup gate and adds it to the router.
 */
#include "mgmt/imageinfo.hpp"

#include "http/util.hpp"
#include "imaging/image_info.hpp"
#include "logging/log.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

void GetImageInfo(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (ctx.store == nullptr) return WriteJSONError(w, 500, "store not open");
  auto id = ctx.store->BucketIDByName(r.param("bucket"));
  if (!id) return WriteJSONError(w, 404, "bucket not found");
  auto v = ctx.store->GetCurrent(*id, r.param("key"));
  if (!v) {
    // The bucket was found a moment ago but may be gone by this second lookup, so it gets the same
    // 404.
    if (v.error().is(store::ErrNoSuchBucket)) return WriteJSONError(w, 404, "bucket not found");
    if (v.error().is(store::ErrNoSuchKey)) return WriteJSONError(w, 404, "key not found");
    logging::error("image info: current version lookup failed", {{"path", r.path}, {"err", v.error()}});
    return WriteJSONError(w, 500, v.error().message());
  }
  // The current version can be a deletion record; to the client that is the same as a missing key.
  if (v->Deleted) return WriteJSONError(w, 404, "key not found");
  if (!imaging::isImageContentType(v->ContentType)) return WriteJSONError(w, 415, "not an image");

  // One descriptor serves the header probe and the EXIF reader: both read at absolute
  // offsets, so each starts from the beginning of the file.
  auto blob = ctx.store->Open(*v);
  if (!blob) {
    // Still 200: the answer then holds only what the version record says.
    logging::warn("image info: open blob failed", {{"path", r.path}, {"version", v->VersionID}, {"err", blob.error()}});
    (void)http::WriteJSON(w, 200, imaging::ImageInfoJSON(imaging::ImageInput::memory({}), v->ContentType, v->Size));
    return;
  }
  auto out = imaging::ImageInfoJSON(imaging::ImageInput::descriptor(blob->fd()), v->ContentType, v->Size);
  // The input uses the blob's descriptor, so the blob must stay open until ImageInfoJSON has
  // returned.
  blob->close();
  (void)http::WriteJSON(w, 200, out);
}

Status registerImageInfoRoute(http::Router& router, Context& ctx) {
  nodecfg::Config* cfg = ctx.cfg;
  http::Handler h = [&ctx](http::ResponseWriter& w, http::Request& r) { GetImageInfo(ctx, w, r); };
  // Without a config there is no setup state to ask, and the handler is registered ungated.
  if (cfg != nullptr) h = gate([cfg] { return cfg->SetupComplete(); }, std::move(h));
  return router.handle("GET", "/api/v1/buckets/{bucket}/image-info/{key...}", std::move(h));
}

}  // namespace kivo::mgmt
