// Preview cache files: cache/previews/<shard>/<versionID>_<size>.jpg, written like
// blobs (temp file, fsync, rename) but without hashing.
#include "store/internal.hpp"

namespace kivo::store {

namespace {
const StreamContexts kPreviewCtx{"preview-", "store: create preview temp", "store: write preview",
                                 "store: fsync preview", "store: commit preview"};
}  // namespace

// ---- Preview cache ----

Result<BlobFile> Store::OpenCachedPreview(std::string_view versionID, int size) {
  if (closed()) return fail(ErrClosed);
  return openForRead(previewPath(versionID, size));
}

Status Store::SaveCachedPreview(std::string_view versionID, int size, const Reader& reader) {
  if (closed()) return fail(ErrClosed);
  auto r = streamToFile(*env_, tmp_, previewPath(versionID, size), reader, false, kPreviewCtx);
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace kivo::store
