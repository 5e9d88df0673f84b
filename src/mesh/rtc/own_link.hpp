// own_link: how large the SCTP packets of a session may be on the link ICE selected.
//
// Every datagram costs the same few microseconds at each end (a system call, a pass
// through the network stack, one DTLS record, SCTP's bookkeeping), whatever its size:
// with WebRTC's usual 1200 bytes, that per-datagram cost, not the link, limits a
// transfer. A pair of host addresses on the same link (the same subnet of one of this
// machine's interfaces, or this machine itself) has a known path MTU: the interface's
// (on a LAN at most 1500, which every device there takes). Packets then fill it, up to
// well inside the largest DTLS record. Any other pair (through a NAT, a router, a
// relay) keeps 1200 bytes, which passes every path a browser's does.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace kivo::mesh::rtc::own {

// The packet size every path takes, and the largest we use: well inside a DTLS record
// (16384 bytes of plaintext), as usrsctp's packets can run a little past the size it is
// given and a packet DTLS refuses is lost for good (at 16384 the association died).
// Beyond ~8 KiB the per-datagram cost no longer dominates.
inline constexpr std::uint32_t kSafeSctpMtu = 1200;
inline constexpr std::uint32_t kMaxSctpMtu = 12288;
// The frame every device on a LAN takes, whatever its own interface allows.
inline constexpr int kEthernetMtu = 1500;

// The MTU of the interface that holds `local` when `remote` is on that interface's link
// (inside its subnet, or a loopback address with a loopback `local`), at most
// kEthernetMtu off loopback; nullopt otherwise or when the interfaces cannot be read.
std::optional<int> onLinkMtu(const sockaddr& local, const sockaddr& remote);

// The SCTP packet size for a link of that MTU and address family: the link's room
// after the IP, UDP and DTLS headers, within [kSafeSctpMtu, kMaxSctpMtu]; no link:
// kSafeSctpMtu.
std::uint32_t sctpMtuFor(std::optional<int> linkMtu, int family);

}  // namespace kivo::mesh::rtc::own
