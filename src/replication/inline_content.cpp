#include "replication/inline_content.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "replication/download.hpp"
#include "wire/deflate.hpp"

namespace kivo::replication {

Result<wire::VersionBatch> unpackVersions(std::span<const std::uint8_t> payload) {
  auto text = wire::inflate(payload, 4 * kBatchText);
  if (!text) return fail(text.error());
  auto batch = wire::parseVersionBatch(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!batch) return fail("replication: bad version batch");
  return std::move(*batch);
}

std::optional<std::string> readInline(store::Replica& st, const store::Version& v, std::int64_t askerLimit) {
  if (v.Deleted || v.ContentHash.empty() || v.Size > std::min(askerLimit, kInlineMax)) return std::nullopt;
  auto f = st.OpenByContentHash(v.ContentHash);
  if (!f || f->size() != static_cast<std::uint64_t>(v.Size)) return std::nullopt;
  auto data = f->readAll();
  if (!data || static_cast<std::int64_t>(data->size()) != v.Size) return std::nullopt;
  return std::move(*data);
}

Result<store::RemoteVersion> receiveInline(const store::Version& v, std::string_view base64,
                                           const std::filesystem::path& tmpDir) {
  // Checked before decoding: a peer's frame cannot make this allocate more than a small
  // content (base64 takes 4 characters for every 3 bytes).
  if (base64.size() > static_cast<std::size_t>((kInlineMax + 2) / 3 * 4)) return fail("inline content too large");
  auto data = bytes::base64Decode(base64);
  if (!data) return fail("inline content is not base64");
  // Written and hashed as a download of the whole content in one chunk; the store then
  // checks it against the version like any other.
  Download file(v.ContentHash, static_cast<std::int64_t>(data->size()), tmpDir);
  if (auto at = file.restart(); !at) return fail(at.error());
  Error err("inline content not written");
  if (file.append(0, std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()), &err) !=
      Download::Append::Ok)
    return fail(err);
  auto info = file.finish();
  if (!info) return fail(info.error());
  return store::RemoteVersion{v, file.release(), std::move(*info)};
}

}  // namespace kivo::replication
