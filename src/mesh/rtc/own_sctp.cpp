/*
 * Carries one data channel over a usrsctp association whose packets travel through a hook instead
 * of a socket of the system. Incoming packets enter by input(), come back from usrsctp through
 * receiveCallback, and onReceive moves them to the loop thread, where they are split into
 * notifications, channel negotiation and messages. Outgoing data goes from send() through
 * sendRaw() into usrsctp, which hands finished packets to onOutput. usrsctp knows an association
 * by a number, not a pointer, and each callback looks that number up. start() must come before
 * input() and openChannel(); abort() or the destructor releases the socket.
 */
#include "mesh/rtc/own_sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "logging/log.hpp"
#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc::own {
namespace {

// Payload protocol ids tell negotiation, text and binary apart. The two empty kinds mark a
// one-byte placeholder, because SCTP cannot carry a message of zero bytes.
constexpr std::uint32_t ppidDcep = 50;
constexpr std::uint32_t ppidString = 51;
constexpr std::uint32_t ppidBinary = 53;
constexpr std::uint32_t ppidStringEmpty = 56;
constexpr std::uint32_t ppidBinaryEmpty = 57;

constexpr std::uint8_t dcepOpen = 0x03;
constexpr std::uint8_t dcepAck = 0x02;
constexpr std::uint8_t channelReliableOrdered = 0x00;

// SCTP packets fit one DTLS record in one ordinary UDP datagram.
// How much the peer may have in flight to us: sized for a LAN.
constexpr int receiveBuffer = 4 * 1024 * 1024;
// What we hold for sending: the interface's limit plus one message, so a send that
// passes the interface's check never meets a full SCTP buffer.
constexpr int sendBuffer = static_cast<int>(maxBufferedAmount + maxMessageSize);

// The associations usrsctp may call back, by the id it knows them by. usrsctp's
// threads may call after an association went away: they find nothing.
std::mutex registryMu;
std::unordered_map<std::uintptr_t, std::weak_ptr<SctpAssociation>> registry;
// Guarded by registryMu. Ids start at 1, so a null address matches no association, and they count
// up, so a late callback for a destroyed association does not reach a newer one.
std::uintptr_t nextId = 1;

// Returns an owning pointer, which keeps the association alive for the whole callback even if its
// owner lets go meanwhile; null when the id is unknown or the object is already being destroyed.
std::shared_ptr<SctpAssociation> lookup(const void* addr) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == registry.end() ? nullptr : it->second.lock();
}

int receiveCallback(struct socket*, union sctp_sockstore, void* data, std::size_t len, struct sctp_rcvinfo info,
                    int flags, void* ulp) {
  auto assoc = lookup(ulp);
  // A null buffer means the connection is over; it is passed on as flags -1, which onReceive turns
  // into the end of the association.
  if (assoc) assoc->onReceive(data, data ? len : 0, info.rcv_sid, ntohl(info.rcv_ppid), data ? flags : -1);
  // usrsctp hands the buffer over to the callback, so it is freed here even when no association
  // was found. Anything onReceive keeps past its return has to be a copy.
  std::free(data);
  return 1;
}

int sendCallback(struct socket*, std::uint32_t free, void* ulp) {
  if (auto assoc = lookup(ulp)) assoc->onSendSpace(free);
  return 0;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Process-wide, never finished: several factories may come and go in a process.
    usrsctp_init(0, &SctpAssociation::onOutput, nullptr);
    // ECN marks live in the IP header, which packets over AF_CONN do not have, and the address
    // changes that ASCONF announces have no meaning there either.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_pktdrop_enable(0);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    // usrsctp's default of 512 chunks per association (sending and receiving) is ~600 KB
    // of 1200-byte packets: far below our buffers, so sends were refused as "full" with
    // a few MiB buffered, and a receiver dropped chunks inside its own window. Room for
    // the whole send buffer and receive window in chunks.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(static_cast<std::uint32_t>((sendBuffer + receiveBuffer) / 1000));
    // Nothing answers stray packets with an ABORT.
    usrsctp_sysctl_set_sctp_blackhole(2);
    // A peer that vanished (killed, unplugged) is noticed within ~15 s: heartbeats every
    // second, retransmission timeouts capped at a second (plenty for a LAN), and the
    // association given up after 8 unanswered in a row (~8 s of total silence).
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    // Times are in milliseconds. Each miss doubles the timeout: from 200 it goes to 400, 800 and
    // then stays at the cap of 1000.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(1000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(8);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(8);
  });
}

