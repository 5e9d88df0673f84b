// kivo-signal: a small self-hostable signaling server for kivo nodes, and the tool that
// mints their setup tokens.
//
//   kivo-signal [-addr 127.0.0.1:24450] [-secret-file FILE] [-max-connections N]
//   kivo-signal token -group G [-node-id N] [-device-name NAME] [-device-type T]
//                     [-signaling-url URL] [-secret-file FILE]
//
// The HS256 secret comes from -secret-file or the KIVO_SIGNAL_SECRET environment
// variable; there is no built-in one.
#include <openssl/rand.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include "logging/log.hpp"
#include "server.hpp"
#include "signaling/token.hpp"

namespace {

using namespace kivo;

// Counted in bytes after trimming, so surrounding blanks do not help a secret reach the minimum.
constexpr std::size_t minSecretBytes = 16;

// Lets a secret file that ends in a newline give the same key as the bare text in the environment
// variable.
std::string trimmed(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Returns 2 so that callers can write "return usage(...)"; failures at run time return 1 instead.
// Everything goes to stderr, which leaves stdout to the token.
int usage(const std::string& msg) {
  std::cerr << "kivo-signal: " << msg << "\n"
            << "usage: kivo-signal [-addr HOST:PORT] [-secret-file FILE] [-max-connections N]\n"
            << "       kivo-signal token -group G [-node-id N] [-device-name NAME] [-device-type T]\n"
            << "                         [-signaling-url URL] [-secret-file FILE]\n"
            << "The secret is read from -secret-file or the KIVO_SIGNAL_SECRET environment variable.\n";
  return 2;
}

// Go-style flags: -name value, -name=value, or with two dashes.
Result<std::map<std::string, std::string>> parseFlags(int argc, char** argv, int first,
                                                      const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Refuses plain words and a lone dash, so a stray argument is reported and not silently
    // ignored.
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument " + a);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else {
      if (i + 1 >= argc) return fail("flag -" + a + " needs a value");
      // Takes the next argument whatever it looks like, even one that begins with a dash, and
      // steps past it.
      value = argv[++i];
    }
    if (std::find(known.begin(), known.end(), a) == known.end()) return fail("unknown flag -" + a);
    // When a flag is repeated, the last value wins.
    out[a] = value;
  }
  return out;
}

// The flag takes precedence: once -secret-file is given, a file that cannot be read is an error
// and the environment is not tried.
Result<std::string> loadSecret(const std::map<std::string, std::string>& flags) {
  std::string secret;
  if (auto it = flags.find("secret-file"); it != flags.end()) {
    std::ifstream in(it->second, std::ios::binary);
    if (!in) return fail("cannot read secret file " + it->second);
    std::stringstream ss;
    ss << in.rdbuf();
    secret = trimmed(ss.str());
  } else if (const char* env = std::getenv("KIVO_SIGNAL_SECRET")) {
    secret = trimmed(env);
  } else {
    return fail("no secret: pass -secret-file or set KIVO_SIGNAL_SECRET");
  }
  if (secret.size() < minSecretBytes)
    return fail("the secret must be at least " + std::to_string(minSecretBytes) + " characters");
  return secret;
}

// Returns an empty string if the random source fails, which mintCommand turns into exit code 1.
std::string randomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // These two lines mark a version 4 UUID: the high half of byte 6 becomes 4, and the top two bits
  // of byte 8 become 10, so 0xff turns into 0xbf.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

int mintCommand(int argc, char** argv) {
  auto flags = parseFlags(argc, argv, 2, {"group", "node-id", "device-name", "device-type", "signaling-url", "secret-file"});
  if (!flags) return usage(flags.error().message());
  auto secret = loadSecret(*flags);
  if (!secret) return usage(secret.error().message());
  // The default applies only to a flag that is absent; one given with an empty value stays empty.
  auto get = [&](const char* k, std::string def) {
    auto it = flags->find(k);
    return it == flags->end() ? def : trimmed(it->second);
  };
  std::string group = get("group", "");
  if (group.empty()) return usage("-group is required");
  std::string node = get("node-id", "");
  if (node.empty()) node = randomUUID();
  if (node.empty()) {
    std::cerr << "kivo-signal: random source failed\n";
    return 1;
  }
  std::int64_t deviceType = 0;
  try {
    std::string t = get("device-type", "0");
    size_t used = 0;
    // stoll stops at the first character that does not fit: "12ab" yields 12 with used at 2, and
    // the comparison with the length 4 rejects it. Empty or out-of-range text throws by itself.
    deviceType = std::stoll(t, &used);
    if (used != t.size()) throw std::invalid_argument("device-type");
  } catch (const std::exception&) {
    return usage("-device-type must be an integer");
  }
  boost::json::object claims;
  claims["node_id"] = node;
  claims["signaling_url"] = get("signaling-url", "http://127.0.0.1:24450");
  claims["device_name"] = get("device-name", "");
  claims["device_type"] = deviceType;
  claims["group"] = group;
  claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::cout << signaling::mintHS256(claims, *secret) << "\n";
  return 0;
}

int serveCommand(int argc, char** argv) {
  auto flags = parseFlags(argc, argv, 1, {"addr", "secret-file", "max-connections"});
  if (!flags) return usage(flags.error().message());
  auto secret = loadSecret(*flags);
  if (!secret) return usage(secret.error().message());
  signal::ServerOptions opts;
  if (auto it = flags->find("addr"); it != flags->end()) opts.addr = trimmed(it->second);
  if (auto it = flags->find("max-connections"); it != flags->end()) {
    const std::string n = trimmed(it->second);
    // The order matters: stoul runs only on one to seven digits, so it can neither throw nor
    // overflow. Zero is refused, "000" included.
    if (n.empty() || n.size() > 7 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) == 0)
      return usage("-max-connections must be a positive integer");
    opts.maxConnections = std::stoul(n);
  }
  opts.secret = *secret;

  // One thread runs this context, so the signal handler and the other handlers run on it one at a
  // time.
  boost::asio::io_context ioc(1);
  signal::Server server(ioc, opts);
  // Listening comes before the loop starts, so a failure to open the address ends the program with
  // code 1.
  auto ep = server.Listen();
  if (!ep) {
    logging::error("signal start failed", {{"err", ep.error()}});
    return 1;
  }
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The handler refers to server and ioc by reference; both outlive it, since run() below returns
  // before they are destroyed.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    logging::info("signal stopping", {{"signal", sig}});
    server.Stop();
    ioc.stop();
  });
  // An IPv6 address gets brackets, as in [::1]:24450, so its colons are not mistaken for the one
  // before the port.
  std::string addr = (ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string()) + ":" +
                     std::to_string(ep->port());
  logging::info("signal listening", {{"addr", addr}});
  ioc.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection that the peer has closed would otherwise raise SIGPIPE and end the
  // whole process; ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  logging::InitStderr(logging::LevelFromEnv());
  // "token" counts only as the first argument; anything else is parsed as flags of the server.
  if (argc >= 2 && std::string(argv[1]) == "token") return mintCommand(argc, argv);
  if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "-help" || std::string(argv[1]) == "--help"))
    return usage("help");
  return serveCommand(argc, argv);
}
