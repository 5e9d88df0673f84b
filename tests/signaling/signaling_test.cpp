/*
 * Checks the signaling client's parts without a server: URL parsing and rewriting, token reading
 * and HS256 signing, envelope JSON, reconnect delays and the Hub's routing. The plain tests call
 * free functions and compare exact strings, so a change of wire format or error text shows up
 * here. DispatchTest builds a new Hub for each test and passes envelopes straight to dispatch,
 * whose handlers have run by the time it returns. No Hub here is started, which is why Send
 * reports no connection and WaitConnected can end only through its token.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "signaling/envelope.hpp"
#include "signaling/hub.hpp"
#include "signaling/token.hpp"
#include "signaling/url.hpp"

namespace kivo::signaling {
namespace {

using namespace std::chrono_literals;

TEST(ParseUpstream, RejectsTextWithoutSchemeOrHost) {
  for (const char* s : {"", "   ", "localhost:8080", "127.0.0.1:8080", "/just/a/path", "http://", "http:///x", "ws//host"}) {
    EXPECT_FALSE(ParseUpstream(s)) << s;
  }
}

TEST(URLHandling, WSURLFromConfiguredURL) {
  struct Case {
    const char* configured;
    const char* token;
    const char* parsed;  // after ParseUpstream
    const char* ws;      // after WSURLWithToken
  };
  const Case cases[] = {
      {"http://LocalHost:8080", "t", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws?token=t"},
      {"  https://signal.example.com:8443/base/  ", "a.b.c", "https://signal.example.com:8443/base",
       "wss://signal.example.com:8443/base/ws?token=a.b.c"},
      {"http://[::1]:9000//", "t", "http://[::1]:9000/", "ws://[::1]:9000/ws?token=t"},
      {"http://localhost", "t", "http://127.0.0.1", "ws://127.0.0.1/ws?token=t"},
      {"http://host/x?old=1&token=zzz", "a b+c/=&", "http://host/x?old=1&token=zzz",
       "ws://host/x/ws?token=a+b%2Bc%2F%3D%26"},
      {"ws://Host.Example:80/", "t", "ws://Host.Example:80", "ws://Host.Example:80/ws?token=t"},
      {"wss://h", "t", "wss://h", "wss://h/ws?token=t"},
      {"ftp://h/p", "t", "ftp://h/p", "ftp://h/p/ws?token=t"},
      {"http://user:pw@h:1/#frag", "t", "http://user:pw@h:1#frag", "ws://user:pw@h:1/ws?token=t#frag"},
      {"http://[::1]/", "t", "http://[::1]", "ws://[::1]/ws?token=t"},
      {"\xC2\xA0\u3000wss://h/\xE2\x80\xA8\n", "t", "wss://h", "wss://h/ws?token=t"},  // Unicode white space
  };
  for (const auto& c : cases) {
    auto u = ParseUpstream(c.configured);
    // Stops the test on failure, as u is dereferenced right after.
    ASSERT_TRUE(u) << c.configured << ": " << u.error().message();
    EXPECT_EQ(u->buffer(), c.parsed) << c.configured;
    EXPECT_EQ(WSURLWithToken(*u, c.token), c.ws) << c.configured;
  }
}

TEST(URLHandling, DialHostAndRedaction) {
  EXPECT_EQ(normalizeDialHost(" LOCALHOST "), "127.0.0.1");
  EXPECT_EQ(normalizeDialHost("\xC2\xA0localhost\xE2\x80\x80"), "127.0.0.1");
  // Only localhost is rewritten; another name keeps its letter case.
  EXPECT_EQ(normalizeDialHost("MyHost"), "MyHost");
  EXPECT_EQ(normalizeDialHost("::1"), "::1");

  auto u = ParseUpstream("https://user:secret@h:1/p");
  ASSERT_TRUE(u);
  // The mask has five characters for a six-letter password, so it does not give away the length.
  EXPECT_EQ(redactedURL(*u), "https://user:xxxxx@h:1/p");

  auto t = parseWSURL("wss://[::1]:8443/base/ws?token=a+b");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tls);
  // The host to dial loses the IPv6 brackets, while the Host header keeps them together with the
  // port.
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "8443");
  EXPECT_EQ(t->hostHeader, "[::1]:8443");
  EXPECT_EQ(t->target, "/base/ws?token=a+b");
  auto d = parseWSURL("ws://localhost/ws");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "127.0.0.1");
  // No port in the URL, so the default for ws is filled in.
  EXPECT_EQ(d->port, "80");
  // Stricter than ParseUpstream, which lets ftp through in the table above.
  EXPECT_FALSE(parseWSURL("ftp://h/ws"));
}

TEST(Token, ClaimsFromPayload) {
  // The signature part is not even valid base64url, so a successful parse shows that the claim
  // reader does not check signatures.
  auto tok = [](std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64urlEncode(payload) + ".garbage!"; };
  auto c = parseTokenClaims(tok(R"({"node_id":"n1","signaling_url":" http://h:1 ","device_name":"Pc","device_type":2.9,"x":1})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->nodeID, "n1");
  // Claims are handed on as they stand, outer spaces included.
  EXPECT_EQ(c->signalingURL, " http://h:1 ");
  EXPECT_EQ(c->deviceName, "Pc");
  // Fractions are cut toward zero: 2.9 gives 2 and, further down, -2.9 gives -2 rather than -3.
  EXPECT_EQ(c->deviceType, 2);

  // A claim of the wrong type reads as empty or 0 and does not fail the whole token.
  c = parseTokenClaims(tok(R"({"node_id":5,"device_type":"2","device_name":null})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, "");
  EXPECT_EQ(c->deviceType, 0);
  c = parseTokenClaims(tok(R"({"device_type":-2.9})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deviceType, -2);
  // A null payload counts as one without claims, whereas the array at the end of this test is
  // refused.
  c = parseTokenClaims(tok("null"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, "");

  EXPECT_EQ(parseTokenClaims("a.b").error().message(), "not a valid JWT");
  EXPECT_EQ(parseTokenClaims("a.b.c.d").error().message(), "not a valid JWT");
  // Padding is refused; the same payload unpadded is fine.
  std::string padded = base64urlEncode(R"({"node_id":"nn"})");
  // Makes sure there is padding to add: the 16-byte payload encodes to 22 characters, so the loop
  // appends two.
  ASSERT_NE(padded.size() % 4, 0u);
  while (padded.size() % 4) padded += '=';
  auto bad = parseTokenClaims("h." + padded + ".s");
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix; the byte offset after it is left open.
  EXPECT_EQ(bad.error().message().rfind("base64 decode: illegal base64 data at input byte ", 0), 0u) << bad.error().message();
  auto notJSON = parseTokenClaims("h." + base64urlEncode("{nope") + ".s");
  ASSERT_FALSE(notJSON);
  EXPECT_EQ(notJSON.error().message().rfind("json decode: ", 0), 0u);
  EXPECT_FALSE(parseTokenClaims("h." + base64urlEncode("[1]") + ".s"));
}

TEST(Token, Base64urlRoundTripAndStrictness) {
  // Lengths 0 to 6 cover each remainder modulo 3. The last string needs its explicit length
  // because it contains a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    auto d = base64urlDecode(base64urlEncode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  // The 16 bits split into 62, 63 and 60, which gives both characters peculiar to the URL alphabet
  // and then '8'.
  EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
  // Refused in turn: a character of the standard alphabet, padding, and a lone character, which
  // carries 6 bits and cannot make a byte.
  EXPECT_FALSE(base64urlDecode("ab+c"));
  EXPECT_FALSE(base64urlDecode("abc="));
  EXPECT_FALSE(base64urlDecode("a"));
}

TEST(Token, HS256SignAndVerify) {
  boost::json::object claims{{"node_id", "n1"}, {"group", "g"}};
  std::string secret = "0123456789abcdef0123456789abcdef";
  std::string t = mintHS256(claims, secret);
  auto v = verifyHS256(t, secret);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->at("node_id").as_string(), "n1");
  // The node's claim reader accepts the server's tokens.
  auto c = parseTokenClaims(t);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, "n1");

  // Both secrets are 32 bytes long, so the key's content decides and not its size.
  EXPECT_FALSE(verifyHS256(t, "another secret of the same size!"));
  // Payload changed under the same signature.
  auto dot1 = t.find('.'), dot2 = t.rfind('.');
  // Keeps the header with its dot and the original signature with its dot; only the middle part is
  // swapped.
  std::string forged = t.substr(0, dot1 + 1) + base64urlEncode(R"({"node_id":"n2","group":"g"})") + t.substr(dot2);
  EXPECT_FALSE(verifyHS256(forged, secret));
  // "alg":"none" with an empty signature is never accepted.
  std::string none = base64urlEncode(R"({"alg":"none"})") + "." + base64urlEncode(R"({"node_id":"n1"})") + ".";
  EXPECT_FALSE(verifyHS256(none, secret));
  boost::json::object expired{{"node_id", "n1"}, {"exp", 1000}};
  // The signature is right here, so the refusal comes from the exp time, long past.
  EXPECT_FALSE(verifyHS256(mintHS256(expired, secret), secret));
  // Cutting at the second dot leaves two parts and no signature.
  EXPECT_FALSE(verifyHS256(t.substr(0, dot2), secret));
}

TEST(Envelope, EncodeOrderAndOmission) {
  Envelope a;
  a.type = "peer.announce";
  a.fromNodeID = "n1";
  a.deviceName = "Pc";
  a.deviceType = 3;
  // Compared as text, so member order counts. The unset to_node_id, sdp and ice are left out
  // altogether.
  EXPECT_EQ(encodeEnvelope(a), R"({"type":"peer.announce","from_node_id":"n1","device_name":"Pc","device_type":3})");
  Envelope i;
  i.type = "ice";
  i.fromNodeID = "a";
  i.toNodeID = "b";
  i.ice = IceCandidate{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", std::nullopt, std::nullopt};
  // Inside ice the rule differs: unset optional members are written as null.
  EXPECT_EQ(encodeEnvelope(i),
            R"({"type":"ice","from_node_id":"a","to_node_id":"b","ice":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":null,"usernameFragment":null}})");
  auto back = decodeEnvelope(encodeEnvelope(i));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, i);
  EXPECT_EQ(encodeEnvelope(Envelope{.type = "offer"}), R"({"type":"offer"})");
}

TEST(Envelope, DecodeRejectsWrongTypes) {
  // Unknown members are ignored, and a null sdp on the next line is accepted.
  EXPECT_TRUE(decodeEnvelope(R"({"type":"offer","sdp":"v=0","extra":[1]})"));
  EXPECT_TRUE(decodeEnvelope(R"({"type":"offer","sdp":null})"));
  // Unlike the token claims, a wrong type fails the whole envelope: device_type 1.5 is refused,
  // not cut to 1. 70000 does not fit in 16 bits, and text after the closing brace is an error.
  for (const char* bad : {"", "not json", "[]", "null", R"({"type":5})", R"({"type":"x","device_type":1.5})",
                          R"({"type":"x","device_type":"1"})", R"({"type":"ice","ice":"c"})",
                          R"({"type":"ice","ice":{"candidate":"c","sdpMLineIndex":70000}})",
                          R"({"type":"ice","ice":{"candidate":"c","sdpMid":1}})", R"({"type":"offer"} trailing)"}) {
    EXPECT_FALSE(decodeEnvelope(bad)) << bad;
  }
}

TEST(Hub, ReconnectDelayGrowsToSixteenSeconds) {
  std::vector<long> waits;
  std::chrono::milliseconds d = 1s;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(static_cast<long>(d.count() / 1000));
    // 8 s is still below the 15 s limit, so it doubles to 16 s; from there the delay stays put
    // instead of being cut back to 15.
    d = nextReconnectDelay(d, 15s);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 16, 16}));
}

// Dispatch rules, exercised without a connection.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = ParseUpstream("http://127.0.0.1:1");
    ASSERT_TRUE(base);
    hub = Hub::Create(*base, "tok", "  me  ", "My PC", 2);
    // The padded node id shows that Create trims it: the tests address this hub as "me".
    hub->SetPeerAnnounceHandler([this](const std::string& id, const std::string& name, std::int64_t type) {
      announces.push_back(id + "|" + name + "|" + std::to_string(type));
    });
  }
  std::shared_ptr<Hub> hub;
  std::vector<std::string> announces;
};

TEST_F(DispatchTest, Announces) {
  hub->dispatch({.type = "peer.announce", .fromNodeID = " peer ", .deviceName = "Phone", .deviceType = 1});
  hub->dispatch({.type = "peer.announce", .fromNodeID = "me"});
  hub->dispatch({.type = "peer.announce", .fromNodeID = " \t "});
  hub->dispatch({.type = "peer.announce", .fromNodeID = "other", .toNodeID = "someone-else"});
  // The sender id is trimmed, and announces from the hub itself or from a blank id are dropped.
  // One addressed to another node is still reported, with an empty name and type 0.
  EXPECT_EQ(announces, (std::vector<std::string>{"peer|Phone|1", "other||0"}));
}

TEST_F(DispatchTest, RoutedEnvelopes) {
  std::vector<std::string> gotA, gotB;
  // The key is trimmed as well, so this binding serves sender "a".
  auto unbindA = hub->Bind(" a ", [&](const Envelope& e) { gotA.push_back(e.type + ":" + e.sdp + ":" + e.fromNodeID); });
  hub->dispatch({.type = "offer", .fromNodeID = "a", .toNodeID = "me", .sdp = "1"});
  hub->dispatch({.type = "offer", .fromNodeID = " a ", .toNodeID = " me ", .sdp = "2"});  // fields handed on untrimmed
  hub->dispatch({.type = "answer", .fromNodeID = "a", .sdp = "3"});                       // no addressee: delivered
  hub->dispatch({.type = "offer", .fromNodeID = "a", .toNodeID = "someone-else", .sdp = "4"});
  hub->dispatch({.type = "offer", .fromNodeID = "", .toNodeID = "me", .sdp = "5"});
  hub->dispatch({.type = "offer", .fromNodeID = "b", .toNodeID = "me", .sdp = "6"});       // no route
  hub->dispatch({.type = "whatever", .fromNodeID = "a", .toNodeID = "me", .sdp = "7"});    // routed as received
  EXPECT_EQ(gotA, (std::vector<std::string>{"offer:1:a", "offer:2: a ", "answer:3:a", "whatever:7:a"}));

  // A second Bind replaces the first; the old unbind leaves its successor bound (an
  // ended session must not deafen the session that replaced it); the new unbind removes it.
  auto unbindB = hub->Bind("a", [&](const Envelope& e) { gotB.push_back(e.sdp); });
  hub->dispatch({.type = "ice", .fromNodeID = "a", .sdp = "8"});
  unbindA();
  hub->dispatch({.type = "ice", .fromNodeID = "a", .sdp = "9"});
  unbindB();
  hub->dispatch({.type = "ice", .fromNodeID = "a", .sdp = "10"});
  EXPECT_EQ(gotB, (std::vector<std::string>{"8", "9"}));
  EXPECT_EQ(gotA.size(), 4u);
  // Routed envelopes do not reach the announce handler, not even those without a bound sender.
  EXPECT_TRUE(announces.empty());
}

TEST_F(DispatchTest, HandlersMayRebindAndSendFromInside) {
  int calls = 0;
  // Declared before Bind so that the handler can capture it by reference and call it once
  // assigned.
  std::function<void()> unbind;
  unbind = hub->Bind("a", [&](const Envelope&) {
    ++calls;
    // Removes the running handler, which then goes on using its captures, so dispatch must keep
    // the callable alive until it returns. Holding a plain mutex across the call would hang here
    // if unbind takes the same one.
    unbind();
    auto st = hub->Send({.type = "answer", .toNodeID = "a"});
    EXPECT_FALSE(st);
    EXPECT_TRUE(st.error().is(errNotConnected));
    EXPECT_EQ(st.error().message(), "signaling not connected");
  });
  hub->dispatch({.type = "offer", .fromNodeID = "a"});
  hub->dispatch({.type = "offer", .fromNodeID = "a"});
  // The second offer finds no route, as the first call unbound it.
  EXPECT_EQ(calls, 1);
}

TEST(Hub, WaitConnectedEndsWithTheToken) {
  auto base = ParseUpstream("http://127.0.0.1:1");
  ASSERT_TRUE(base);
  auto hub = Hub::Create(*base, "tok", "me", "", 0);
  DeadlineTimers timers;
  // With no connection attempt under way, the 100 ms deadline is what ends the wait.
  auto token = CancelToken::withDeadline(timers, CancelToken::Clock::now() + 100ms);
  auto st = hub->WaitConnected(token);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace kivo::signaling