// The option length is the size of T, so v must have exactly the type the option expects.
template <typename T>
int setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof(v));
}

// Reads a big-endian 16-bit number: bytes 0x01 0x02 give 258. The caller makes sure that two bytes
// are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::shared_ptr<SctpAssociation> SctpAssociation::create(Hooks hooks, Listener listener) {
  initOnce();
  std::shared_ptr<SctpAssociation> a(new SctpAssociation(std::move(hooks), std::move(listener)));
  // Registered here and not in the constructor, since the weak pointer needs a shared owner first.
  // The id is set before start() gives it to usrsctp.
  std::lock_guard lk(registryMu);
  a->id_ = nextId++;
  registry[a->id_] = a;
  return a;
}

SctpAssociation::SctpAssociation(Hooks hooks, Listener listener)
    : hooks_(std::move(hooks)), listener_(std::move(listener)) {}

// Closes the socket if abort() has not. The registry's weak pointer has expired by now, so packets
// raised by this close find nothing in onOutput; running abort() earlier is what lets the peer
// know.
SctpAssociation::~SctpAssociation() {
  {
    std::lock_guard lk(sockMu_);
    if (sock_) {
      usrsctp_close(sock_);
      sock_ = nullptr;
      usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    }
  }
  std::lock_guard lk(registryMu);
  registry.erase(id_);
}

// May run on usrsctp's threads or inside a call such as usrsctp_sendv, with sockMu_ held by the
// caller. The output hook must therefore not call back into methods that lock sockMu_.
int SctpAssociation::onOutput(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto assoc = lookup(addr);
  if (!assoc) return -1;
  auto st = assoc->hooks_.output(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length));
  return st ? 0 : -1;
}

// Sets up the socket and begins connecting; success means the attempt is under way, and
// SCTP_COMM_UP reports the association later. When bind or connect fails, the socket stays in
// sock_ for abort() or the destructor to close.
Status SctpAssociation::start(bool dtlsClient, int localPort, int remotePort, std::uint32_t mtu) {
  dtlsClient_ = dtlsClient;
  void* addr = reinterpret_cast<void*>(id_);
  usrsctp_register_address(addr);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receiveCallback, sendCallback, 0, addr);
  if (!s) {
    usrsctp_deregister_address(addr);
    return fail(errnoError("rtc: SCTP socket", errno));
  }
  {
    std::lock_guard lk(sockMu_);
    sock_ = s;
  }
  // Without this a full send buffer would block the thread in sendRaw() while it holds sockMu_;
  // now it gets EWOULDBLOCK.
  usrsctp_set_non_blocking(s, 1);
  // Closing aborts: the peer learns at once, nothing lingers.
  linger lg{1, 0};
  setOpt(s, SOL_SOCKET, SO_LINGER, lg);
  setOpt(s, SOL_SOCKET, SO_SNDBUF, sendBuffer);
  setOpt(s, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
  // Closing a channel is a stream reset, so both resetStream() and the peer's resets depend on
  // this option.
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  setOpt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  int on = 1;
  // Makes usrsctp fill in the stream id and payload id that receiveCallback reads.
  setOpt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  setOpt(s, IPPROTO_SCTP, SCTP_NODELAY, on);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    setOpt(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  setOpt(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  sctp_paddrparams pp{};
  // Applies to the association that connect creates, so it has to be set before connecting. With
  // path discovery off, the given mtu stays the packet size.
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = mtu;
  setOpt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);

  // The buffer size is read back because onSendSpace() subtracts the free space from it; a limit
  // that differs from the real one would shift every queued amount.
  int got = 0;
  socklen_t gotLen = sizeof(got);
  if (usrsctp_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &got, &gotLen) == 0 && got > 0) sendLimit_ = static_cast<std::uint32_t>(got);
  else sendLimit_ = static_cast<std::uint32_t>(sendBuffer);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(static_cast<std::uint16_t>(localPort));
  local.sconn_addr = addr;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    return fail(errnoError("rtc: SCTP bind", errno));
  // Both ends use the same id as address and differ in port alone: the address names this
  // association inside usrsctp, not a place on the network.
  sockaddr_conn remote = local;
  remote.sconn_port = htons(static_cast<std::uint16_t>(remotePort));
  // A non-blocking connect normally reports EINPROGRESS. If the peer connects at the same time,
  // SCTP merges the crossed attempts into one association.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS)
    return fail(errnoError("rtc: SCTP connect", errno));
  return {};
}

