/*
 * Authenticates S3 requests signed with AWS Signature Version 4, from the Authorization header or
 * from presigned query parameters. Both forms are parsed into one claim, whose scope, signed
 * headers, payload hash and time are checked before the secret is looked up and the signature
 * recomputed. What verification yields then guards the body, which is wrapped so that a plain
 * SHA-256 or a chain of chunk signatures is checked while the handler reads. Body failures
 * therefore surface as read errors during handling and are translated to S3 errors separately.
 */
#include "s3/auth.hpp"

#include <charconv>
#include <memory>
#include <vector>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "s3/common.hpp"

namespace kivo::s3 {

namespace {

using sigv4::Scope;

S3Error s3Error(int status, std::string code, std::string message) {
  return S3Error{status, std::move(code), std::move(message), {}, {}};
}

// The longest presigned URL lifetime S3 accepts: 7 days.
constexpr long long kMaxExpires = 7 * 24 * 3600;

S3Error accessDenied(std::string message = "Access Denied") { return s3Error(403, "AccessDenied", std::move(message)); }
S3Error headerMalformed(std::string message) { return s3Error(400, "AuthorizationHeaderMalformed", std::move(message)); }
S3Error queryError(std::string message) { return s3Error(400, "AuthorizationQueryParametersError", std::move(message)); }
S3Error unknownKey() {
  return s3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
}
S3Error skewed() {
  return s3Error(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
}
S3Error signatureMismatch(std::string_view accessKey, std::string_view stringToSign, std::string_view provided,
                          std::string_view canonical) {
  S3Error e = s3Error(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided. Check your key "
                      "and signing method.");
  e.details = {{"AWSAccessKeyId", std::string(accessKey)},
               {"StringToSign", std::string(stringToSign)},
               {"SignatureProvided", std::string(provided)},
               {"CanonicalRequest", std::string(canonical)}};
  return e;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Keeps empty names instead of skipping them: "host;;range" gives "host", "" and "range", and an
// empty input gives one empty name. verifyRequest refuses a list with an empty name, so a stray
// separator is not quietly dropped.
std::vector<std::string> splitNames(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto semi = s.find(';', start);
    out.emplace_back(s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// The parts every form carries once parsed.
struct Claim {
  sigv4::CredentialRef credential;
  std::vector<std::string> signedHeaders;
  std::string signature;
  std::string amzDate;
  // Either a hex SHA-256 or one of the literal modes that checkPayloadHash lists. It enters the
  // canonical request as it stands and later decides which guard the body gets.
  std::string payloadHash;
  bool query = false;  // presigned
};

// Splits what follows the algorithm name at commas and each piece at its first '='. The order is
// free, a repeated name keeps its last value and unknown names are ignored. The date and the
// payload hash come from headers of their own, not from the Authorization value.
std::expected<Claim, S3Error> parseHeaderForm(const http::Request& r, std::string_view auth) {
  Claim c;
  std::string_view rest = auth.substr(sigv4::kAlgorithm.size());
  // The caller matched only a prefix, so the space proves that the algorithm name ends there: a
  // longer name with the same beginning is refused.
  if (rest.empty() || (rest.front() != ' ')) return std::unexpected(headerMalformed("the authorization header is malformed"));
  std::string credential, signedHeaders;
  bool haveSig = false;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = text::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::unexpected(headerMalformed("the authorization header is malformed"));
    std::string_view k = part.substr(0, eq), v = part.substr(eq + 1);
    if (k == "Credential") {
      credential = v;
    } else if (k == "SignedHeaders") {
      signedHeaders = v;
    } else if (k == "Signature") {
      c.signature = v;
      haveSig = true;
    }
  }
  if (credential.empty() || signedHeaders.empty() || !haveSig)
    return std::unexpected(headerMalformed("the authorization header needs Credential, SignedHeaders and Signature"));
  auto cred = sigv4::parseCredential(credential);
  if (!cred) return std::unexpected(headerMalformed("the credential is malformed; expected \"<key>/<yyyymmdd>/<region>/s3/aws4_request\""));
  c.credential = std::move(*cred);
  c.signedHeaders = splitNames(signedHeaders);
  c.amzDate = r.header("x-amz-date");
  if (c.amzDate.empty()) return std::unexpected(accessDenied("AWS authentication requires a valid x-amz-date header"));
  c.payloadHash = r.header("x-amz-content-sha256");
  if (c.payloadHash.empty()) {
    // Only a request without a body may leave its payload unnamed.
    const bool body = r.contentLength ? *r.contentLength > 0 : r.hasHeader("Transfer-Encoding");
    if (body) return std::unexpected(s3Error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256"));
    c.payloadHash = sigv4::kEmptySHA256;
  }
  return c;
}

// Checks here that the parameters are present; the date, the expiry and the signed names are
// judged later, by checkTime and verifyRequest. A URL that has X-Amz-Signature but no
// X-Amz-Algorithm also arrives here and fails on the algorithm.
std::expected<Claim, S3Error> parseQueryForm(const http::Request& r) {
  Claim c;
  c.query = true;
  const auto& q = r.query;
  if (q.get("X-Amz-Algorithm") != sigv4::kAlgorithm)
    return std::unexpected(queryError("X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\""));
  for (const char* name : {"X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature"})
    if (!q.has(name))
      return std::unexpected(queryError("Query-string authentication requires the X-Amz-Algorithm, X-Amz-Credential, "
                                        "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters."));
  auto cred = sigv4::parseCredential(q.get("X-Amz-Credential"));
  if (!cred) return std::unexpected(queryError("X-Amz-Credential is malformed"));
  c.credential = std::move(*cred);
  c.signedHeaders = splitNames(q.get("X-Amz-SignedHeaders"));
  c.signature = q.get("X-Amz-Signature");
  c.amzDate = q.get("X-Amz-Date");
  c.payloadHash = r.header("x-amz-content-sha256");
  // A presigned URL is usually made before its body is known, so without the header the signature
  // covers the literal unsigned marker, and guardBody leaves the body unwrapped.
  if (c.payloadHash.empty()) c.payloadHash = sigv4::kUnsignedPayload;
  return c;
}

// The checks on the claim's date: skew for the header form, validity window for
// presigned URLs.
std::expected<void, S3Error> checkTime(const http::Request& r, const Claim& c,
                                       std::chrono::system_clock::time_point now) {
  auto t = sigv4::parseAmzDate(c.amzDate);
  if (!t) {
    if (c.query) return std::unexpected(queryError("X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\""));
    return std::unexpected(accessDenied("AWS authentication requires a valid x-amz-date header"));
  }
  // The signing key is derived from the scope's date, so that date must be the day of the
  // timestamp, its first eight characters.
  if (c.credential.scope.date != std::string_view(c.amzDate).substr(0, 8)) {
    std::string msg = "Invalid credential date. Date is not the same as X-Amz-Date.";
    return std::unexpected(c.query ? queryError(msg) : headerMalformed(msg));
  }
  if (!c.query) {
    if (now - *t > kMaxClockSkew || *t - now > kMaxClockSkew) return std::unexpected(skewed());
    return {};
  }
  long long expires = -1;
  std::string ex = r.query.get("X-Amz-Expires");
  // The whole text must be a number: "60" passes, while "60s" stops before the end, an empty value
  // does not parse and "0" is below one. The next check still lets 604800 through and refuses
  // 604801.
  auto [end, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), expires);
  if (ec != std::errc() || end != ex.data() + ex.size() || expires < 1)
    return std::unexpected(queryError("X-Amz-Expires must be a number of seconds from 1 to 604800"));
  if (expires > kMaxExpires)
    return std::unexpected(queryError("X-Amz-Expires must be less than a week (in seconds) that is 604800"));
  // A URL dated ahead of this clock is not valid yet (within the usual skew).
  if (*t - now > kMaxClockSkew) return std::unexpected(accessDenied("Request is not valid yet"));
  // The window counts from the signed date, not from the first use: with an expiry of 60, a URL
  // signed at second 1000 still works at second 1060 and fails after it. No skew is added at this
  // end.
  if (now > *t + std::chrono::seconds(expires)) return std::unexpected(accessDenied("Request has expired"));
  return {};
}

// The value a signed header is signed with: every value of it joined by ','.
std::string signedValue(const http::Request& r, const std::string& name) {
  // When the headers hold no host value, r.host supplies it, since verifyRequest insists that host
  // is signed. Another signed but absent header yields an empty value, and a repeated one with the
  // values a and b yields "a,b".
  auto values = r.headers.values(name);
  if (values.empty() && name == "host") return r.host;
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += sigv4::canonicalHeaderValue(values[i]);
  }
  return out;
}

// Checks the payload hash is one this node knows how to hold the body to.
std::expected<void, S3Error> checkPayloadHash(std::string_view h) {
  if (h == sigv4::kUnsignedPayload || h == sigv4::kStreamingPayload || h == sigv4::kStreamingPayloadTrailer ||
      h == sigv4::kStreamingUnsignedTrailer || isHex64(h))
    return {};
  if (h.starts_with("STREAMING-"))
    return std::unexpected(s3Error(501, "NotImplemented", "this x-amz-content-sha256 streaming mode is not supported"));
  return std::unexpected(s3Error(400, "InvalidArgument", "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, a streaming mode or a hex SHA-256"));
}

// A plain body whose SHA-256 must equal the signed x-amz-content-sha256: a mismatch
// is an error in place of the end, so nothing is stored.
class SHA256CheckedBody : public http::BodySource {
 public:
  SHA256CheckedBody(std::shared_ptr<http::BodySource> inner, std::string expectedHex)
      : inner_(std::move(inner)), expected_(std::move(expectedHex)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto got = inner_->read(buf, n);
    if (!got) return got;
    started_ = true;
    // After handOver the bytes are neither hashed nor compared here; that duty has moved to the
    // caller that took the expected hash.
    if (handedOver_) return got;
    if (*got > 0) {
      sum_.update(buf, *got);
      return got;
    }
    // The digest is finished once and the verdict kept, so a further read at the end repeats the
    // same answer.
    if (!checked_) {
      checked_ = true;
      matched_ = sigv4::equalSignatures(bytes::hexLower(sum_.finish()), expected_);
    }
    if (!matched_) return fail(Error(ErrContentSHA256, "s3: the body does not match x-amz-content-sha256"));
    return got;
  }

  // See takeSignedPayloadCheck: only before the first read, so no byte goes unchecked.
  std::optional<std::string> handOver() {
    if (started_ || handedOver_) return std::nullopt;
    handedOver_ = true;
    return text::asciiLower(expected_);
  }

 private:
  std::shared_ptr<http::BodySource> inner_;
  std::string expected_;
  digest::Digest sum_{digest::Algorithm::SHA256};
  bool checked_ = false, matched_ = false, started_ = false, handedOver_ = false;
};

// Passes an aws-chunked body through unchanged while checking the signature chain of
// its chunks ("<hex size>;chunk-signature=<sig>\r\n<data>\r\n", a zero-size last chunk,
// then for the trailer mode the trailer lines and x-amz-trailer-signature). Every byte
// is checked before it is handed on, and the body cannot end before the last signature
// has been checked, so the decoder behind it never sees the end of a forged body.
class ChunkSignedBody : public http::BodySource {
 public:
  // The request's own signature seeds the chain, which ties the first chunk to this request; each
  // verified chunk then puts its signature in previous_. The object keeps its own copies, so the
  // Verified need not outlive it.
  ChunkSignedBody(std::shared_ptr<http::BodySource> inner, const Verified& v, bool trailer)
      : inner_(std::move(inner)),
        key_(v.signingKey),
        date_(v.amzDate),
        scope_(v.scope),
        previous_(v.signature),
        trailer_(trailer) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (failure_) return fail(*failure_);
    auto got = inner_->read(buf, n);
    if (!got) return got;
    if (*got == 0) {
      // The end passes only in state Done, so a body cut off between two chunks is an error even
      // though every signature so far matched.
      if (state_ != State::Done) return fail(stop("the body ended before its last signed chunk"));
      return got;
    }
    // The bytes go on with their chunk framing still in them. A read may stop in the middle of a
    // line or a chunk, so all progress is kept in members between calls.
    if (auto st = consume(std::string_view(buf, *got)); !st) return fail(st.error());
    return got;
  }

 private:
  // For a body of one five-byte chunk, a zero-size chunk and an empty line, the states run Header,
  // Data, DataCR, DataLF, Header, FinalLine, Done. In trailer mode, Trailer takes the place of
  // FinalLine and lasts over several lines.
  enum class State { Header, Data, DataCR, DataLF, Trailer, FinalLine, Done };
  static constexpr std::size_t kMaxLine = 4096;

  Error stop(std::string_view why) {
    failure_ = Error(ErrChunkSignature, "s3: aws-chunked signature: " + std::string(why));
    return *failure_;
  }

  // Feeds bytes through the state machine; an error stops the body for good.
  Status consume(std::string_view in) {
    while (!in.empty()) {
      switch (state_) {
        case State::Data: {
          std::size_t take = std::min<std::size_t>(remaining_, in.size());
          chunk_.update(in.data(), take);
          in.remove_prefix(take);
          remaining_ -= take;
          // The signature covers the hash of the whole chunk, so it can be compared only at the
          // chunk's last byte, however many reads delivered the data.
          if (remaining_ == 0) {
            if (auto st = verifyChunk(bytes::hexLower(chunk_.finish())); !st) return st;
            state_ = State::DataCR;
          }
          break;
        }
        case State::DataCR:
        case State::DataLF: {
          const char want = state_ == State::DataCR ? '\r' : '\n';
          if (in.front() != want) return fail(stop("chunk data does not end with CRLF"));
          in.remove_prefix(1);
          state_ = state_ == State::DataCR ? State::DataLF : State::Header;
          break;
        }
        case State::Done:
          return fail(stop("bytes after the last chunk"));
        default: {
          // Line states: collect up to the line feed.
          auto lf = in.find('\n');
          std::string_view piece = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
          line_.append(piece);
          in.remove_prefix(piece.size());
          // The line grows across reads until a line feed arrives; the limit keeps a body without
          // one from filling memory. It counts the CRLF as well.
          if (line_.size() > kMaxLine) return fail(stop("line too long"));
          if (lf == std::string_view::npos) break;
          if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(stop("line does not end with CRLF"));
          std::string line = line_.substr(0, line_.size() - 2);
          line_.clear();
          if (auto st = onLine(line); !st) return st;
        }
      }
    }
    return ok();
  }

  Status onLine(std::string_view line) {
    if (state_ == State::Header) {
      auto semi = line.find(';');
      std::string_view size = line.substr(0, semi);
      std::string_view ext = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      static constexpr std::string_view kSig = "chunk-signature=";
      if (!ext.starts_with(kSig)) return fail(stop("a chunk without chunk-signature"));
      expected_ = ext.substr(kSig.size());
      std::uint64_t len = 0;
      // Chunk sizes are hexadecimal: "10" announces 16 bytes. The parse must use up the whole
      // text, and a value beyond 64 bits is refused.
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), len, 16);
      if (size.empty() || ec != std::errc() || end != size.data() + size.size()) return fail(stop("bad chunk size"));
      // The zero-size chunk is signed over the hash of no bytes and ends the data. In trailer mode
      // its signature is the one the trailer signature builds on.
      if (len == 0) {
        if (auto st = verifyChunk(sigv4::kEmptySHA256); !st) return st;
        state_ = trailer_ ? State::Trailer : State::FinalLine;
      } else {
        remaining_ = len;
        chunk_ = digest::Digest(digest::Algorithm::SHA256);
        state_ = State::Data;
      }
      return ok();
    }
    if (state_ == State::FinalLine) {
      if (!line.empty()) return fail(stop("bytes after the last chunk"));
      state_ = State::Done;
      return ok();
    }
    // Trailer lines, then x-amz-trailer-signature, then an empty line.
    if (sawTrailerSignature_) {
      if (!line.empty()) return fail(stop("bytes after the trailer signature"));
      state_ = State::Done;
      return ok();
    }
    // An empty line has no colon, so the trailer section cannot end before x-amz-trailer-signature
    // has been seen and has matched.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(stop("a trailer without its signature"));
    std::string name = text::asciiLower(text::trimSpace(line.substr(0, colon)));
    std::string_view value = text::trimSpace(line.substr(colon + 1));
    if (name == "x-amz-trailer-signature") {
      sawTrailerSignature_ = true;
      // Hashes the trailer lines collected so far in their normalized form: "X-Amz-Checksum-Crc32:
      // abc" was stored as "x-amz-checksum-crc32:abc" plus a line feed. The signature line itself
      // is not part of the hash.
      std::string sts = sigv4::trailerStringToSign(date_, scope_, previous_, bytes::hexLower(digest::sha256(trailers_)));
      if (!sigv4::equalSignatures(sigv4::sign(key_, sts), value)) return fail(stop("the trailer signature does not match"));
      return ok();
    }
    trailers_ += name;
    trailers_.push_back(':');
    trailers_ += value;
    trailers_.push_back('\n');
    return ok();
  }

