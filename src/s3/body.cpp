/*
 * Upload bodies are pulled through a chain of sources, each reading from the one beneath it.
 * PlanBodyFrom turns the header values into a plan, and UploadBody stacks what the plan asks for:
 * a hash over the bytes as sent, then the chunk decoder, then checksums over the decoded bytes. A
 * fault found at any layer comes up as an error from Read. The length and checksum verdicts fall
 * at the end, so a consumer must read until 0 before it trusts the data. The sources hold
 * references to the ones below, which must outlive them.
 */
#include "s3/body.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/bytes.hpp"
#include "core/text.hpp"

namespace kivo::s3 {

namespace {

// Eight times kMaxLine, so readLine's limit trips before an unfinished line can fill the buffer.
constexpr std::size_t kBufSize = 64 * 1024;
constexpr std::size_t kMaxLine = 8 * 1024;      // a chunk header or trailer line
constexpr std::size_t kMaxTrailers = 64 * 1024;  // all trailer lines together

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

Error malformed(std::string_view what) { return Error(ErrMalformedChunk, "s3: malformed aws-chunked body: " + std::string(what)); }

}  // namespace

// ---- AwsChunkedDecoder ----

AwsChunkedDecoder::AwsChunkedDecoder(BodySource& raw, std::optional<std::int64_t> declaredLength)
    : raw_(raw), declared_(declaredLength), buf_(kBufSize) {}

// Does one read from raw_ behind the unread bytes, which sit in [pos_, end_). Positions may shift,
// so pointers into buf_ taken before the call are stale afterwards.
Status AwsChunkedDecoder::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  // Bytes are moved only when the tail has no room left. With pos_ 65000 and end_ 65536, the 536
  // unread bytes go to the front and 65000 become free.
  if (pos_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return fail(malformed("line too long"));
  auto n = raw_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  // The checks above leave room for at least one byte, so a read of 0 can only mean the end of the
  // raw body.
  if (*n == 0) rawEnded_ = true;
  end_ += *n;
  return ok();
}

// Returns the next line without its CRLF and consumes both. An empty string is a blank line, which
// callers use as an end mark.
Result<std::string> AwsChunkedDecoder::readLine() {
  while (true) {
    auto* nl = static_cast<char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
    if (nl) {
      std::size_t lineEnd = static_cast<std::size_t>(nl - buf_.data());
      // The first test keeps the look-back from reaching before pos_. For "1000\r\n" at pos_ 0,
      // lineEnd is 5, the line is the 4 digits and pos_ becomes 6.
      if (lineEnd == pos_ || buf_[lineEnd - 1] != '\r') return fail(malformed("line not ended by CRLF"));
      std::string line(buf_.data() + pos_, lineEnd - 1 - pos_);
      pos_ = lineEnd + 1;
      return line;
    }
    if (end_ - pos_ > kMaxLine) return fail(malformed("line too long"));
    // Asked only after the buffer was searched, so a last line that arrived just before the end is
    // still returned.
    if (rawEnded_) return fail(Error(ErrIncompleteBody, "s3: incomplete body: aws-chunked body ended early"));
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
}

// Moves from Header to Data, or through the trailers to Done for a zero size. Whatever follows the
// semicolon is ignored: "10000;chunk-signature=ab" starts a chunk of 65536 bytes.
Status AwsChunkedDecoder::readChunkHeader() {
  auto line = readLine();
  if (!line) return std::unexpected(line.error());
  std::string_view l = *line;
  std::string_view sizeText = l.substr(0, l.find(';'));
  sizeText = trim(sizeText);
  // Fifteen hex digits are 60 bits, so a size fits both the unsigned remaining_ and the signed
  // decoded_ count.
  if (sizeText.empty() || sizeText.size() > 15) return fail(malformed("bad chunk size"));
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
  // The whole text must be consumed; "0x10" would otherwise pass as size 0 and end the body early.
  if (ec != std::errc{} || p != sizeText.data() + sizeText.size()) return fail(malformed("bad chunk size"));
  if (size == 0) return readTrailers();
  remaining_ = size;
  state_ = State::Data;
  return ok();
}

Status AwsChunkedDecoder::readTrailers() {
  std::size_t total = 0;
  bool first = true;
  while (true) {
    // Some signers end the body right after the last chunk when there is no trailer.
    if (first && pos_ == end_) {
      if (!rawEnded_) {
        if (auto st = fill(); !st) return st;
      }
      if (pos_ == end_ && rawEnded_) break;
    }
    // An end without a blank line is accepted only in place of the first line. Once a trailer has
    // been read, a missing blank line is an incomplete body.
    first = false;
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    total += line->size();
    if (total > kMaxTrailers) return fail(malformed("trailers too long"));
    auto colon = line->find(':');
    if (colon == std::string::npos) return fail(malformed("bad trailer line"));
    // Names are lower-cased to match the lower-cased names PlanBodyFrom takes from x-amz-trailer.
    // Only the first colon splits the line, and a repeated name keeps its last value.
    trailers_[text::asciiLower(trim(std::string_view(*line).substr(0, colon)))] =
        std::string(trim(std::string_view(*line).substr(colon + 1)));
  }
  // Nothing may follow the body.
  while (pos_ == end_ && !rawEnded_) {
    // Reading on to the raw end does more than find stray bytes: a payload hash below this decoder
    // is checked only when its own Read reaches the end.
    if (auto st = fill(); !st) return st;
  }
  if (pos_ != end_) return fail(malformed("data after the last chunk"));
  // Catches bodies that are too short, such as 80 decoded bytes with 100 declared. Read has
  // already refused longer ones.
  if (declared_ && *declared_ != decoded_)
    return fail(Error(ErrIncompleteBody, "s3: incomplete body: decoded length " + std::to_string(decoded_) +
                                             " differs from x-amz-decoded-content-length " +
                                             std::to_string(*declared_)));
  state_ = State::Done;
  return ok();
}

// Runs the state machine until it has data to hand out. One call never crosses a chunk boundary,
// so results shorter than n are normal and only 0 for a nonzero n is the end.
Result<std::size_t> AwsChunkedDecoder::Read(char* out, std::size_t n) {
  if (n == 0) return 0;
  while (true) {
    switch (state_) {
      case State::Done:
        return 0;
      case State::Header:
        if (auto st = readChunkHeader(); !st) return std::unexpected(st.error());
        continue;
      case State::DataEnd: {
        // The CRLF that closes the chunk's data reads as an empty line. Anything before it means
        // the data ran past the announced size.
        auto line = readLine();
        if (!line) return std::unexpected(line.error());
        if (!line->empty()) return fail(malformed("chunk data longer than its size"));
        state_ = State::Header;
        continue;
      }
      case State::Data: {
        // Capping at remaining_ keeps a direct read out of the next header: with 10 bytes left and
        // n 4096, only 10 are asked for.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
        std::size_t got = 0;
        // Buffered bytes come before anything still in raw_, so they must be drained first to keep
        // the order.
        if (pos_ < end_) {
          got = std::min(want, end_ - pos_);
          std::memcpy(out, buf_.data() + pos_, got);
          pos_ += got;
        } else {
          if (rawEnded_) return fail(Error(ErrIncompleteBody, "s3: incomplete body: aws-chunked body ended early"));
          // Large reads go straight into the caller's buffer.
          auto r = raw_.Read(out, want);
          if (!r) return std::unexpected(r.error());
          if (*r == 0) return fail(Error(ErrIncompleteBody, "s3: incomplete body: aws-chunked body ended early"));
          got = *r;
        }
        remaining_ -= got;
        decoded_ += static_cast<std::int64_t>(got);
        // An overlong body fails as soon as the count passes the declared length, without waiting
        // for the last chunk.
        if (declared_ && decoded_ > *declared_)
          return fail(Error(ErrIncompleteBody, "s3: incomplete body: body longer than x-amz-decoded-content-length"));
        if (remaining_ == 0) state_ = State::DataEnd;
        return got;
      }
    }
  }
}

// ---- VerifyingSource ----

VerifyingSource::VerifyingSource(BodySource& inner, std::vector<ExpectedChecksum> expected,
                                 const AwsChunkedDecoder* trailers)
    : inner_(inner), expected_(std::move(expected)), decoder_(trailers) {
  // sums_ runs parallel to expected_: the same index names the same checksum in Read.
  for (const auto& e : expected_) sums_.push_back(Checksum::Make(e.algorithm));
}

Result<std::size_t> VerifyingSource::Read(char* buf, std::size_t n) {
  auto r = inner_.Read(buf, n);
  if (!r) return r;
  if (*r > 0) {
    for (auto& s : sums_) s->Update(buf, *r);
    return r;
  }
  // A read of 0 bytes says nothing about the end, and verified_ keeps later reads from finishing
  // the sums a second time.
  if (n == 0 || verified_) return r;
  verified_ = true;
  for (std::size_t i = 0; i < expected_.size(); ++i) {
    const auto& e = expected_[i];
    std::string want64 = e.base64;
    // The decoder has just returned 0 through inner_, so its trailers are complete by now. Having
    // no decoder counts as a missing trailer.
    if (e.fromTrailer) {
      const std::map<std::string, std::string>* t = decoder_ ? &decoder_->trailers() : nullptr;
      auto it = t ? t->find(e.header) : std::map<std::string, std::string>::const_iterator{};
      if (!t || it == t->end())
        return fail(Error(ErrIncompleteBody, "s3: incomplete body: announced trailer " + e.header + " is missing"));
      want64 = it->second;
    }
    auto want = bytes::base64Decode(want64);
    // Header values passed this test in PlanBodyFrom already; for a trailer value this is the
    // first look at its encoding and size.
    if (!want || want->size() != ChecksumSize(e.algorithm))
      return fail(Error(ErrInvalidDigest, "s3: invalid checksum value: " + e.header));
    // Raw digests are compared, not their base64 text. The error kind comes from the entry, so a
    // payload hash fails differently from an ordinary checksum.
    if (sums_[i]->Finish() != *want)
      return fail(Error(*e.mismatch, "s3: checksum mismatch: " + e.header));
    if (e.header.starts_with("x-amz-checksum-")) confirmed_.emplace_back(e.header, want64);
  }
  return r;
}

// ---- ExactLengthSource ----

Result<std::size_t> ExactLengthSource::Read(char* buf, std::size_t n) {
  if (left_ == 0) {
    // Probe once for extra bytes so an overlong body is not silently cut.
    char probe;
    auto r = inner_.Read(&probe, 1);
    if (!r) return r;
    if (*r != 0) return fail(Error(ErrIncompleteBody, "s3: incomplete body: body longer than declared"));
    return 0;
  }
  // With 10 bytes declared and reads of up to 6, this asks for 6 and then 4; the next call goes to
  // the probe above.
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(n)));
  auto r = inner_.Read(buf, want);
  if (!r) return r;
  // A caller's read of 0 bytes also yields 0, which is not an early end.
  if (*r == 0 && want > 0) return fail(Error(ErrIncompleteBody, "s3: incomplete body: body shorter than declared"));
  left_ -= static_cast<std::int64_t>(*r);
  return r;
}

