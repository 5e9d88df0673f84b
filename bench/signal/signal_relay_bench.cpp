// Load on kivo-signal: N clients in one group relay addressed envelopes (an "offer"
// with a 1 KiB SDP) to random peers, with a fixed number in flight per client, while
// every client also announces every 5 s as nodes do. Reports relayed envelopes per
// second, relay latency and the server's memory.
//
//   signal_relay_bench [clients=200] [seconds=10] [inflight-per-client=4]
#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "signaling/signal_process.hpp"
#include "signaling/envelope.hpp"
#include "signaling/token.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the signalling server with many WebSocket clients held in one process and reports
// throughput, latency and server memory. main connects the clients, starts their reads and
// announce timers, then launches the first offers. From there the load feeds itself: a client that
// receives an offer makes the original sender issue the next one. The handlers run on the single
// thread inside run_for, so the shared Bench counters and the send queues need no locks.
const std::string kSecret = "bench-secret-0123456789abcdef012345";

// Finds the line that starts with the key and a colon and parses the number after it: "VmRSS:
// 5120 kB" gives 5120, as stol skips leading blanks and stops at the unit. Gives -1 if the process
// or the key is not found.
long procStatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Client holds a reference to Bench and Bench holds the clients, so the methods that look inside
// Bench are defined after both types.
struct Bench;

// One connection with its own read loop, send queue and timer. Must be owned by a shared_ptr: the
// pending handlers capture shared_from_this(), which keeps the client alive until they are done.
struct Client : std::enable_shared_from_this<Client> {
  Client(Bench& b, int id, net::io_context& ioc) : bench(b), id(id), ws(ioc), timer(ioc) {}
  Bench& bench;
  int id;
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer timer;
  beast::flat_buffer buf;
  std::deque<std::string> out;
  bool writing = false;
  int credits = 0;

  // A WebSocket stream allows one outstanding write at a time, so messages queue here and a write
  // starts only when none is running.
  void send(std::string msg) {
    out.push_back(std::move(msg));
    if (!writing) writeNext();
  }
  void writeNext() {
    if (out.empty()) return;
    writing = true;
    // The buffer points into the front string, which must stay in place until the handler runs.
    // Adding to the back of a deque does not move it, and it is popped only after completion.
    ws.async_write(net::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->out.pop_front();
      if (ec) return;
      self->writeNext();
    });
  }
  void read();
  void sendOffer();
  // The first announce goes out after 5 s, not at once; each expiry sends one and sets the timer
  // again.
  void announceLoop() {
    timer.expires_after(std::chrono::seconds(5));
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->send(R"({"type":"peer.announce","device_name":"bench","device_type":1})");
      self->announceLoop();
    });
  }
};

// State shared by the clients. Sender and receiver live in the same process, so t0 is a common
// zero for their timestamps, and latency needs no clock synchronisation.
struct Bench {
  int n;
  std::vector<std::shared_ptr<Client>> clients;
  std::mt19937 rng{42};
  std::string sdp = std::string(1024, 's');
  bool running = false;
  long relayed = 0, announces = 0;
  std::vector<double> latenciesUs;
  Clock::time_point t0 = Clock::now();
};

void Client::sendOffer() {
  if (!bench.running) return;
  // Draws from one value fewer than there are clients and then steps over the sender's own id.
  // With n = 200 and id = 5, a draw of 4 stays 4, 5 becomes 6 and 198 becomes 199. Needs at least
  // two clients.
  std::uniform_int_distribution<int> pick(0, bench.n - 2);
  int to = pick(bench.rng);
  if (to >= id) ++to;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - bench.t0).count();
  kivo::signaling::Envelope e;
  e.type = "offer";
  e.toNodeID = "c" + std::to_string(to);
  // The send time and the sender's id travel in front of the padding, so the receiver needs no
  // table of envelopes in flight.
  e.sdp = std::to_string(us) + ":" + std::to_string(id) + ":" + bench.sdp;
  send(kivo::signaling::encodeEnvelope(e));
}