  // Compares with the signature that onLine took from the chunk's header line. The chain advances
  // only on a match, and since each signature covers the previous one, a dropped, repeated or
  // reordered chunk makes the comparison fail.
  Status verifyChunk(std::string_view chunkHashHex) {
    std::string sig = sigv4::sign(key_, sigv4::chunkStringToSign(date_, scope_, previous_, chunkHashHex));
    if (!sigv4::equalSignatures(sig, expected_)) return fail(stop("a chunk signature does not match"));
    previous_ = std::move(sig);
    return ok();
  }

  std::shared_ptr<http::BodySource> inner_;
  std::string key_, date_;
  Scope scope_;
  std::string previous_;
  bool trailer_;
  State state_ = State::Header;
  std::string line_;
  std::string expected_;
  std::uint64_t remaining_ = 0;
  digest::Digest chunk_{digest::Algorithm::SHA256};
  std::string trailers_;
  bool sawTrailerSignature_ = false;
  std::optional<Error> failure_;
};

}  // namespace

// Settles the form, scope, signed names, payload hash and time before looking up the key and
// computing signatures, so an expired request gets the time error even when its key is unknown.
// The result carries the signing key and the signature because ChunkSignedBody needs them as key
// and seed.
std::expected<Verified, S3Error> verifyRequest(const http::Request& r, const AuthKeys& keys) {
  const std::string auth = r.header("Authorization");
  const bool presigned = r.query.has("X-Amz-Algorithm") || r.query.has("X-Amz-Signature");
  if (auth.empty() && !presigned) return std::unexpected(accessDenied());
  if (!auth.empty() && presigned)
    return std::unexpected(s3Error(400, "InvalidArgument", "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter or the Authorization header should be specified"));

  std::expected<Claim, S3Error> claim;
  if (presigned) {
    claim = parseQueryForm(r);
  } else if (auth.starts_with(sigv4::kAlgorithm)) {
    claim = parseHeaderForm(r, auth);
  } else if (auth.starts_with("AWS ")) {
    return std::unexpected(s3Error(400, "InvalidRequest", "Signature Version 2 is not supported; sign requests with AWS4-HMAC-SHA256"));
  } else {
    return std::unexpected(headerMalformed("the authorization header is malformed; expected AWS4-HMAC-SHA256"));
  }
  if (!claim) return std::unexpected(claim.error());
  Claim& c = *claim;

  if (c.credential.scope.service != "s3") {
    std::string msg = "the credential scope names the service \"" + c.credential.scope.service + "\"; expected \"s3\"";
    return std::unexpected(c.query ? queryError(msg) : headerMalformed(msg));
  }
  bool hasHost = false;
  for (const auto& h : c.signedHeaders) {
    // Lower case is required, not applied: the names go into the canonical request as the client
    // listed them.
    if (h.empty() || text::asciiLower(h) != h) {
      std::string msg = "SignedHeaders must list lower-case header names separated by ';'";
      return std::unexpected(c.query ? queryError(msg) : headerMalformed(msg));
    }
    if (h == "host") hasHost = true;
  }
  // A signature that left the host out would hold for a request to another host as well.
  if (!hasHost) {
    std::string msg = "the host header must be signed";
    return std::unexpected(c.query ? queryError(msg) : headerMalformed(msg));
  }
  if (auto ph = checkPayloadHash(c.payloadHash); !ph) return std::unexpected(ph.error());
  const auto now = keys.now ? keys.now() : std::chrono::system_clock::now();
  if (auto t = checkTime(r, c, now); !t) return std::unexpected(t.error());

  // Without a lookup function no key is known, and the request ends with InvalidAccessKeyId.
  auto secret = keys.secretOf ? keys.secretOf(c.credential.accessKey) : std::nullopt;
  if (!secret) return std::unexpected(unknownKey());

  // For a presigned URL the signature is itself a query parameter and cannot be part of what it
  // signs, so it is left out of the canonical query; the other X-Amz parameters stay covered.
  sigv4::CanonicalInput in{.method = r.method,
                           .path = r.path,
                           .rawQuery = r.rawQuery,
                           .skipQuery = c.query ? "X-Amz-Signature" : "",
                           .headers = {},
                           .payloadHash = c.payloadHash};
  in.headers.reserve(c.signedHeaders.size());
  for (const auto& h : c.signedHeaders) in.headers.emplace_back(h, signedValue(r, h));
  auto canonical = sigv4::canonicalRequest(in);
  if (!canonical) return std::unexpected(s3Error(400, "InvalidArgument", "the query string holds a malformed escape"));
  std::string sts = sigv4::stringToSign(c.amzDate, c.credential.scope, *canonical);
  std::string key = sigv4::signingKey(*secret, c.credential.scope);
  std::string sig = sigv4::sign(key, sts);
  if (!sigv4::equalSignatures(sig, c.signature))
    return std::unexpected(signatureMismatch(c.credential.accessKey, sts, c.signature, *canonical));
  return Verified{.accessKey = std::move(c.credential.accessKey),
                  .payloadHash = std::move(c.payloadHash),
                  .amzDate = std::move(c.amzDate),
                  .scope = std::move(c.credential.scope),
                  .signingKey = std::move(key),
                  .signature = std::move(sig)};
}