// ---- PlanBody ----

Result<std::optional<ExpectedChecksum>> PayloadSHA256(std::string_view header) {
  std::string_view v = trim(header);
  if (v.empty() || v == "UNSIGNED-PAYLOAD" || v.starts_with("STREAMING-")) return std::nullopt;
  // Hex of either case is accepted, and 64 digits give the 32 bytes of a SHA-256. The digest is
  // stored as base64 so VerifyingSource treats it like the other checksums.
  auto digest = v.size() == 64 ? bytes::hexDecode(text::asciiLower(v)) : std::nullopt;
  if (!digest)
    return fail("x-amz-content-sha256 must be UNSIGNED-PAYLOAD, a STREAMING- marker or the hex SHA-256 of the body");
  return ExpectedChecksum{ChecksumAlgorithm::SHA256, "x-amz-content-sha256", bytes::base64Encode(*digest), false,
                          &ErrContentSHA256Mismatch};
}

// Values are validated here, before a body byte is read, so a malformed header is refused early.
// Only trailer values have to wait for the end of the body.
Result<BodyPlan> PlanBodyFrom(std::string_view contentEncoding, std::string_view contentSha256,
                              std::string_view decodedLength, std::string_view trailer,
                              std::string_view contentMd5,
                              const std::vector<std::pair<std::string, std::string>>& checksumHeaders) {
  BodyPlan plan;
  std::string enc = text::asciiLower(contentEncoding);
  // For "gzip,aws-chunked" the tokens start at 0 and 5. The <= lets a trailing comma yield one
  // empty token, which matches nothing.
  for (std::size_t start = 0; start <= enc.size();) {
    auto comma = enc.find(',', start);
    std::string_view token = trim(std::string_view(enc).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (token == "aws-chunked") plan.awsChunked = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Either sign is enough: the encoding token or a STREAMING- payload marker.
  if (trim(contentSha256).starts_with("STREAMING-")) plan.awsChunked = true;
  auto payload = PayloadSHA256(contentSha256);
  if (!payload) return std::unexpected(payload.error());
  plan.payload = std::move(*payload);

  std::string_view dl = trim(decodedLength);
  if (!dl.empty()) {
    std::int64_t v = -1;
    auto [p, ec] = std::from_chars(dl.data(), dl.data() + dl.size(), v);
    // The parser accepts a minus sign, so negative lengths need their own test.
    if (ec != std::errc{} || p != dl.data() + dl.size() || v < 0)
      return fail(Error(ErrMalformedChunk, "s3: malformed aws-chunked body: bad x-amz-decoded-content-length"));
    plan.decodedLength = v;
  }

  std::string_view md5 = trim(contentMd5);
  if (!md5.empty()) {
    auto raw = bytes::base64Decode(md5);
    if (!raw || raw->size() != 16) return fail(Error(ErrInvalidDigest, "s3: invalid checksum value: content-md5"));
    plan.checksums.push_back({ChecksumAlgorithm::MD5, "content-md5", std::string(md5), false});
  }
  for (const auto& [name, value] : checksumHeaders) {
    // Each name must begin with "x-amz-checksum-", as PlanBody builds them; substr throws on a
    // shorter one.
    auto algo = ChecksumAlgorithmFromName(std::string_view(name).substr(std::string_view("x-amz-checksum-").size()));
    if (!algo) continue;
    std::string_view v = trim(value);
    auto raw = bytes::base64Decode(v);
    if (!raw || raw->size() != ChecksumSize(*algo))
      return fail(Error(ErrInvalidDigest, "s3: invalid checksum value: " + name));
    plan.checksums.push_back({*algo, name, std::string(v), false});
  }
  // Trailers exist only in the chunked form, where a decoder is there to collect them.
  if (plan.awsChunked) {
    std::string t = text::asciiLower(trailer);
    for (std::size_t start = 0; start <= t.size();) {
      auto comma = t.find(',', start);
      std::string name(trim(std::string_view(t).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (name.starts_with("x-amz-checksum-")) {
        auto algo = ChecksumAlgorithmFromName(std::string_view(name).substr(15));
        // The value stays empty and the last flag marks it as coming from the trailer. Announcing
        // a name makes it mandatory: VerifyingSource fails if it never arrives.
        if (algo) plan.checksums.push_back({*algo, name, {}, true});
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return plan;
}

// The order of the layers matters. payload_ sits on the raw source because its digest covers the
// chunk framing too, while verifier_ sits on top because its checksums cover the decoded data.
UploadBody::UploadBody(BodySource& raw, const BodyPlan& plan) : top_(&raw) {
  if (plan.payload) {
    payload_ = std::make_unique<VerifyingSource>(*top_, std::vector<ExpectedChecksum>{*plan.payload});
    top_ = payload_.get();
  }
  if (plan.awsChunked) {
    decoder_ = std::make_unique<AwsChunkedDecoder>(*top_, plan.decodedLength);
    top_ = decoder_.get();
  }
  if (!plan.checksums.empty()) {
    // decoder_ is null for a plain body, which is fine because such a plan holds no trailer
    // checksums.
    verifier_ = std::make_unique<VerifyingSource>(*top_, plan.checksums, decoder_.get());
    top_ = verifier_.get();
  }
}

std::vector<std::pair<std::string, std::string>> UploadBody::confirmed() const {
  return verifier_ ? verifier_->confirmed() : std::vector<std::pair<std::string, std::string>>{};
}

}  // namespace kivo::s3
