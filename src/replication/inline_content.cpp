#include "replication/inline_content.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/bytes.hpp"
#include "core/digest.hpp"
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
  auto suffix = bytes::randomHex(8);
  if (!suffix) return fail(suffix.error());
  auto path = tmpDir / ("kivo-inline-" + v.ContentHash.substr(0, 16) + "-" + *suffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errnoError("create " + path.string(), errno));
  std::size_t done = 0;
  while (done < data->size()) {
    ssize_t n = ::write(fd, data->data() + done, data->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(errnoError("write " + path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
#ifdef __linux__
  // Starts writing the content out now, so that the sync of its batch, just before the
  // commit, has less left to wait for (a hint: its failure changes nothing).
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(errnoError("close " + path.string(), err));
  }
  store::BlobInfo info{bytes::hexLower(digest::sha256(*data)), bytes::hexLower(digest::md5(*data)),
                       static_cast<std::int64_t>(data->size())};
  return store::RemoteVersion{v, std::move(path), std::move(info)};
}

}  // namespace kivo::replication
