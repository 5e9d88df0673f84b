// Inline contents: a small content travels inside its version's record in the answer to
// a want, instead of by blob request, chunk and end. A node catching up on many small
// objects then pays one frame per version, not a round trip each, and no blob requests
// queue behind one another.
//
// The asker offers it (VersionWant::inline_max); a peer that does not know the member
// answers with records only and the contents come by blob request as before. An answer
// to such a want also packs its records many to a compressed frame (TypeVersionBatch):
// records repeat member names, bucket and author, so a catch-up of small objects costs
// a fraction of the bytes and frames. A content
// received inline is checked like a downloaded one: the store compares its SHA-256, size
// and ETag with the version before the version becomes visible.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/replica.hpp"
#include "wire/bodies.hpp"

namespace kivo::replication {

// The largest content sent inline: it costs a third more on the wire in base64, which
// only pays off while it is small next to the record and the round trip it saves.
inline constexpr std::int64_t kInlineMax = 4096;

// The records of one answer are packed into TypeVersionBatch frames up to this much JSON
// text each: compressed, that stays below a frame whatever the text (compressBound).
inline constexpr std::size_t kBatchText = 60000;

// The records of a TypeVersionBatch payload. A peer's frame decides what it inflates
// to: more than a few batches' worth of text is refused. Errors: the stream's, or
// "replication: bad version batch".
Result<wire::VersionBatch> unpackVersions(std::span<const std::uint8_t> payload);

// The content of v, read whole, when it may travel inline under the asker's limit;
// nothing for a delete marker, a larger content or one that cannot be read as offered
// (the asker then requests it as a blob).
std::optional<std::string> readInline(store::Replica& st, const store::Version& v, std::int64_t askerLimit);

// A content received inline, decoded and written to a new file in tmpDir with its
// hashes, ready for the store (which syncs and verifies it). Errors: not base64, more
// than kInlineMax bytes, or the file's own errors.
Result<store::RemoteVersion> receiveInline(const store::Version& v, std::string_view base64,
                                           const std::filesystem::path& tmpDir);

}  // namespace kivo::replication
