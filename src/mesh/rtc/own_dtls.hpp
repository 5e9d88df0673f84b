// own_dtls: DTLS 1.2 over OpenSSL 3 for the own backend, datagrams in and out through
// memory: incoming datagrams are fed in, outgoing ones leave through a function (the ICE
// agent's send), one call per datagram.
//
// Each peer connection has its own ECDSA P-256 self-signed certificate; its SHA-256
// fingerprint goes into its local description. The peer's certificate is accepted
// only when its SHA-256 fingerprint equals the one of the remote description.
//
// Thread-safety: all methods may be called from any thread; one mutex serialises the
// OpenSSL session. sendDatagram runs with that mutex held, so it must not call back
// into the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kivo::mesh::rtc::own {

// A fresh key and self-signed certificate.
class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  // SHA-256, "AB:CD:...".
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  friend class DtlsSession;
  Certificate() = default;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string fingerprint_;
};

class DtlsSession {
 public:
  using SendDatagram = std::function<void(std::span<const std::uint8_t>)>;
  enum class State { Handshaking, Connected, Failed, Closed };

  // client: this end sends the ClientHello (a=setup:active).
  static Result<std::unique_ptr<DtlsSession>> create(const Certificate& cert, bool client,
                                                     std::string expectedFingerprint, SendDatagram send);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Starts the handshake (a client sends its hello; a server waits for one).
  void start();
  // Feeds one datagram; decrypted application records go to onRecord, one call each,
  // without the mutex held. Returns the state after it.
  State receive(std::span<const std::uint8_t> datagram, const std::function<void(std::span<const std::uint8_t>)>& onRecord);
  // Encrypts one record and sends it. Fails when the session is not connected.
  Status write(std::span<const std::uint8_t> data);
  // How long until handleTimeout must run (retransmission), if a timer is due.
  std::optional<std::chrono::milliseconds> nextTimeout();
  State handleTimeout();
  // Sends close_notify; nothing is sent after it.
  void shutdown();

  State state() const;
  // Why the session failed (empty otherwise).
  std::string failure() const;

  // The outgoing BIO's write: one datagram.
  static int bioWrite(BIO* bio, const char* data, int len);

 private:
  DtlsSession(bool client, std::string expectedFingerprint, SendDatagram send);
  State advanceLocked();
  void failLocked(std::string why);

  const bool client_;
  const std::string expected_;
  const SendDatagram send_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;   // guarded by mu_
  BIO* in_ = nullptr;    // owned by ssl_
  State state_ = State::Handshaking;  // guarded by mu_
  std::string failure_;               // guarded by mu_
  bool started_ = false;              // guarded by mu_
  bool silent_ = false;               // guarded by mu_: nothing leaves after shutdown
};

}  // namespace kivo::mesh::rtc::own