void SctpAssociation::input(std::span<const std::uint8_t> packet) {
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

// Handles the event directly on the loop thread, otherwise posts a copy there. Either way the
// state behind it, such as partial_ and channelSid_, is touched on the loop thread alone.
void SctpAssociation::onReceive(const void* data, std::size_t len, std::uint16_t sid, std::uint32_t ppid, int flags) {
  auto handle = [this](std::span<const std::uint8_t> bytes, std::uint16_t sid, std::uint32_t ppid, int flags) {
    // Tasks posted before end() or abort() can still arrive afterwards; they stop here.
    if (ended_) return;
    if (flags == -1) {
      end("rtc: the peer shut the SCTP association down");
    } else if (flags & MSG_NOTIFICATION) {
      handleNotification(bytes);
    } else {
      const bool eor = (flags & MSG_EOR) != 0;
      // A message that arrives whole skips the buffer. Otherwise pieces collect until one carries
      // MSG_EOR: pieces of 1000, 1000 and 500 bytes reach handleData() as one of 2500.
      if (!eor || !partial_.empty()) {
        // There is a single buffer, so a piece from another stream or of another kind would
        // corrupt the message being gathered.
        if (!partial_.empty() && (sid != partialSid_ || ppid != partialPpid_)) {
          end("rtc: SCTP message pieces interleaved");
          return;
        }
        partialSid_ = sid;
        partialPpid_ = ppid;
        partial_.insert(partial_.end(), bytes.begin(), bytes.end());
        if (partial_.size() > maxMessageSize) {
          end("rtc: the peer sent a message larger than 65536 bytes");
          return;
        }
        if (!eor) return;
        std::vector<std::uint8_t> whole;
        // The swap empties partial_ before the listener runs, leaving it ready for the next
        // message.
        whole.swap(partial_);
        handleData(sid, ppid, whole);
        return;
      }
      handleData(sid, ppid, bytes);
    }
  };
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (hooks_.onLoop()) {
    handle(std::span<const std::uint8_t>(p, len), sid, ppid, flags);
    return;
  }
  std::vector<std::uint8_t> copy(p, p + len);
  // The lambda holds a bare this, which is valid only while the locked weak pointer keeps the
  // object alive.
  hooks_.post([weak = weak_from_this(), copy = std::move(copy), sid, ppid, flags, handle]() {
    if (auto self = weak.lock()) {
      (void)self;
      handle(copy, sid, ppid, flags);
    }
  });
}

// Turns free space into bytes queued: with a limit of 5000 and 4200 free, 800 are queued. The low
// event fires when that amount is at or below the threshold after a send had raised it above.
void SctpAssociation::onSendSpace(std::uint32_t free) {
  const std::uint64_t queued = sendLimit_ > free ? sendLimit_ - free : 0;
  queued_.store(queued);
  if (!aboveLow_.load() || queued > lowThreshold_.load()) return;
  // Several threads can get this far; the exchange lets one of them fire the event for each
  // crossing.
  if (!aboveLow_.exchange(false)) return;
  auto fire = [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->ended_ && self->listener_.onBufferedAmountLow)
      self->listener_.onBufferedAmountLow();
  };
  if (hooks_.onLoop()) fire();
  else hooks_.post(fire);
}

