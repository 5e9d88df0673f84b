#include "mesh/rtc/own_link.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

namespace kivo::mesh::rtc::own {
namespace {

// The address bytes of an IPv4 or IPv6 socket address; empty for other families.
std::span<const std::uint8_t> addressBytes(const sockaddr& a) {
  if (a.sa_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr), 4};
  if (a.sa_family == AF_INET6)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr), 16};
  return {};
}

bool isLoopback(const sockaddr& a) {
  auto b = addressBytes(a);
  if (a.sa_family == AF_INET) return b[0] == 127;
  if (a.sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  return false;
}

// a and b agree on every bit the mask sets.
bool sameMasked(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> mask) {
  if (a.empty() || a.size() != b.size() || a.size() != mask.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  return true;
}

std::optional<int> interfaceMtu(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  const int r = ::ioctl(fd, SIOCGIFMTU, &req);
  ::close(fd);
  if (r != 0 || req.ifr_mtu <= 0) return std::nullopt;
  return req.ifr_mtu;
}

}  // namespace

std::optional<int> onLinkMtu(const sockaddr& local, const sockaddr& remote) {
  if (local.sa_family != remote.sa_family || addressBytes(local).empty()) return std::nullopt;
  if (isLoopback(remote) != isLoopback(local)) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != local.sa_family) continue;
    const auto mine = addressBytes(*i->ifa_addr);
    if (!std::ranges::equal(mine, addressBytes(local))) continue;
    // Loopback traffic never leaves the machine, whatever the netmask says.
    if (isLoopback(local)) return interfaceMtu(i->ifa_name);
    if (!sameMasked(mine, addressBytes(remote), addressBytes(*i->ifa_netmask))) return std::nullopt;
    // Only our side of the link is known: a peer on the same subnet may have a smaller
    // MTU than ours (one machine set for jumbo frames, the other not) and would drop
    // larger frames. Every Ethernet and Wi-Fi device takes 1500.
    auto mtu = interfaceMtu(i->ifa_name);
    return mtu ? std::optional<int>(std::min(*mtu, kEthernetMtu)) : std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t sctpMtuFor(std::optional<int> linkMtu, int family) {
  if (!linkMtu) return kSafeSctpMtu;
  // IP header, UDP header, then the DTLS record's header (13), explicit nonce (8) and
  // tag (16) of AES-GCM, the largest of the suites offered; a little slack for IP
  // options and extension headers.
  const int overhead = (family == AF_INET6 ? 40 : 20) + 8 + 13 + 8 + 16 + 32;
  const int room = *linkMtu - overhead;
  return static_cast<std::uint32_t>(std::clamp<long>(room, kSafeSctpMtu, kMaxSctpMtu));
}

}  // namespace kivo::mesh::rtc::own
