#include "s3/preview.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "http/util.hpp"
#include "imaging/preview.hpp"
#include "logging/log.hpp"
#include "store/objects.hpp"

namespace kivo::s3 {

namespace {

constexpr std::size_t streamChunk = 64 * 1024;

void writePreviewHeaders(http::ResponseWriter& w) {
  auto& h = w.headers();
  h.set("Content-Type", "image/jpeg");
  // Versions never change, so a preview stays valid; private keeps shared caches out.
  h.set("Cache-Control", "private, max-age=86400");
}

void replyFailure(http::ResponseWriter& w, http::Request& r, imaging::PreviewFailure f) {
  auto reply = previewReply(f);
  auto log = reply.status >= 500 ? logging::error : logging::debug;
  log("preview failed", {{"path", r.path}, {"status", reply.status}, {"err", reply.text}});
  http::WriteTextError(w, reply.status, reply.text);
}

// Renders the version's preview from its content; the blob is closed before the
// answer goes out.
imaging::PreviewResult<std::string> render(store::Objects& st, const http::Request& r, const store::Version& v,
                                           int size) {
  auto blob = st.Open(v);
  if (!blob) {
    logging::error("preview: open blob failed", {{"path", r.path}, {"version", v.VersionID}, {"err", blob.error()}});
    return std::unexpected(imaging::PreviewFailure::Open);
  }
  return imaging::RenderPreview(imaging::ImageInput::descriptor(blob->fd()), size, r.ctx);
}

// Streams a cached preview; the length is left to the server (chunked or buffered).
void streamCached(http::ResponseWriter& w, http::Request& r, store::BlobFile& file) {
  writePreviewHeaders(w);
  w.writeHeader(200);
  std::string buf(streamChunk, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) {
      // The status is already sent; all that is left is to say why the body is short.
      logging::error("preview cache read failed", {{"path", r.path}, {"err", n.error()}});
      return;
    }
    if (*n == 0) return;
    if (!w.write(std::string_view(buf.data(), *n))) return;  // the client went away
  }
}

}  // namespace

PreviewReply previewReply(imaging::PreviewFailure f) {
  switch (f) {
    case imaging::PreviewFailure::Unsupported: return {415, "preview unsupported for content type"};
    case imaging::PreviewFailure::Decode: return {415, "cannot decode image"};
    case imaging::PreviewFailure::Open: return {500, "open blob failed"};
    case imaging::PreviewFailure::Encode: return {500, "cannot encode preview"};
    case imaging::PreviewFailure::Cancelled: return {503, "server is stopping"};
  }
  return {500, "cannot encode preview"};
}

void ServePreview(store::Objects& st, http::ResponseWriter& w, http::Request& r, const store::Version& v) {
  const int size = imaging::parsePreviewSize(r.query.get("preview"));

  // A delete marker has no content type, so it lands here too.
  if (v.Deleted || !imaging::isImageContentType(v.ContentType))
    return replyFailure(w, r, imaging::PreviewFailure::Unsupported);

  if (auto cached = st.OpenCachedPreview(v.VersionID, size)) {
    streamCached(w, r, *cached);
    return;
  }

  auto rendered = render(st, r, v, size);
  if (!rendered) return replyFailure(w, r, rendered.error());
  std::string jpeg = std::move(*rendered);

  std::size_t off = 0;
  store::Reader reader = [&jpeg, &off](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min(n, jpeg.size() - off);
    std::memcpy(buf, jpeg.data() + off, k);
    off += k;
    return k;
  };
  if (auto saved = st.SaveCachedPreview(v.VersionID, size, reader); !saved) {
    // Served anyway; the next request renders it again.
    logging::warn("preview cache write failed", {{"version", v.VersionID}, {"size", size}, {"err", saved.error()}});
  }

  writePreviewHeaders(w);
  w.headers().set("Content-Length", std::to_string(jpeg.size()));
  w.writeHeader(200);
  (void)w.write(jpeg);
}

}  // namespace kivo::s3