void SctpAssociation::handleNotification(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return;
  union sctp_notification n {};
  // The union starts zeroed, so fields beyond the end of a short notification read as zero. The 8
  // bytes checked above cover the common header of type, flags and length.
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof(n)));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          up_ = true;
          // openChannel() may have been called before the association was up; its request is
          // carried out now.
          maybeOpenLocal();
          break;
        case SCTP_COMM_LOST:
          end("rtc: the SCTP association was lost (peer gone or aborted)");
          break;
        case SCTP_SHUTDOWN_COMP:
          end("rtc: the peer shut the SCTP association down");
          break;
        case SCTP_CANT_STR_ASSOC:
          end("rtc: the SCTP association could not be set up");
          break;
        default:
          break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      end("rtc: the peer shut the SCTP association down");
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = reinterpret_cast<const sctp_stream_reset_event&>(*bytes.data());
      if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
      // Incoming means the peer reset the streams it sends on. Confirmations of our own outgoing
      // resets carry no such flag and are passed over.
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      const std::size_t count = (std::min<std::size_t>(ev.strreset_length, bytes.size()) - sizeof(sctp_stream_reset_event)) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid = 0;
        std::memcpy(&sid, bytes.data() + sizeof(sctp_stream_reset_event) + 2 * i, 2);
        if (static_cast<int>(sid) != channelSid_) continue;
        // The peer closed the channel: close our direction too.
        if (channelOpen_.exchange(false)) {
          resetStream(sid);
          if (listener_.onChannelClosed) listener_.onChannelClosed();
        }
      }
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::handleData(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  switch (ppid) {
    case ppidDcep:
      handleDcep(sid, data);
      return;
    case ppidString:
    case ppidBinary:
      break;
    case ppidStringEmpty:
    case ppidBinaryEmpty:
      // Drops the placeholder byte, so the listener sees an empty message. Text and binary are
      // delivered alike.
      data = {};
      break;
    default:
      logging::debug("rtc: SCTP message with an unknown payload type dropped", {{"ppid", std::to_string(ppid)}});
      return;
  }
  if (static_cast<int>(sid) != channelSid_ || !channelOpen_.load()) return;
  if (listener_.onMessage) listener_.onMessage(data);
}

// Answers the peer's request for a channel. The fixed part of an OPEN is 12 bytes: message type,
// channel type, priority (2), reliability (4), label length (2) and protocol length (2); the label
// and protocol follow.
void SctpAssociation::handleDcep(std::uint16_t sid, std::span<const std::uint8_t> msg) {
  if (msg.empty()) return;
  if (msg[0] == dcepAck) return;  // our channel is open from the moment its OPEN left
  if (msg[0] != dcepOpen) return;
  if (msg.size() < 12) {
    logging::warn("rtc: malformed DCEP open refused", {{"stream", std::to_string(sid)}});
    resetStream(sid);
    return;
  }
  const std::size_t labelLen = be16(msg.data() + 8);
  const std::size_t protoLen = be16(msg.data() + 10);
  // A 5-byte label without protocol needs 17 bytes. The lengths are size_t, so even two of 65535
  // add up to 131082 without wrapping.
  if (12 + labelLen + protoLen > msg.size()) {
    logging::warn("rtc: malformed DCEP open refused", {{"stream", std::to_string(sid)}});
    resetStream(sid);
    return;
  }
  std::string label(reinterpret_cast<const char*>(msg.data() + 12), labelLen);
  // channelSid_ keeps its value after a close, so an association carries one channel in its
  // lifetime, whichever side opened it.
  if (channelSid_ != -1) {
    logging::warn("rtc: a second data channel refused", {{"label", label}});
    resetStream(sid);
    return;
  }
  if (protoLen != 0 || msg[1] != channelReliableOrdered) {
    logging::warn("rtc: a data channel of an unsupported kind refused",
                  {{"label", label}, {"type", std::to_string(msg[1])}, {"protocol_length", std::to_string(protoLen)}});
    resetStream(sid);
    return;
  }
  const std::uint8_t ack[1] = {dcepAck};
  // The acknowledgement goes out before channelOpen_ is set, so data from a sending thread cannot
  // get ahead of it on the stream.
  if (auto st = sendRaw(sid, ppidDcep, ack); !st) {
    end("rtc: cannot acknowledge the peer's data channel: " + st.error().message());
    return;
  }
  channelSid_ = sid;
  channelRemote_ = true;
  sendSid_.store(sid);
  channelOpen_.store(true);
  if (listener_.onChannelOpen) listener_.onChannelOpen(true, label);
}

void SctpAssociation::openChannel(const std::string& label) {
  wantChannel_ = true;
  wantLabel_ = label;
  maybeOpenLocal();
}

