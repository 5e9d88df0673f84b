/*
 * Derives a pair's secret, computes and checks keyed proofs, and splits the secret so that the two
 * ends get matching halves.
 */
#include "mesh/pairsecret.hpp"

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "signaling/token.hpp"

namespace kivo::mesh {

std::string DerivePairingSecret(std::string_view storageSecret, std::string_view localNodeID,
                                std::string_view remoteNodeID) {
  auto secret = text::trimSpace(storageSecret);
  auto low = text::trimSpace(localNodeID);
  auto high = text::trimSpace(remoteNodeID);
  // Sorting the ids gives both ends one message, since each passes the two the other way round.
  if (high < low) std::swap(low, high);
  std::string msg(derivationLabel);
  msg.append(low).push_back('\0');
  msg.append(high);
  auto mac = signaling::hmacSHA256(secret, msg);
  // 16 bytes of the MAC become 32 hex characters, the length Handshake::make demands.
  return bytes::hexLower(std::string_view(mac).substr(0, 16));
}

std::string scopedAuth(std::string_view secret, std::string_view scope, std::string_view data) {
  std::string msg(scope);
  msg.append(data);
  return bytes::hexLower(signaling::hmacSHA256(secret, msg));
}

bool verifyScoped(std::string_view secret, std::string_view scope, std::string_view data, std::string_view auth) {
  if (secret.empty() || data.empty() || auth.empty()) return false;
  return signaling::constantTimeEqual(text::asciiLower(auth), scopedAuth(secret, scope, data));
}

std::pair<std::string, std::string> secretHalves(std::string_view localID, std::string_view remoteID,
                                                 std::string_view secret) {
  std::string first(secret.substr(0, 16)), last(secret.substr(16, 16));
  // With ids "b" and "a", "b" gets {first, last} and "a" gets {last, first}, so each end's myHalf
  // is the other's peerExpected.
  if (localID > remoteID) return {first, last};
  return {last, first};
}

}  // namespace kivo::mesh