void Client::read() {
  ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return;
    // The text is copied out before the buffer is emptied for the next message.
    std::string text = beast::buffers_to_string(self->buf.data());
    self->buf.consume(self->buf.size());
    auto env = kivo::signaling::decodeEnvelope(text);
    Bench& b = self->bench;
    if (env && env->type == "offer") {
      // For "1500:12:sss" the colons are at 4 and 7, giving a send time of 1500 µs and sender 12.
      // Received at 4000 µs, that is a latency of 2500 µs.
      auto c1 = env->sdp.find(':'), c2 = env->sdp.find(':', c1 + 1);
      long sentUs = std::stol(env->sdp.substr(0, c1));
      int sender = std::stoi(env->sdp.substr(c1 + 1, c2 - c1 - 1));
      auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - b.t0).count();
      if (b.running) {
        ++b.relayed;
        // Keeps one latency in 16, which limits memory and the sorting at the end; the relayed
        // count still includes each one.
        if (b.relayed % 16 == 0) b.latenciesUs.push_back(static_cast<double>(nowUs - sentUs));
      }
      b.clients[static_cast<size_t>(sender)]->sendOffer();  // the credit goes back to the sender
    } else if (env && env->type == "peer.announce") {
      if (b.running) ++b.announces;
    }
    // The next read starts after this message is handled, so there is never more than one read per
    // stream.
    self->read();
  });
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int inflight = argc > 3 ? std::atoi(argv[3]) : 4;

  kivo::testing::SignalProcess server("127.0.0.1:0", kSecret);
  if (server.addr().empty()) {
    std::cerr << "kivo-signal did not start\n" << server.output();
    return 1;
  }
  long rssStart = procStatusKB(server.pid(), "VmRSS");
  auto colon = server.addr().rfind(':');
  std::string host = server.addr().substr(0, colon), port = server.addr().substr(colon + 1);

  net::io_context ioc(1);
  Bench bench;
  bench.n = n;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, port);
  // Connecting and the handshake are synchronous here, before the event loop runs. The index
  // doubles as the client's id, which read() relies on when it looks up the sender in clients.
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<Client>(bench, i, ioc);
    beast::get_lowest_layer(c->ws).connect(endpoints);
    boost::json::object claims{{"node_id", "c" + std::to_string(i)}, {"group", "bench"}};
    c->ws.handshake(server.addr(), "/ws?token=" + kivo::signaling::mintHS256(claims, kSecret));
    c->ws.text(true);
    bench.clients.push_back(c);
  }
  while (server.count("msg=\"client connected\"") < static_cast<size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Read once the server has logged all n connections, so the figure covers every client but none
  // of the offer load.
  long rssConnected = procStatusKB(server.pid(), "VmRSS");

  for (auto& c : bench.clients) {
    c->read();
    c->announceLoop();
  }
  // Must be set before the first offers, because sendOffer returns at once while it is false.
  bench.running = true;
  // Puts `inflight` offers per client on their way, 800 for 200 clients with 4 each. Later offers
  // are sent only in reply to an arrival, which keeps the number from growing.
  for (int k = 0; k < inflight; ++k)
    for (auto& c : bench.clients) c->sendOffer();
  auto start = Clock::now();
  ioc.run_for(std::chrono::seconds(seconds));
  bench.running = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // The memory figures are read while the server still runs, since its /proc entry goes away with
  // the process.
  long hwm = procStatusKB(server.pid(), "VmHWM");
  long rssEnd = procStatusKB(server.pid(), "VmRSS");
  std::sort(bench.latenciesUs.begin(), bench.latenciesUs.end());
  // Picks from the sorted samples by rounding the position down: with 1000 samples, p = 0.99 gives
  // index 989. The result is converted from µs to ms, and without samples it is 0.
  auto pct = [&](double p) {
    if (bench.latenciesUs.empty()) return 0.0;
    return bench.latenciesUs[static_cast<size_t>(p * static_cast<double>(bench.latenciesUs.size() - 1))] / 1000.0;
  };
  size_t dropped = server.count("send queue full");
  std::cout << "signal_relay_bench: clients=" << n << " seconds=" << elapsed << " inflight_per_client=" << inflight << "\n"
            << "  addressed envelopes relayed: " << bench.relayed << " (" << static_cast<long>(static_cast<double>(bench.relayed) / elapsed)
            << " envelopes/s, ~1.1 KiB each)\n"
            << "  announce deliveries: " << bench.announces << " (" << static_cast<long>(static_cast<double>(bench.announces) / elapsed)
            << " /s)\n"
            << "  relay latency ms: p50=" << pct(0.5) << " p99=" << pct(0.99) << " max=" << pct(1.0) << "\n"
            << "  server RSS KiB: at start=" << rssStart << " with " << n << " clients=" << rssConnected
            << " after load=" << rssEnd << " peak(VmHWM)=" << hwm << "\n"
            << "  queue-full drop episodes: " << dropped << "\n";
  // The event loop no longer runs, so the sockets are closed directly, without a WebSocket closing
  // handshake, and errors are ignored.
  for (auto& c : bench.clients) {
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
  }
  server.stop();
  return 0;
}
