#include "core/bytes.hpp"
#include "s3/body.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace kivo::s3 {
namespace {

// A raw body served in pieces of at most `step` bytes, optionally failing at the end
// like a connection that drops.
class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data, std::size_t step = 1 << 20, bool dropAtEnd = false)
      : data_(std::move(data)), step_(step), drop_(dropAtEnd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) {
      if (drop_) return fail("connection reset by peer");
      return 0;
    }
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_, pos_ = 0;
  bool drop_;
};

Result<std::string> drain(BodySource& src, std::size_t bufSize = 7) {
  std::string out;
  std::string buf(bufSize, '\0');
  while (true) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string hexSize(std::size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

// Encodes data as aws-chunked: signed chunks (with chunk-signature extensions) or
// unsigned ones, with optional trailer lines.
std::string chunked(const std::string& data, std::size_t chunk, bool sign, const std::string& trailers = "") {
  std::string sig = ";chunk-signature=" + std::string(64, 'a');
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    std::string part = data.substr(i, chunk);
    out += hexSize(part.size()) + (sign ? sig : "") + "\r\n" + part + "\r\n";
  }
  out += "0" + (sign ? sig : std::string()) + "\r\n" + trailers + "\r\n";
  return out;
}

std::string b64sum(ChecksumAlgorithm a, const std::string& data) {
  auto s = Checksum::Make(a);
  s->Update(data.data(), data.size());
  return bytes::base64Encode(s->Finish());
}

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(Checksum, KnownVectors) {
  const std::string check = "123456789";
  auto hex = [&](ChecksumAlgorithm a) {
    auto s = Checksum::Make(a);
    s->Update(check.data(), 4);
    s->Update(check.data() + 4, 5);
    return kivo::bytes::hexLower(s->Finish());
  };
  EXPECT_EQ(hex(ChecksumAlgorithm::CRC32), "cbf43926");
  EXPECT_EQ(hex(ChecksumAlgorithm::CRC32C), "e3069283");
  EXPECT_EQ(hex(ChecksumAlgorithm::CRC64NVME), "ae8b14860a799888");
  EXPECT_EQ(hex(ChecksumAlgorithm::MD5), "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(hex(ChecksumAlgorithm::SHA1), "f7c3bc1d808e04732adf679965ccc34ca7ae3441");
  // Slicing CRC32C equals bytewise over odd lengths.
  std::string p = payload(1001);
  std::uint32_t a = Crc32c(0, p.data(), p.size());
  std::uint32_t b = Crc32c(Crc32c(0, p.data(), 3), p.data() + 3, p.size() - 3);
  EXPECT_EQ(a, b);
}

TEST(Checksum, Base64Strictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(bytes::base64Decode(bytes::base64Encode(s)), s);
  EXPECT_EQ(bytes::base64Encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zm=v", "Zg=A", "Zh==", "Zm 9v", "Zm9v\n"})
    EXPECT_FALSE(bytes::base64Decode(bad)) << bad;
}

TEST(AwsChunked, DecodesSignedAndUnsignedBodiesAcrossReadBoundaries) {
  std::string data = payload(200000);
  std::string trailer = "x-amz-checksum-crc32:" + b64sum(ChecksumAlgorithm::CRC32, data) + "\r\n";
  struct Case {
    std::string raw;
    std::size_t step;
  } cases[] = {
      {chunked(data, 65536, true), 1 << 20},
      {chunked(data, 65536, true), 1},  // every line split byte by byte
      {chunked(data, 8192, false, trailer), 3},
      {chunked(data, 100000, true, trailer + "x-amz-trailer-signature:" + std::string(64, 'b') + "\r\n"), 5000},
      {chunked("", 10, false), 1},
  };
  for (const auto& c : cases) {
    StringSource raw(c.raw, c.step);
    std::string expectData = c.raw.size() < 200 ? "" : data;
    AwsChunkedDecoder dec(raw, static_cast<std::int64_t>(expectData.size()));
    auto out = drain(dec, c.step == 1 ? 3 : 65536);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, expectData);
  }
  // A signed body ending right after the last chunk's line (no final empty line).
  StringSource raw("3;chunk-signature=ab\r\nabc\r\n0;chunk-signature=cd\r\n");
  AwsChunkedDecoder dec(raw, std::nullopt);
  EXPECT_EQ(drain(dec).value_or("ERR"), "abc");
}

TEST(AwsChunked, MalformedAndTruncatedBodiesFail) {
  struct Case {
    std::string raw;
    const ErrorKind* kind;
  } cases[] = {
      {"zz\r\nabc\r\n0\r\n\r\n", &ErrMalformedChunk},            // not hex
      {"3\nabc\r\n0\r\n\r\n", &ErrMalformedChunk},               // bare LF
      {"3\r\nabcd\r\n0\r\n\r\n", &ErrMalformedChunk},            // data longer than size
      {"5\r\nabc", &ErrIncompleteBody},                          // body ends inside a chunk
      {"3\r\nabc\r\n", &ErrIncompleteBody},                      // no last chunk
      {"3\r\nabc\r\n0\r\n\r\nextra", &ErrMalformedChunk},        // bytes after the body
      {"3\r\nabc\r\n0\r\nnocolon\r\n\r\n", &ErrMalformedChunk},  // bad trailer line
      {"ffffffffffffffff\r\n", &ErrMalformedChunk},              // absurd size
      {std::string(20000, '1'), &ErrMalformedChunk},             // endless header line
  };
  for (const auto& c : cases) {
    StringSource raw(c.raw, 2);
    AwsChunkedDecoder dec(raw, std::nullopt);
    auto out = drain(dec);
    ASSERT_FALSE(out) << c.raw.substr(0, 40);
    EXPECT_TRUE(out.error().is(*c.kind)) << c.raw.substr(0, 40) << ": " << out.error().message();
  }
  // Declared decoded length disagrees.
  for (std::int64_t declared : {2, 4}) {
    StringSource raw("3\r\nabc\r\n0\r\n\r\n");
    AwsChunkedDecoder dec(raw, declared);
    auto out = drain(dec);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(ErrIncompleteBody));
  }
  // A connection that drops surfaces its own error.
  StringSource raw("3\r\nabc\r\n", 100, true);
  AwsChunkedDecoder dec(raw, std::nullopt);
  auto out = drain(dec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "connection reset by peer");
}

// Builds the full upload pipeline from headers, as the PUT handler does.
Result<std::string> upload(const std::string& raw, std::map<std::string, std::string> headers) {
  auto plan = PlanBody([&](const std::string& name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  });
  if (!plan) return std::unexpected(plan.error());
  StringSource src(raw, 777);
  UploadBody body(src, *plan);
  return drain(body, 4096);
}

TEST(UploadBody, VerifiesTrailersHeadersAndContentMd5) {
  std::string data = payload(50000);
  std::string md5 = b64sum(ChecksumAlgorithm::MD5, data);
  for (auto algo : {ChecksumAlgorithm::CRC32, ChecksumAlgorithm::CRC32C, ChecksumAlgorithm::CRC64NVME,
                    ChecksumAlgorithm::SHA1, ChecksumAlgorithm::SHA256}) {
    std::string name = "x-amz-checksum-" + std::string(ChecksumAlgorithmName(algo));
    std::string good = b64sum(algo, data);
    std::string bad = b64sum(algo, data + "x");
    std::map<std::string, std::string> h{{"content-encoding", "aws-chunked"},
                                         {"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                                         {"x-amz-decoded-content-length", std::to_string(data.size())},
                                         {"x-amz-trailer", name}};
    EXPECT_EQ(upload(chunked(data, 16384, false, name + ":" + good + "\r\n"), h).value_or("ERR"), data) << name;
    auto mismatch = upload(chunked(data, 16384, false, name + ":" + bad + "\r\n"), h);
    ASSERT_FALSE(mismatch) << name;
    EXPECT_TRUE(mismatch.error().is(ErrBadDigest)) << mismatch.error().message();
    auto garbage = upload(chunked(data, 16384, false, name + ":***\r\n"), h);
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().is(ErrInvalidDigest));
    auto missing = upload(chunked(data, 16384, false), h);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrIncompleteBody));
    // The same checksum as a plain header on a plain body.
    EXPECT_EQ(upload(data, {{name, good}}).value_or("ERR"), data);
    auto badHeader = upload(data, {{name, bad}});
    ASSERT_FALSE(badHeader);
    EXPECT_TRUE(badHeader.error().is(ErrBadDigest));
  }
  EXPECT_EQ(upload(data, {{"content-md5", md5}}).value_or("ERR"), data);
  auto badMd5 = upload(data + "!", {{"content-md5", md5}});
  ASSERT_FALSE(badMd5);
  EXPECT_TRUE(badMd5.error().is(ErrBadDigest));
  for (const char* invalid : {"nope", "AAAA", ""}) {
    auto r = upload(data, {{"content-md5", invalid}});
    if (std::string(invalid).empty()) {
      EXPECT_TRUE(r);  // absent header: nothing to verify
    } else {
      ASSERT_FALSE(r) << invalid;
      EXPECT_TRUE(r.error().is(ErrInvalidDigest)) << invalid;
    }
  }
  // Signed streaming bodies are recognised by the payload hash header alone.
  EXPECT_EQ(upload(chunked(data, 1000, true), {{"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}})
                .value_or("ERR"),
            data);
  // A plain body passes untouched.
  EXPECT_EQ(upload(data, {}).value_or("ERR"), data);
}

TEST(UploadBody, PayloadHashHeaderIsVerified) {
  std::string data = payload(70000);
  auto hexSha = [](const std::string& d) {
    auto s = Checksum::Make(ChecksumAlgorithm::SHA256);
    s->Update(d.data(), d.size());
    return kivo::bytes::hexLower(s->Finish());
  };
  const std::string good = hexSha(data);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upload(data, {{"x-amz-content-sha256", good}}).value_or("ERR"), data);
  EXPECT_EQ(upload(data, {{"x-amz-content-sha256", upper}}).value_or("ERR"), data);
  EXPECT_EQ(upload(data, {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}).value_or("ERR"), data);
  // The digest of other bytes: refused at the end, before the consumer sees the end.
  auto other = upload(data, {{"x-amz-content-sha256", hexSha(data + "x")}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrContentSHA256Mismatch)) << other.error().message();
  // A value that is none of the forms is refused before the body is read.
  for (const char* bad : {"abc", "UNSIGNED", "zz"}) EXPECT_FALSE(upload(data, {{"x-amz-content-sha256", bad}})) << bad;
  // The digest covers the body as sent: for an aws-chunked body, the encoded bytes.
  std::string wire = chunked(data, 16384, false);
  std::map<std::string, std::string> h{{"content-encoding", "aws-chunked"}, {"x-amz-content-sha256", hexSha(wire)}};
  EXPECT_EQ(upload(wire, h).value_or("ERR"), data);
  h["x-amz-content-sha256"] = hexSha(data);
  EXPECT_FALSE(upload(wire, h));
}

}  // namespace
}  // namespace kivo::s3
