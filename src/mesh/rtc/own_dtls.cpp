/*
 * Runs DTLS handshakes and application records through OpenSSL without a socket. Fed datagrams go
 * into a memory BIO that OpenSSL reads from, and what it writes comes out through a custom BIO
 * into the session's send function. A session starts out handshaking, becomes connected once the
 * peer's certificate digest equals the expected string, and ends failed or closed; neither end
 * state is left again. All sessions share one lazily built context, while the certificate is
 * generated separately and given to each session at creation. After the handshake starts, the
 * caller has to keep feeding datagrams and serving the retransmission timer.
 */
#include "mesh/rtc/own_dtls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <vector>

namespace kivo::mesh::rtc::own {
namespace {

// Keeps every DTLS record and handshake flight in one ordinary UDP datagram.
constexpr long dtlsMtu = 1200;

// Reports the oldest queued error, then empties the thread's queue, because SSL_get_error consults
// that queue and a leftover entry could make a later, harmless result look fatal.
std::string opensslError(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    out += ": ";
    out += buf.data();
  }
  ERR_clear_error();
  return out;
}

// Bytes 0xAB 0x05 become "AB:05". The upper case and the colons matter, since the handshake
// compares this text exactly.
std::string hexFingerprint(const unsigned char* md, unsigned int len) {
  std::string out;
  out.reserve(len * 3);
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xf]);
  }
  return out;
}

std::string certFingerprint(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md.data(), &len) != 1) return {};
  return hexFingerprint(md.data(), len);
}

// The context every session is made from; the certificate comes with each session.
struct Context {
  SSL_CTX* ctx = nullptr;
  std::string error;
};

// Built on first use and kept for the whole process. A failed build is kept too: every later
// session creation then returns the same error.
const Context& context() {
  static const Context c = [] {
    Context out;
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) {
      out.error = opensslError("rtc: DTLS context");
      return out;
    }
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    // Self-signed certificates are the rule: the chain is not judged here; the peer's
    // certificate is held against the remote description's fingerprint after the
    // handshake. A peer without a certificate fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    out.ctx = ctx;
    return out;
  }();
  return c;
}

// A BIO that hands each written datagram to the session's send function.
BIO_METHOD* datagramOutMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivo-dtls-out");
    BIO_meth_set_create(bm, [](BIO* b) {
      // OpenSSL refuses writes to a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write(bm, &DtlsSession::bioWrite);
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        // Flush has to report success, or the handshake would take the flight as unsent and keep
        // asking to write.
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
          return dtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
          return 0;
        default:
          return 0;
      }
    });
    return bm;
  }();
  return m;
}

}  // namespace

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  c->cert_ = X509_new();
  if (!c->key_ || !c->cert_) return fail(opensslError("rtc: making the DTLS key"));
  X509* cert = c->cert_;
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), serial.size());
  // With the top bit clear the serial fits 8 bytes in DER; a first byte of 0x80 or more would need
  // an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  // Valid from a day ago, so a peer whose clock runs some hours behind does not see a certificate
  // from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kivo"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, c->key_);
  if (X509_sign(cert, c->key_, EVP_sha256()) == 0) return fail(opensslError("rtc: signing the DTLS certificate"));
  // The digest covers the signature as well, so it can only be taken after signing.
  c->fingerprint_ = certFingerprint(cert);
  return std::shared_ptr<const Certificate>(std::move(c));
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

DtlsSession::DtlsSession(bool client, std::string expectedFingerprint, SendDatagram send)
    : client_(client), expected_(std::move(expectedFingerprint)), send_(std::move(send)) {}

Result<std::unique_ptr<DtlsSession>> DtlsSession::create(const Certificate& cert, bool client,
                                                         std::string expectedFingerprint, SendDatagram send) {
  const auto& c = context();
  if (!c.ctx) return fail(c.error);
  // Owned from here on, so each early return below also releases the SSL object.
  std::unique_ptr<DtlsSession> s(new DtlsSession(client, std::move(expectedFingerprint), std::move(send)));
  s->ssl_ = SSL_new(c.ctx);
  if (!s->ssl_) return fail(opensslError("rtc: DTLS session"));
  if (SSL_use_certificate(s->ssl_, cert.cert_) != 1 || SSL_use_PrivateKey(s->ssl_, cert.key_) != 1)
    return fail(opensslError("rtc: DTLS certificate"));
  s->in_ = BIO_new(BIO_s_mem());
  // An empty input must read as "try again" (-1) and not as end of file; advanceLocked and receive
  // rely on that to see WANT_READ when they run out of data.
  BIO_set_mem_eof_return(s->in_, -1);
  BIO* out = BIO_new(datagramOutMethod());
  // The BIO keeps a plain pointer to the session. It stays valid because the session lives on the
  // heap, cannot be copied, and frees the BIO along with ssl_.
  BIO_set_data(out, s.get());
  // Ownership of both BIOs passes to ssl_, so in_ must never be freed on its own.
  SSL_set_bio(s->ssl_, s->in_, out);
  SSL_set_mtu(s->ssl_, dtlsMtu);
  DTLS_set_link_mtu(s->ssl_, dtlsMtu);
  if (client) SSL_set_connect_state(s->ssl_);
  else SSL_set_accept_state(s->ssl_);
  return s;
}