// Called both when a channel is asked for and when the association comes up; whichever happens
// last passes the checks. If the peer's channel came first, ours is not opened.
void SctpAssociation::maybeOpenLocal() {
  if (!up_ || !wantChannel_ || channelSid_ != -1 || ended_) return;
  const std::uint16_t sid = dtlsClient_ ? 0 : 1;
  // Zero filling leaves priority, reliability and protocol length at 0. The label length is
  // big-endian: 300 becomes 0x01 0x2c.
  std::vector<std::uint8_t> open(12 + wantLabel_.size(), 0);
  open[0] = dcepOpen;
  open[1] = channelReliableOrdered;
  open[8] = static_cast<std::uint8_t>(wantLabel_.size() >> 8);
  open[9] = static_cast<std::uint8_t>(wantLabel_.size() & 0xff);
  std::memcpy(open.data() + 12, wantLabel_.data(), wantLabel_.size());
  if (auto st = sendRaw(sid, ppidDcep, open); !st) {
    end("rtc: cannot open the data channel: " + st.error().message());
    return;
  }
  channelSid_ = sid;
  sendSid_.store(sid);
  channelOpen_.store(true);
  if (listener_.onChannelOpen) listener_.onChannelOpen(false, wantLabel_);
}

// Resets our sending direction; the peer's direction stays open until it resets its own.
void SctpAssociation::resetStream(std::uint16_t sid) {
  std::lock_guard lk(sockMu_);
  if (!sock_) return;
  // The option structure ends in a list of stream ids, so the buffer has room for one id after it.
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size()));
}

// Before a channel exists this withdraws the request. Afterwards it resets the stream without
// calling onChannelClosed; the exchange makes a second call do nothing.
void SctpAssociation::closeChannel() {
  if (channelSid_ < 0) {
    wantChannel_ = false;
    return;
  }
  if (channelOpen_.exchange(false)) resetStream(static_cast<std::uint16_t>(channelSid_));
}

Status SctpAssociation::sendRaw(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  static const std::uint8_t zero = 0;
  if (data.empty()) {
    data = std::span<const std::uint8_t>(&zero, 1);
    // The payload id records that the single byte stands for nothing, and handleData() on the
    // other side removes it.
    ppid = ppid == ppidString ? ppidStringEmpty : ppidBinaryEmpty;
  }
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // Held through the send, so abort() cannot take and close the socket in the middle of it.
  std::lock_guard lk(sockMu_);
  if (!sock_) return fail(ErrChannelClosed);
  ssize_t r = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (r < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return fail(ErrSendBufferFull);
    return fail(errnoError("rtc: SCTP send", errno));
  }
  return {};
}

Status SctpAssociation::send(std::span<const std::uint8_t> data, std::size_t maxSize) {
  if (data.size() > maxSize) return fail(ErrMessageTooLarge);
  const int sid = sendSid_.load();
  // sid is read before the flag, so a thread can see -1 together with a channel that has just
  // opened; the second test covers that.
  if (!channelOpen_.load() || sid < 0) return fail(ErrChannelClosed);
  if (queued_.load() + data.size() > maxBufferedAmount) return fail(ErrSendBufferFull);
  if (auto st = sendRaw(static_cast<std::uint16_t>(sid), ppidBinary, data); !st) {
    if (st.error().is(ErrSendBufferFull)) return st;
    return fail(ErrChannelClosed);
  }
  // An estimate until onSendSpace() stores the amount usrsctp reports. An empty message adds 1 for
  // its placeholder. With 1000 queued and a threshold of 1500, sending 600 gives 1600 and arms the
  // low event.
  const std::uint64_t now = queued_.fetch_add(std::max<std::size_t>(data.size(), 1)) + data.size();
  if (now > lowThreshold_.load()) aboveLow_.store(true);
  return {};
}

void SctpAssociation::end(const std::string& reason) {
  if (ended_) return;
  // Set before the listener is called, so an end() or a late event raised from within its
  // callbacks does nothing more. The socket stays open until abort() or destruction.
  ended_ = true;
  if (channelOpen_.exchange(false) && listener_.onChannelClosed) listener_.onChannelClosed();
  if (listener_.onEnded) listener_.onEnded(reason);
}

void SctpAssociation::abort() {
  // Silences tasks already posted: both the receive handler and the low event check ended_ before
  // reaching the listener.
  ended_ = true;
  channelOpen_.store(false);
  struct socket* s = nullptr;
  {
    std::lock_guard lk(sockMu_);
    // Taken under the lock but closed outside it. Threads in sendRaw() then find null and report a
    // closed channel, and a second abort() returns below.
    s = std::exchange(sock_, nullptr);
  }
  if (!s) return;
  usrsctp_close(s);  // with SO_LINGER 0: sends ABORT through DTLS right here
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

}  // namespace kivo::mesh::rtc::own
