// Two processes pair over a WebRTC backend (KIVO_RTC: own or native, as in the node)
// through a real kivo-signal on loopback, then one streams through Session::Send (with its flow control) to the
// other. Reports wall-clock throughput and CPU seconds per GiB on each side, and the
// same volume over a loopback TCP connection for comparison.
//
//   mesh_channel_bench [MiB, default 512] [frame bytes, default 65536]
// (it starts itself twice with "--end offer|answer ..." for the two ends)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/cancel.hpp"
#include "mesh/pairsecret.hpp"
#include "mesh/rtc/backends.hpp"
#include "mesh/session.hpp"
#include "signaling/hub.hpp"
#include "signaling/signal_process.hpp"
#include "signaling/token.hpp"
#include "signaling/url.hpp"

// Measures how fast one process can stream frames to another over a paired mesh session, and what
// that costs in CPU. The parent starts the signalling server, then starts this program twice with
// "--end"; runEnd pairs through the server, transfers the data and prints its own line. Session
// callbacks land in a Sink, whose mutex and condition variable pass the events to the waiting main
// thread of that end. When both ends have exited, the parent sends the same volume through
// loopbackTCP as a yardstick.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The parent starts the server with this secret and the ends sign their tokens with it, so both
// sides must use the same constant.
const std::string signalSecret = "mesh-bench-signal-secret-0123456789";
const std::string storageSecret = "0123456789abcdef0123456789abcdef";

