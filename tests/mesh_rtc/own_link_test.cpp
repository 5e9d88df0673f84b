// The SCTP packet size the own backend picks for a candidate pair: the link's room for
// a pair on one link (here: this machine's loopback), 1200 bytes for anything else.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "mesh/rtc/own_link.hpp"
#include "mesh/rtc/own_sdp.hpp"

namespace {

using namespace kivo::mesh::rtc::own;

sockaddr_storage v4(const char* ip) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  return s;
}

const sockaddr& sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr&>(s); }

TEST(OwnLink, PacketSizeFollowsTheLink) {
  struct Case {
    std::optional<int> link;
    int family;
    std::uint32_t want;
  };
  for (const auto& c : {Case{std::nullopt, AF_INET, kSafeSctpMtu}, Case{1500, AF_INET, 1403}, Case{1500, AF_INET6, 1383},
                        Case{9000, AF_INET, 8903}, Case{65536, AF_INET, kMaxSctpMtu}, Case{576, AF_INET, kSafeSctpMtu}}) {
    EXPECT_EQ(sctpMtuFor(c.link, c.family), c.want) << c.link.value_or(0) << " family " << c.family;
  }
}

TEST(OwnLink, OnlyAPairOnOneLinkGetsTheLinksMtu) {
  int lo = 0;
  std::ifstream("/sys/class/net/lo/mtu") >> lo;
  ASSERT_GT(lo, 0);
  EXPECT_EQ(onLinkMtu(sa(v4("127.0.0.1")), sa(v4("127.0.0.1"))), lo);
  EXPECT_EQ(onLinkMtu(sa(v4("127.0.0.1")), sa(v4("127.0.0.2"))), lo);
  // A loopback address talking to another machine, an address that is not this
  // machine's, other families: nothing is known of the path.
  EXPECT_EQ(onLinkMtu(sa(v4("127.0.0.1")), sa(v4("192.0.2.1"))), std::nullopt);
  EXPECT_EQ(onLinkMtu(sa(v4("192.0.2.7")), sa(v4("192.0.2.1"))), std::nullopt);
  sockaddr_storage six{};
  six.ss_family = AF_INET6;
  EXPECT_EQ(onLinkMtu(sa(v4("127.0.0.1")), sa(six)), std::nullopt);
}

// A LAN address of this machine (computed only: nothing is sent): a peer in its subnet
// gets at most an Ethernet frame's MTU, one outside it nothing.
TEST(OwnLink, ALanPairGetsAtMostAnEthernetFrame) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::optional<sockaddr_in> mine;
  std::uint32_t mask = 0;
  for (const ifaddrs* i = list; i && !mine; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    const auto& a = reinterpret_cast<const sockaddr_in&>(*i->ifa_addr);
    mask = ntohl(reinterpret_cast<const sockaddr_in&>(*i->ifa_netmask).sin_addr.s_addr);
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127 && mask != 0 && mask != 0xffffffffu) mine = a;
  }
  freeifaddrs(list);
  if (!mine) GTEST_SKIP() << "no IPv4 LAN address on this machine";
  sockaddr_storage local{}, neighbour{}, stranger{};
  std::memcpy(&local, &*mine, sizeof(*mine));
  const std::uint32_t host = ntohl(mine->sin_addr.s_addr);
  auto at = [](sockaddr_storage& s, std::uint32_t hostOrder) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrder);
  };
  at(neighbour, (host & mask) | ((host + 1) & ~mask));
  at(stranger, (host & mask) ^ ~mask ^ 0x80000000u);  // another network entirely
  auto got = onLinkMtu(sa(local), sa(neighbour));
  ASSERT_TRUE(got.has_value());
  EXPECT_LE(*got, kEthernetMtu);
  EXPECT_EQ(onLinkMtu(sa(local), sa(stranger)), std::nullopt);
}

// Only a peer that says how large a packet it takes gets more than 1200 bytes: other
// WebRTC stacks write no such line and refuse larger packets.
TEST(OwnLink, ThePeersPacketSizeTravelsInTheDescription) {
  SessionParams p;
  p.iceUfrag = "ufrag1";
  p.icePwd = "0123456789abcdefghijkl";
  p.fingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  p.setup = "actpass";
  auto plain = parseSdp(writeSdp(p, 1));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->maxPacketSize, 0u);
  p.maxPacketSize = kMaxSctpMtu;
  const std::string sdp = writeSdp(p, 1);
  EXPECT_NE(sdp.find("a=x-kivo-max-packet:12288\r\n"), std::string::npos);
  auto ours = parseSdp(sdp);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ(ours->maxPacketSize, kMaxSctpMtu);
}

}  // namespace