// Must run after verifyRequest has succeeded and before the body is read. UNSIGNED-PAYLOAD and the
// unsigned trailer mode match neither branch, so their bodies stay as they are and nothing is
// checked here.
void guardBody(http::Request& r, const Verified& v) {
  if (!r.body()) return;
  if (isHex64(v.payloadHash)) {
    r.setBody(std::make_shared<SHA256CheckedBody>(r.body(), v.payloadHash));
  } else if (v.payloadHash == sigv4::kStreamingPayload || v.payloadHash == sigv4::kStreamingPayloadTrailer) {
    r.setBody(std::make_shared<ChunkSignedBody>(r.body(), v, v.payloadHash == sigv4::kStreamingPayloadTrailer));
  }
}

// Finds the check only while SHA256CheckedBody is the outermost body; once another source wraps it
// the cast gives null and the result is empty, as it is for the other payload modes, after a first
// read or on a second call. A caller that gets a hash must compare the body with it, because the
// wrapper no longer does.
std::optional<std::string> takeSignedPayloadCheck(http::Request& r) {
  auto* checked = dynamic_cast<SHA256CheckedBody*>(r.body().get());
  return checked ? checked->handOver() : std::nullopt;
}

// Recognizes the two errors the body wrappers raise while being read; for other errors the result
// is empty and the response is left to the caller.
std::optional<S3Error> authBodyError(const Error& e) {
  if (e.is(ErrChunkSignature))
    return s3Error(403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided: " + e.message());
  if (e.is(ErrContentSHA256))
    return s3err::XAmzContentSHA256Mismatch();
  return std::nullopt;
}

http::Handler S3Auth(AuthKeys keys, http::Handler next) {
  return [keys = std::move(keys), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Asked on each request, so the answer may change while the handler lives. When the function
    // is unset or returns false, the request goes on unverified and its body is not wrapped.
    if (!keys.required || !keys.required()) return next(w, r);
    auto v = verifyRequest(r, keys);
    if (!v) {
      // The code tells the client what to fix; the log keeps which key was tried
      // (an access key id is not a secret).
      logging::debug("s3 request refused", {{"code", v.error().code}, {"path", r.path}});
      return detail::writeError(w, r, v.error());
    }
    guardBody(r, *v);
    next(w, r);
  };
}

}  // namespace kivo::s3