// User plus system time of all threads in this process, so a backend's own threads are included.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// One end's sink: counts the bytes that arrive and notices the peer's "done" frame.
class Sink final : public kivo::mesh::Events {
 public:
  // The callbacks change the state under mu and then notify, and runEnd reads it under the same
  // lock, so a waiter cannot miss a change between its test and its sleep.
  void OnConnected(const std::shared_ptr<kivo::mesh::Peer>& p) override {
    std::lock_guard lk(mu);
    peer = p;
    cv.notify_all();
  }
  void OnDisconnected(const std::string&) override {
    std::lock_guard lk(mu);
    gone = true;
    cv.notify_all();
  }
  void OnFrame(const std::string&, std::span<const std::uint8_t> f) override {
    std::lock_guard lk(mu);
    // The receiver's clocks start at the first frame, which keeps pairing and connection set-up
    // out of its figures.
    if (received == 0) {
      firstAt = Clock::now();
      cpuAtFirst = cpuSeconds();
    }
    received += f.size();
    // The length is tested first, so memcmp never reads past a shorter frame. Payload frames are
    // filled with 0x5a and cannot match, even at a size of 4.
    if (f.size() == 4 && std::memcmp(f.data(), "done", 4) == 0) doneSeen = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<kivo::mesh::Peer> peer;
  bool gone = false;
  bool doneSeen = false;
  std::uint64_t received = 0;
  Clock::time_point firstAt;
  double cpuAtFirst = 0;
};

// One end of the transfer: pairs, then sends (offer) or receives (answer) `bytes`.
int runEnd(const std::string& role, const std::string& signalURL, std::uint64_t bytes, std::size_t frame) {
  // The two ends mirror each other, so each one's remote id is the id the other puts in its token.
  const std::string self = role == "offer" ? "bench-a" : "bench-b";
  const std::string other = role == "offer" ? "bench-b" : "bench-a";
  auto base = kivo::signaling::ParseUpstream(signalURL);
  if (!base) return 2;
  std::string token = kivo::signaling::mintHS256({{"node_id", self}, {"group", "bench"}}, signalSecret);
  auto root = kivo::CancelToken::make();
  auto hub = kivo::signaling::Hub::Create(*base, token, self, self, 0);
  hub->Start(root);
  const char* backend = std::getenv("KIVO_RTC");
  // Both ends run on this host, so no STUN server is given and the backend is asked to stay on
  // loopback.
  auto factory = kivo::mesh::rtc::makeFactory(backend ? backend : "", {.stunServer = "", .loopbackOnly = true});
  if (!factory) {
    std::cerr << factory.error().message() << "\n";
    return 2;
  }
  std::shared_ptr<kivo::mesh::rtc::Factory> f(std::move(*factory));

  Sink sink;
  kivo::mesh::ConnectParams p;
  p.RemoteNodeID = other;
  p.Role = role;
  p.Local = {self, self, 0};
  p.StorageSecret = storageSecret;
  p.PairSecret = kivo::mesh::DerivePairingSecret(storageSecret, self, other);
  p.Sink = &sink;
  auto session = kivo::mesh::Session::Create(p, hub, f, root);
  // Connect runs on its own thread while this one waits on the sink with a time limit. The lambda
  // refers to the local session variable, so the thread must be joined before session is reset.
  std::thread worker([&] { (void)session->Connect(); });

  std::shared_ptr<kivo::mesh::Peer> peer;
  {
    std::unique_lock lk(sink.mu);
    if (!sink.cv.wait_for(lk, 60s, [&] { return sink.peer != nullptr; })) {
      std::cerr << role << ": never paired\n";
      return 3;
    }
    // Copied out under the lock, so that the transfer can use the peer without holding a mutex the
    // callbacks need.
    peer = sink.peer;
  }

  double wall = 0, cpu = 0;
  if (role == "offer") {
    std::vector<std::uint8_t> buf(frame, 0x5a);
    auto t0 = Clock::now();
    double c0 = cpuSeconds();
    // Whole frames are sent, so the total may pass `bytes`: 1 MiB in 100000-byte frames takes 11
    // frames, or 1100000 bytes. The receiver therefore waits for at least `bytes`, not for an
    // exact count.
    for (std::uint64_t sent = 0; sent < bytes; sent += frame) {
      if (auto st = peer->Send(buf); !st) {
        std::cerr << "send: " << st.error().message() << "\n";
        return 4;
      }
    }
    // The receiver answers "done" once it holds every byte.
    std::unique_lock lk(sink.mu);
    // The second test sorts out why the wait ended. A peer that sent "done" and then disconnected
    // still counts as success; one that left without it does not.
    if (!sink.cv.wait_for(lk, 600s, [&] { return sink.doneSeen || sink.gone; }) || !sink.doneSeen) return 5;
    // Taken after the answer arrives, so the time covers delivery and not just handing frames to
    // the send queue.
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu = cpuSeconds() - c0;
  } else {
    std::unique_lock lk(sink.mu);
    if (!sink.cv.wait_for(lk, 600s, [&] { return sink.received >= bytes || sink.gone; }) || sink.gone) return 5;
    wall = std::chrono::duration<double>(Clock::now() - sink.firstAt).count();
    cpu = cpuSeconds() - sink.cpuAtFirst;
    // Released before sending and sleeping, so that callbacks can still take the mutex.
    lk.unlock();
    const std::string done = "done";
    (void)peer->Send({reinterpret_cast<const std::uint8_t*>(done.data()), done.size()}, kivo::mesh::Lane::Control);
    std::this_thread::sleep_for(500ms);  // let "done" leave before the channel closes
  }
  // The rate uses decimal megabytes and the CPU cost binary GiB. For 512 MiB in 2 s with 1 s of
  // CPU, this prints 268.4 MB/s and 2.00 s/GiB.
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  std::printf("%s MB/s %.1f  CPU s/GiB %.2f  (%.2f s wall, %.2f s CPU)\n", role == "offer" ? "sender  " : "receiver",
              static_cast<double>(bytes) / 1e6 / wall, cpu / gib, wall, cpu);
  std::fflush(stdout);

  // Disconnect comes first, then the join, and only then is session released. This has to finish
  // before return, because the session was given a plain pointer to the local sink.
  session->Disconnect();
  worker.join();
  session.reset();
  hub->Stop();
  f.reset();
  return 0;
}

// Returns the child's pid, or -1 if it could not be started. The child inherits standard output,
// so its result line appears with the parent's.
pid_t spawnEnd(const char* self, const std::string& role, const std::string& url, std::uint64_t bytes,
               std::size_t frame) {
  std::string a0 = self, a1 = "--end", b = std::to_string(bytes), fr = std::to_string(frame);
  std::string r = role, u = url;
  // Six arguments in the order main expects for "--end". posix_spawn takes non-const pointers,
  // hence the local string copies.
  char* argv[] = {a0.data(), a1.data(), r.data(), u.data(), b.data(), fr.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// The same volume through one loopback TCP connection, in `frame`-sized writes.
void loopbackTCP(std::uint64_t bytes, std::size_t frame) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one; getsockname writes it back into addr
  // for the connect below.
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tcp");
    return;
  }
  // The reader is a thread of this process, which is why the CPU figure below covers both ends.
  std::thread reader([&] {
    int c = accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    while (got < bytes) {
      // A read may return any part of the stream, so progress is counted in bytes and not in
      // calls.
      auto n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    reader.join();
    return;
  }
  std::vector<char> buf(frame, 'z');
  auto t0 = Clock::now();
  double c0 = cpuSeconds();
  for (std::uint64_t sent = 0; sent < bytes;) {
    auto n = write(s, buf.data(), buf.size());
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  close(s);
  // The clock is read after the join, so the time includes the reader draining what was still in
  // the socket buffers.
  reader.join();
  close(ls);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - c0;
  std::printf("loopback TCP MB/s %.1f  CPU s/GiB %.2f (both ends)\n", static_cast<double>(bytes) / 1e6 / wall,
              cpu / (static_cast<double>(bytes) / (1024.0 * 1024 * 1024)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--end") {
    return runEnd(argv[2], argv[3], std::stoull(argv[4]), std::stoul(argv[5]));
  }
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const std::size_t frame = argc > 2 ? std::stoul(argv[2]) : kivo::mesh::rtc::maxMessageSize;
  const std::uint64_t bytes = mib * 1024 * 1024;

  kivo::testing::SignalProcess server("127.0.0.1:0", signalSecret);
  if (server.addr().empty()) {
    std::cerr << "kivo-signal did not start\n" << server.output();
    return 1;
  }
  std::printf("data channel: %llu MiB in %zu-byte frames through Session::Send, two processes\n",
              static_cast<unsigned long long>(mib), frame);
  // Flushed before the children start; otherwise a buffered heading could appear after their
  // result lines.
  std::fflush(stdout);
  const std::string url = "http://" + server.addr();
  // Both ends must run at the same time, since each waits for the other to pair. They are waited
  // for only after both were started.
  pid_t answer = spawnEnd(argv[0], "answer", url, bytes, frame);
  pid_t offer = spawnEnd(argv[0], "offer", url, bytes, frame);
  int rcA = 0, rcO = 0;
  waitpid(answer, &rcA, 0);
  waitpid(offer, &rcO, 0);
  if (!WIFEXITED(rcA) || WEXITSTATUS(rcA) != 0 || !WIFEXITED(rcO) || WEXITSTATUS(rcO) != 0) {
    // These are raw wait statuses, so an exit code of 3 shows up as 768.
    std::cerr << "an end failed (" << rcA << ", " << rcO << ")\n";
  }
  loopbackTCP(bytes, frame);
  return 0;
}