DtlsSession::~DtlsSession() {
  std::lock_guard lk(mu_);
  if (ssl_) SSL_free(ssl_);
}

// Runs inside OpenSSL calls made with mu_ held, so it reads silent_ without locking and must not
// lock. It reports the full length even when nothing is sent, so OpenSSL carries on as if the
// datagram had left.
int DtlsSession::bioWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsSession*>(BIO_get_data(bio));
  if (self && !self->silent_ && len > 0) {
    self->send_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
  }
  return len;
}

void DtlsSession::start() {
  std::lock_guard lk(mu_);
  if (started_ || state_ != State::Handshaking) return;
  started_ = true;
  advanceLocked();
}

// Needs mu_ held. The first outcome wins: a later error does not replace the reason or reopen a
// closed session.
void DtlsSession::failLocked(std::string why) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  failure_ = std::move(why);
}

// Needs mu_ held. Takes the handshake as far as the buffered input allows; wanting more input is
// not an error and leaves the state at Handshaking.
DtlsSession::State DtlsSession::advanceLocked() {
  if (state_ != State::Handshaking) return state_;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (!peer) {
      failLocked("rtc: DTLS peer presented no certificate");
      return state_;
    }
    const std::string got = certFingerprint(peer);
    X509_free(peer);
    if (got != expected_) {
      failLocked("rtc: DTLS peer certificate " + got + " does not match the fingerprint " + expected_ +
                 " of its description");
      // Tell the peer, so it does not wait for its timeout.
      SSL_shutdown(ssl_);
      // Set only after the shutdown call, because bioWrite would otherwise swallow the alert.
      silent_ = true;
      return state_;
    }
    state_ = State::Connected;
    return state_;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return state_;
  failLocked(opensslError("rtc: DTLS handshake failed"));
  return state_;
}

DtlsSession::State DtlsSession::receive(std::span<const std::uint8_t> datagram,
                                        const std::function<void(std::span<const std::uint8_t>)>& onRecord) {
  // Records leave the lock one at a time: onRecord feeds SCTP, which may send (and so
  // write through this session) from inside.
  thread_local std::vector<std::uint8_t> buf(65536 + 1024);
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Failed || state_ == State::Closed) return state_;
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (!started_) started_ = true;  // a server starts with the client's hello
    if (state_ == State::Handshaking) {
      advanceLocked();
      // When this datagram completes the handshake, control falls through to the loop, which
      // delivers any application records already buffered behind it.
      if (state_ != State::Connected) {
        // Leftovers of a failed or unfinished handshake are not application data.
        if (state_ != State::Handshaking) (void)BIO_reset(in_);
        return state_;
      }
    }
  }
  for (;;) {
    int n = 0;
    {
      std::lock_guard lk(mu_);
      // Checked again on each turn, since onRecord or another thread may have shut the session
      // down while the lock was free.
      if (state_ != State::Connected) return state_;
      n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) {
          state_ = State::Closed;
          failure_ = "rtc: the peer closed DTLS";
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          // A record that fails authentication is dropped by DTLS itself; what ends
          // up here is fatal.
          failLocked(opensslError("rtc: DTLS read failed"));
        }
        return state_;
      }
    }
    onRecord(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
}

Status DtlsSession::write(std::span<const std::uint8_t> data) {
  std::lock_guard lk(mu_);
  if (state_ != State::Connected || silent_) return fail("rtc: DTLS not connected");
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) return fail(opensslError("rtc: DTLS write failed"));
  return {};
}

// A remaining 1 s and 250000 µs gives 1250 ms. Fractions of a millisecond are cut off, so a caller
// may wake slightly early; handleTimeout then does nothing and the timer can be asked again.
std::optional<std::chrono::milliseconds> DtlsSession::nextTimeout() {
  std::lock_guard lk(mu_);
  if (state_ != State::Handshaking || !started_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

DtlsSession::State DtlsSession::handleTimeout() {
  std::lock_guard lk(mu_);
  if (state_ != State::Handshaking) return state_;
  // Zero means no timer had expired and a positive result that the flight was sent again; only a
  // negative one ends the session.
  if (DTLSv1_handle_timeout(ssl_) < 0) failLocked(opensslError("rtc: DTLS handshake timed out"));
  return state_;
}

// The close alert goes out only from Connected, and before silent_ blocks the output. A
// handshaking session closes without one, a failed one stays Failed, and a repeated call changes
// nothing.
void DtlsSession::shutdown() {
  std::lock_guard lk(mu_);
  if (state_ == State::Connected && !silent_) SSL_shutdown(ssl_);
  silent_ = true;
  if (state_ == State::Handshaking || state_ == State::Connected) state_ = State::Closed;
}

DtlsSession::State DtlsSession::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Also holds a text when the peer closed the session, but stays empty after a local shutdown of a
// healthy one.
std::string DtlsSession::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

}  // namespace kivo::mesh::rtc::own
