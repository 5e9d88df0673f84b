// Upload bodies as the S3 handlers receive them: a pull-style byte source, the
// aws-chunked decoder (signed chunks and unsigned chunks with trailers), and a
// verifying source that checks Content-MD5 and x-amz-checksum-* values at the end of
// the body, before the consumer sees the end.
//
// A failing body never looks like a short one: every fault is an error from Read, so
// the store discards what it had written and no version appears.
//
// Thread-safety: a source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/checksum.hpp"

namespace kivo::s3 {

// Body faults, each answered with its own S3 error (400).
inline const ErrorKind ErrMalformedChunk{"s3: malformed aws-chunked body"};
inline const ErrorKind ErrIncompleteBody{"s3: incomplete body"};
inline const ErrorKind ErrBadDigest{"s3: checksum mismatch"};
inline const ErrorKind ErrInvalidDigest{"s3: invalid checksum value"};
inline const ErrorKind ErrContentSHA256Mismatch{"s3: x-amz-content-sha256 mismatch"};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 means the end of the body.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Decodes an aws-chunked body: "<hex size>[;chunk-signature=...]\r\n<data>\r\n" chunks,
// a zero-size last chunk, then optional trailer lines "name:value\r\n" and an empty line.
// Signatures are not checked. When declaredLength is set (x-amz-decoded-content-length),
// a decoded body of another length fails.
class AwsChunkedDecoder : public BodySource {
 public:
  AwsChunkedDecoder(BodySource& raw, std::optional<std::int64_t> declaredLength);
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The trailers (names lower-cased, values trimmed), complete once Read returned 0.
  const std::map<std::string, std::string>& trailers() const { return trailers_; }
  std::int64_t decodedBytes() const { return decoded_; }

 private:
  Result<std::string> readLine();
  Status fill();
  Status readChunkHeader();
  Status readTrailers();

  BodySource& raw_;
  std::optional<std::int64_t> declared_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool rawEnded_ = false;
  enum class State { Header, Data, DataEnd, Done } state_ = State::Header;
  std::uint64_t remaining_ = 0;  // bytes left in the current chunk
  std::int64_t decoded_ = 0;
  std::map<std::string, std::string> trailers_;
};

// One expected checksum: known up front (a header), or from a trailer of the decoder.
struct ExpectedChecksum {
  ChecksumAlgorithm algorithm;
  std::string header;          // the header or trailer name, for messages
  std::string base64;          // the expected value when known up front
  bool fromTrailer = false;    // read the value from the decoder's trailers at the end
  const ErrorKind* mismatch = &ErrBadDigest;  // what a body of another checksum fails with
};

// The SHA-256 an x-amz-content-sha256 value promises for the body as sent, as the
// expected checksum (base64): set for a hex digest; nullopt when the header is absent,
// UNSIGNED-PAYLOAD or a STREAMING-* marker (the body is then not hashed as a whole).
// Any other value fails (the client would believe its body checked).
Result<std::optional<ExpectedChecksum>> PayloadSHA256(std::string_view header);

// Passes a body through, computing the expected checksums, and checks them when the
// inner source ends: a mismatch fails with ErrBadDigest instead of ending the body.
class VerifyingSource : public BodySource {
 public:
  VerifyingSource(BodySource& inner, std::vector<ExpectedChecksum> expected,
                  const AwsChunkedDecoder* trailers = nullptr);
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Once the body has ended verified: each x-amz-checksum-* header or trailer with the
  // value that matched (base64), for the answer to confirm.
  const std::vector<std::pair<std::string, std::string>>& confirmed() const { return confirmed_; }

 private:
  BodySource& inner_;
  std::vector<ExpectedChecksum> expected_;
  std::vector<std::pair<std::string, std::string>> confirmed_;
  std::vector<std::unique_ptr<Checksum>> sums_;
  const AwsChunkedDecoder* decoder_;
  bool verified_ = false;
};

// Caps a plain body at an exact length: more bytes than declared fail, and so does an
// end before the declared length (ErrIncompleteBody).
class ExactLengthSource : public BodySource {
 public:
  ExactLengthSource(BodySource& inner, std::int64_t length) : inner_(inner), left_(length) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  BodySource& inner_;
  std::int64_t left_;
};

// What the request headers say about the body. Lower-case header names are looked up
// through the callback (empty when absent).
struct BodyPlan {
  bool awsChunked = false;
  std::optional<ExpectedChecksum> payload;  // x-amz-content-sha256: checked over the body as sent
  std::optional<std::int64_t> decodedLength;
  std::vector<ExpectedChecksum> checksums;
};
// Reads Content-Encoding, x-amz-content-sha256, x-amz-decoded-content-length,
// x-amz-trailer, Content-MD5 and x-amz-checksum-* headers. A malformed header value
// fails with ErrInvalidDigest or ErrMalformedChunk.
template <typename HeaderFn>
Result<BodyPlan> PlanBody(HeaderFn&& header);

// The non-template core of PlanBody.
Result<BodyPlan> PlanBodyFrom(std::string_view contentEncoding, std::string_view contentSha256,
                              std::string_view decodedLength, std::string_view trailer,
                              std::string_view contentMd5,
                              const std::vector<std::pair<std::string, std::string>>& checksumHeaders);

// A pipeline owning the decoder and verifier built from a plan over a raw body.
class UploadBody : public BodySource {
 public:
  UploadBody(BodySource& raw, const BodyPlan& plan);
  Result<std::size_t> Read(char* buf, std::size_t n) override { return top_->Read(buf, n); }
  // VerifyingSource::confirmed of the checksums the client sent (none before the end).
  std::vector<std::pair<std::string, std::string>> confirmed() const;

 private:
  std::unique_ptr<VerifyingSource> payload_;
  std::unique_ptr<AwsChunkedDecoder> decoder_;
  std::unique_ptr<VerifyingSource> verifier_;
  BodySource* top_;
};

template <typename HeaderFn>
Result<BodyPlan> PlanBody(HeaderFn&& header) {
  std::vector<std::pair<std::string, std::string>> sums;
  for (auto name : {"crc32", "crc32c", "crc64nvme", "sha1", "sha256"}) {
    std::string h = std::string("x-amz-checksum-") + name;
    std::string v(header(h));
    if (!v.empty()) sums.emplace_back(h, v);
  }
  return PlanBodyFrom(header("content-encoding"), header("x-amz-content-sha256"),
                      header("x-amz-decoded-content-length"), header("x-amz-trailer"), header("content-md5"), sums);
}

}  // namespace kivo::s3
