// The pairing secret of two nodes and the keyed proofs of the pairing handshake.
//
// The pairing secret is 32 lowercase hex characters, the same for both nodes of a pair
// and different for every pair of a storage group; both derive it from the storage
// secret. Its 32 ASCII characters (not hex-decoded) key the integrity code of every
// replication frame between the two.
//
// Proofs are HMAC-SHA-256 keyed with a secret's text bytes over a fixed scope label and
// the data to prove, written as 64 lowercase hex characters. The three labels keep the
// uses of the storage secret apart; they are the same on every node.
//
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivo::mesh {

// 15 bytes: the scope of the "sv" (storage verify) proof.
inline constexpr std::string_view storageScopeLabel{"kivo-storage-v1", 15};
// 10 bytes: the scope of the "ph" (pair half) proof.
inline constexpr std::string_view halfScopeLabel{"kivo-ph-v1", 10};
// 13 bytes: 12 ASCII characters and a zero byte, the first input of the derivation.
inline constexpr std::string_view derivationLabel{"kivo-pair-v1\0", 13};

// Symmetric in the two node ids; surrounding white space of every argument is ignored.
std::string DerivePairingSecret(std::string_view storageSecret, std::string_view localNodeID,
                                std::string_view remoteNodeID);

// HMAC-SHA-256(secret, scope || data) as 64 lowercase hex characters.
std::string scopedAuth(std::string_view secret, std::string_view scope, std::string_view data);

// Whether auth (any case) is scopedAuth(secret, scope, data), compared in constant time.
// Empty secret, data or auth never verify.
bool verifyScoped(std::string_view secret, std::string_view scope, std::string_view data, std::string_view auth);

// (myHalf, peerExpected): the node whose id is greater (byte-wise) reveals characters
// 1-16 of the secret, the other characters 17-32. secret must be at least 32 long.
std::pair<std::string, std::string> secretHalves(std::string_view localID, std::string_view remoteID,
                                                 std::string_view secret);

}  // namespace kivo::mesh
