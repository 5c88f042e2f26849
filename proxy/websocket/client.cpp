#include "proxy/websocket/client.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "lib/mq/client.h"
#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/base64.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "proxy/configure/config.h"
#include "proxy/websocket/config_cache.h"
#include "proxy/websocket/msg.h"

namespace proxy::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws_msg = mqlib::ws_msg;
namespace log = mqlib::log;
using tcp = net::ip::tcp;
using mqlib::utils::MaskedForLog;
using utils::RetCode;
using Clock = std::chrono::steady_clock;

static_assert(kMaxLocalMessage >= (mqlib::mq::kMaxInboundPacket + 2) / 3 * 4,
              "a forward of the largest broker publish must fit the read limit");

namespace {

// Another outside text (an error that may quote the message, a close reason).
std::string shown(std::string_view s) {
  return mqlib::utils::PrintableForLog(s);
}

int code(RetCode r) {
  return static_cast<int>(r);
}

// The error texts of the link, as the local server's side of the log has always shown them.
std::string errText(const beast::error_code& ec) {
  if (ec == net::error::eof) return "EOF";
  return ec.message();
}

// RFC 6455 opcodes.
enum : uint8_t {
  opCont = 0x0,
  opText = 0x1,
  opBinary = 0x2,
  opClose = 0x8,
  opPing = 0x9,
  opPong = 0xa,
};

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocol = 1002;
constexpr const char* kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One encoded message on its way to the local server.
struct outMsg {
  ws_msg::ID id = 0;
  std::string data;
  // Configuration lists only: their sequence number (see config_cache.h); 0 otherwise.
  uint64_t seq = 0;
  // The peer whose share the message takes (requests only); 0: none.
  int peer = 0;
};

// What the local server must always get has a slot of its own: the newest message of the
// kind waits there while the queue is full. -1: not kept (a request, which has a reply).
int slotOf(ws_msg::ID id) {
  switch (id) {
    case ws_msg::IDStart:
    case ws_msg::IDCloudInfo:
      return 0;  // the cloud peer's state and token
    case ws_msg::IDGroupServerState:
      return 1;  // the group server peer's
    case ws_msg::IDGetServerInfo:
      return 2;
    case ws_msg::IDProjectorList:
      return 3;
    case ws_msg::IDEnvList:
      return 4;
    case ws_msg::IDSensorVendor:
      return 5;
    case ws_msg::IDSupportState:
      return 6;
    case ws_msg::IDSetGroupServerIP:
      return 7;
    default:
      return -1;
  }
}
constexpr size_t kSlots = 8;

std::string acceptKey(const std::string& key) {
  std::string in = key + kAcceptGUID;
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, in.data(), in.size());
  beast::detail::finish(ctx, digest);
  return mqlib::utils::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// The queue between the producers (any thread) and the writer (the strand). Its lock is
// held only for a push or a take, never across anything that waits.
class outQueue {
 public:
  enum class putResult { queued, kept, full };

  // `why` names the bound when the message is refused. A refused message's `onRoom`, if
  // any, is kept for the next take.
  putResult put(outMsg m, std::string& why, std::function<void()>* onRoom = nullptr) {
    int slot = slotOf(m.id);
    std::lock_guard<std::mutex> lock(mutex_);
    auto refuse = [&] {
      if (onRoom && *onRoom) roomWaiters_.push_back(std::move(*onRoom));
      return putResult::full;
    };
    const size_t n = m.data.size();
    bool room = keptCount_ == 0 && q_.size() < kMsgChanCapacity && bytes_ + n <= kMsgChanMaxBytes;
    if (room && m.peer != 0 && slot < 0) {
      auto& sh = share(m.peer);
      if (sh.items >= kMsgChanPeerCapacity || sh.bytes + n > kMsgChanPeerMaxBytes) {
        why = fmt::format("the share of peer {} ({} of {} messages, {} of {} bytes)", m.peer,
                          sh.items, kMsgChanPeerCapacity, sh.bytes, kMsgChanPeerMaxBytes);
        return refuse();
      }
    }
    if (room) {
      push(std::move(m));
      return putResult::queued;
    }
    if (slot < 0) {
      why = fmt::format("the queue ({} of {} messages, {} of {} bytes)", q_.size(),
                        kMsgChanCapacity, bytes_, kMsgChanMaxBytes);
      return refuse();
    }
    auto& k = kept_[static_cast<size_t>(slot)];
    if (!k) ++keptCount_;
    k = keptMsg{std::move(m), ++keptSeq_};
    return putResult::kept;
  }

  // The writer's next message; kept ones move into the queue as room frees.
  std::optional<outMsg> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (q_.empty()) return std::nullopt;
    outMsg m = std::move(q_.front());
    q_.pop_front();
    bytes_ -= m.data.size();
    if (m.peer != 0) {
      auto& sh = share(m.peer);
      --sh.items;
      sh.bytes -= m.data.size();
    }
    refill();
    return m;
  }

  // The producers refused since the last take, to be told there may be room.
  std::vector<std::function<void()>> takeRoomWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(roomWaiters_, {});
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return q_.size() + keptCount_;
  }

 private:
  struct keptMsg {
    outMsg m;
    uint64_t order = 0;
  };
  struct peerShare {
    size_t items = 0;
    size_t bytes = 0;
  };

  peerShare& share(int peer) { return shares_[peer == ws_msg::PeerGroup ? 0 : 1]; }

  void push(outMsg m) {
    bytes_ += m.data.size();
    if (m.peer != 0) {
      auto& sh = share(m.peer);
      ++sh.items;
      sh.bytes += m.data.size();
    }
    q_.push_back(std::move(m));
  }

  // Kept messages, oldest first, while there is room for their count (their bytes are
  // bounded by the number of slots).
  void refill() {
    while (keptCount_ > 0 && q_.size() < kMsgChanCapacity) {
      std::optional<keptMsg>* oldest = nullptr;
      for (auto& k : kept_) {
        if (k && (!oldest || k->order < (*oldest)->order)) oldest = &k;
      }
      outMsg m = std::move((*oldest)->m);
      oldest->reset();
      --keptCount_;
      push(std::move(m));
    }
  }

  mutable std::mutex mutex_;
  std::deque<outMsg> q_;
  std::vector<std::function<void()>> roomWaiters_;
  size_t bytes_ = 0;
  std::array<peerShare, 2> shares_{};
  std::array<std::optional<keptMsg>, kSlots> kept_{};
  size_t keptCount_ = 0;
  uint64_t keptSeq_ = 0;
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(clientOptions opts, net::any_io_executor ex, std::shared_ptr<net::io_context> keep)
      : opts_(opts),
        keep_(std::move(keep)),
        strand_(net::make_strand(ex)),
        sock_(strand_),
        dialTimer_(strand_),
        connectTimer_(strand_),
        readTimer_(strand_),
        infoTimer_(strand_),
        closeTimer_(strand_),
        stallTimer_(strand_),
        rng_(std::random_device{}()) {}

  std::atomic<bool> getServer{false};

  // ---- any thread ----

  void start() {
    post([](session& s) {
      if (s.started_ || s.stopped_) return;
      s.started_ = true;
      s.dial();
    });
  }

  bool waitFirstConnection() { return firstConn_.get_future().get(); }

  void run() {
    post([](session& s) {
      s.running_ = true;
      s.startReading();
      s.pump();
    });
  }

  void stop() {
    post([](session& s) { s.shutdown(); });
  }

  // After stop(): waits (bounded) until the strand has carried the stop out, when another
  // thread runs it (the daemon's context); nothing of the session runs after that.
  void awaitStopped() {
    if (!keep_ || strand_.running_in_this_thread()) return;
    stoppedFuture_.wait_for(std::chrono::seconds(5));
  }

  RetCode send(const ws_msg::Pack& message) {
    outMsg m;
    m.id = message.GetMsgID();
    if (auto err = message.PackMessage(m.data)) {
      log::Warnf("pack msg failed, err:{}", err.Text());
      return utils::ReturnParamsInvalid;
    }
    if (isCfgListID(m.id)) m.seq = nextCfgSeq();
    if (auto* r = dynamic_cast<const ws_msg::CloudRequestMsg*>(&message)) m.peer = r->Peer;
    return put(std::move(m));
  }

  // false: refused at a bound, quietly; `onRoom` runs when the writer next takes a message.
  bool offer(const ws_msg::Pack& message, std::function<void()> onRoom) {
    outMsg m;
    m.id = message.GetMsgID();
    if (auto err = message.PackMessage(m.data)) {
      log::Warnf("pack msg failed, err:{}", err.Text());
      return true;
    }
    if (auto* r = dynamic_cast<const ws_msg::CloudRequestMsg*>(&message)) m.peer = r->Peer;
    if (stopping_) return true;
    std::string why;
    if (queue_.put(std::move(m), why, &onRoom) == outQueue::putResult::full) return false;
    kick();
    return true;
  }

  RetCode put(outMsg m) {
    if (stopping_) return utils::ReturnError;
    std::string why;
    ws_msg::ID id = m.id;
    size_t n = m.data.size();
    auto r = queue_.put(std::move(m), why);
    if (r == outQueue::putResult::full) {
      mqlib::metrics::DispatchRejected("local link");
      log::Warnf("local link queue is full: {}, drop msg id:{}, len:{}", why, id, n);
      return utils::ReturnError;
    }
    kick();
    return utils::ReturnOk;
  }

  size_t queued() const { return queue_.size(); }
  bool connected() const { return connected_.load(); }
  bool linkUp() const { return connected_.load() && !stalled_.load(); }

  void probe(std::function<void()> ack) {
    auto self = shared_from_this();
    net::post(strand_, [self, ack = std::move(ack)]() mutable {
      if (!self->connected_ || !self->stalled_) {
        ack();
        return;
      }
      self->pendingAcks_.push_back(std::move(ack));
    });
  }

 private:
  template <typename Fn>
  void post(Fn fn) {
    auto self = shared_from_this();
    net::post(strand_, [self, fn = std::move(fn)] { fn(*self); });
  }

  // Wakes the writer once per batch of puts.
  void kick() {
    if (kicked_.exchange(true)) return;
    post([](session& s) {
      s.kicked_ = false;
      s.pump();
    });
  }

  // ---- the strand only, below ----

  void shutdown() {
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    ++gen_;
    dialTimer_.cancel();
    connectTimer_.cancel();
    readTimer_.cancel();
    infoTimer_.cancel();
    closeTimer_.cancel();
    stallTimer_.cancel();
    closeSocket();
    if (connected_.exchange(false)) mqlib::metrics::LocalLinkConnected(false);
    resolveFirst(false);
    releaseAcks();
    stoppedPromise_.set_value();
  }

  void resolveFirst(bool ok) {
    if (firstSet_) return;
    firstSet_ = true;
    firstConn_.set_value(ok);
  }

  void closeSocket() {
    beast::error_code ignored;
    if (sock_.is_open()) {
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
      sock_.close(ignored);
    }
  }

  // Dialling: TCP connect and the opening handshake, both within handshakeTimeout.
  void dial() {
    if (stopped_) return;
    log::Debugf("init websocket now");
    getServer = false;
    const uint64_t g = ++gen_;  // what belonged to the last connection ends here
    infoTimer_.cancel();
    closeSocket();
    sock_ = tcp::socket(strand_);
    rbuf_.clear();
    dialTimedOut_ = false;
    connectTimer_.expires_after(opts_.handshakeTimeout);
    auto self = shared_from_this();
    connectTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_) return;
      self->dialTimedOut_ = true;
      self->closeSocket();
    });
    tcp::endpoint ep(net::ip::make_address_v4(kProxyWebsocketHost), opts_.port);
    sock_.async_connect(ep, [self, g](beast::error_code ec) {
      if (g != self->gen_) return;
      if (ec) return self->dialFailed(ec);
      beast::error_code ignored;
      // Every message goes out at once, without waiting to be coalesced with the next.
      self->sock_.set_option(tcp::no_delay(true), ignored);
      self->sendUpgrade(g);
    });
  }

  void sendUpgrade(uint64_t g) {
    std::array<unsigned char, 16> nonce;
    for (auto& b : nonce) b = static_cast<unsigned char>(rng_());
    wsKey_ = mqlib::utils::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    auto req =
        std::make_shared<http::request<http::empty_body>>(http::verb::get, kProxyWebsocketPath, 11);
    req->set(http::field::host, fmt::format("{}:{}", kProxyWebsocketHost, opts_.port));
    req->set(http::field::upgrade, "websocket");
    req->set(http::field::connection, "Upgrade");
    req->set(http::field::sec_websocket_key, wsKey_);
    req->set(http::field::sec_websocket_version, "13");
    req->set(http::field::origin,
             fmt::format("http://{}:{}{}", kProxyWebsocketHost, opts_.port, kProxyWebsocketPath));
    auto self = shared_from_this();
    http::async_write(sock_, *req, [self, g, req](beast::error_code ec, size_t) {
      if (g != self->gen_) return;
      if (ec) return self->dialFailed(ec);
      self->readUpgrade(g);
    });
  }

  void readUpgrade(uint64_t g) {
    auto res = std::make_shared<http::response_parser<http::string_body>>();
    res->header_limit(16 * 1024);
    res->body_limit(16 * 1024);
    auto self = shared_from_this();
    http::async_read(sock_, rbuf_, *res, [self, g, res](beast::error_code ec, size_t) {
      if (g != self->gen_) return;
      if (ec) return self->dialFailed(ec);
      const auto& r = res->get();
      if (r.result() != http::status::switching_protocols ||
          !beast::iequals(r[http::field::upgrade], "websocket") ||
          r[http::field::sec_websocket_accept] != acceptKey(self->wsKey_)) {
        return self->dialFailedText("bad handshake");
      }
      self->connectTimer_.cancel();
      self->onConnected(g);
    });
  }

  void dialFailed(const beast::error_code& ec) {
    dialFailedText(dialTimedOut_ ? std::string("i/o timeout") : errText(ec));
  }

  void dialFailedText(const std::string& what) {
    connectTimer_.cancel();
    closeSocket();
    std::string err = fmt::format("dial ws://{}:{}{}: {}", kProxyWebsocketHost, opts_.port,
                                  kProxyWebsocketPath, what);
    log::Warnf("init websocket client failed, err:{}, retry", shown(err));
    mqlib::metrics::LocalLinkError("connect failed: " + err);
    releaseAcks();  // dialling is progress of its own
    retryAfter(opts_.dialRetryWait);
  }

  void retryAfter(std::chrono::milliseconds wait) {
    if (stopped_) return;
    dialTimer_.expires_after(wait);
    auto self = shared_from_this();
    const uint64_t g = gen_;
    dialTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_) return;
      self->dial();
    });
  }

  void onConnected(uint64_t g) {
    connected_ = true;
    closing_ = false;
    closeSent_ = false;
    closeReceived_ = false;
    failText_.clear();
    inFrame_ = false;
    inMessage_ = false;
    discarding_ = false;
    message_.clear();
    ctrl_.clear();
    stalled_ = false;
    mqlib::metrics::LocalLinkConnected(true);
    // The greeting, in this order: both peers not connected, the server-information request
    // (asked again until answered), then the configuration lists kept from earlier.
    sendDisconnect(ws_msg::PeerCloud);
    sendDisconnect(ws_msg::PeerGroup);
    send(ws_msg::NewGetServerInfo());
    armServerInfo(g);
    syncCloudConfig();
    resolveFirst(true);
    readStarted_ = false;
    startReading();
    pump();
  }

  // Reading begins with run(): until then (start-up) no handler runs.
  void startReading() {
    if (!running_ || !connected_ || readStarted_) return;
    readStarted_ = true;
    armReadDeadline();
    readMore(gen_);
  }

 public:
  void sendDisconnect(ws_msg::PeerType peer) {
    if (peer == ws_msg::PeerCloud) {
      auto m = ws_msg::NewConnectInitData();
      m.CloudDomain = configure::Global().CloudServer.Host;
      m.CloudConnectState = ws_msg::ConnectError;
      m.CloudToken.clear();
      send(m);
      return;
    }
    auto m = ws_msg::NewGroupServerConnectData();
    m.CloudConnectState = ws_msg::ConnectError;
    m.CloudToken.clear();
    send(m);
  }

  void updateCloudInfo(ws_msg::PeerType peer, const std::string& token, ws_msg::CloudState state) {
    if (peer == ws_msg::PeerCloud) {
      auto m = ws_msg::NewCloudInfo();
      m.Token = token;
      m.State = state;
      send(m);
      return;
    }
    auto m = ws_msg::NewGroupServerConnectData();
    m.CloudConnectState = state;
    m.CloudToken = token;
    send(m);
  }

  void syncCloudConfig() {
    ws_msg::ID id;
    cfgCache entry;
    while (getCfgCacheMsg(id, entry)) {
      // Removed before it is queued: if the writer has to keep it again (the link went down
      // once more), that copy stays for the next connection.
      deleteCacheMsg(id, entry.seq);
      if (put(outMsg{id, entry.data, entry.seq, 0}) != utils::ReturnOk) return;
      if (log::Enabled(log::Level::Debug)) {
        log::Debugf("sync cfg cache msg:{} success", MaskedForLog(entry.data));
      }
    }
  }

 private:
  // The server-information request is asked again every interval until a peer report.
  void armServerInfo(uint64_t g) {
    infoTimer_.expires_after(opts_.serverInfoInterval);
    auto self = shared_from_this();
    infoTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_) return;
      if (self->getServer) {
        log::Debugf("has get server info");
        return;
      }
      self->send(ws_msg::NewGetServerInfo());
      self->armServerInfo(g);
    });
  }

  // ---- reading ----

  // The read deadline only reports that nothing arrived: the read stays outstanding.
  void armReadDeadline() {
    readTimer_.expires_after(opts_.readWait);
    auto self = shared_from_this();
    const uint64_t g = gen_;
    readTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_ || !self->sock_.is_open()) return;
      log::Warnf("recv msg faield:{}", code(utils::ReturnError));
      self->armReadDeadline();
    });
  }

  void readMore(uint64_t g) {
    if (g != gen_ || !sock_.is_open()) return;
    // Frames already buffered first.
    if (!parseFrames(g)) return;
    size_t want = 64 * 1024;
    if (inFrame_ && remaining_ > want) want = std::min<uint64_t>(remaining_, 1u << 20);
    auto self = shared_from_this();
    reading_ = true;
    sock_.async_read_some(rbuf_.prepare(want), [self, g](beast::error_code ec, size_t n) {
      if (g != self->gen_) return;
      self->reading_ = false;
      self->rbuf_.commit(n);
      if (ec) return self->readFailed(ec);
      self->readMore(g);
    });
  }

  // Takes every whole piece out of the buffer. False when the connection has ended.
  bool parseFrames(uint64_t g) {
    for (;;) {
      if (g != gen_ || !sock_.is_open()) return false;
      if (!inFrame_) {
        int r = parseHeader();
        if (r == 0) return true;  // more bytes needed
        if (r < 0) {
          failConnection();
          return false;
        }
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rbuf_.size()));
      if (n > 0) {
        const char* p = static_cast<const char*>(rbuf_.data().data());
        if (isControl(opcode_)) {
          control_.append(p, n);
        } else if (!discarding_) {
          message_.append(p, n);
        }
        rbuf_.consume(n);
        remaining_ -= n;
      }
      if (remaining_ > 0) return true;
      inFrame_ = false;
      frameDone();
    }
  }

  static bool isControl(uint8_t op) { return (op & 0x8) != 0; }

  // 1: a header was taken; 0: more bytes needed; -1: a protocol error (failText_ says which).
  int parseHeader() {
    const size_t have = rbuf_.size();
    if (have < 2) return 0;
    const auto* p = static_cast<const unsigned char*>(rbuf_.data().data());
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (have < 4) return 0;
      len = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (have < 10) return 0;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
      if (len >> 63) return protocolError("bad frame length");
    }
    if (p[0] & 0x70) return protocolError("unexpected reserved bits");
    if (masked) return protocolError("bad MASK");
    if (isControl(op)) {
      if (op != opClose && op != opPing && op != opPong) return protocolError("unknown opcode");
      if (!fin || len > 125) return protocolError("bad control frame");
    } else if (op == opCont) {
      if (!inMessage_) return protocolError("continuation after final message frame");
    } else if (op == opText || op == opBinary) {
      if (inMessage_) return protocolError("message start before final message frame");
      inMessage_ = true;
      discarding_ = false;
      message_.clear();
      messageLen_ = 0;
    } else {
      return protocolError("unknown opcode");
    }
    rbuf_.consume(head);
    opcode_ = op;
    fin_ = fin;
    remaining_ = len;
    inFrame_ = true;
    if (isControl(op)) {
      control_.clear();
    } else {
      messageLen_ += len;
      if (!discarding_ && messageLen_ > kMaxLocalMessage) {
        discarding_ = true;
        message_.clear();
        message_.shrink_to_fit();
      }
    }
    return 1;
  }

  int protocolError(const char* what) {
    failText_ = what;
    return -1;
  }

  void frameDone() {
    if (isControl(opcode_)) return controlFrame();
    if (!fin_) return;
    inMessage_ = false;
    if (closing_) {
      message_.clear();
      return;  // after a close frame nothing more is taken
    }
    if (discarding_) {
      discarding_ = false;
      log::Warnf("drop ws msg of {} bytes: over the read limit of {} bytes", messageLen_,
                 kMaxLocalMessage);
      armReadDeadline();
      return;
    }
    std::string bytes = std::move(message_);
    message_.clear();
    deliver(bytes);
  }

  void deliver(const std::string& bytes) {
    armReadDeadline();
    if (bytes.empty()) {
      log::Warnf("recv msg faield:{}", code(utils::ReturnOk));
      return;
    }
    mqlib::metrics::LocalMessage(mqlib::metrics::Dir::In);
    RetCode r = process(bytes);
    if (r != utils::ReturnOk) {
      log::Warnf("process msg:{} failed, ret:{}", MaskedForLog(bytes), code(r));
    }
  }

  void controlFrame() {
    switch (opcode_) {
      case opPing:
        if (!closing_) writeControl(opPong, control_);
        [[fallthrough]];
      case opPong:
        if (closing_) return;
        armReadDeadline();
        log::Warnf("recv msg faield:{}", code(utils::ReturnOk));
        return;
      case opClose:
        break;
    }
    if (closeReceived_) return;
    closeReceived_ = true;
    if (!closing_) {
      // The close frame ends the reading of messages; the reconnection follows the end of
      // the connection, which the closing handshake bounds.
      log::Warnf("handle frame err {}", "EOF");
      log::Warnf("recv msg faield:{}", code(utils::ReturnError));
    }
    if (closeSent_) {
      // Our close frame was answered: the handshake is complete.
      endNow();
      return;
    }
    std::string payload;
    if (control_.size() >= 2) payload = control_.substr(0, 2);
    startClose(payload);
  }

  // Sends a close frame (once) and bounds the closing handshake.
  void startClose(const std::string& payload) {
    if (!closing_) {
      closing_ = true;
      connected_ = false;
      mqlib::metrics::LocalLinkConnected(false);
      mqlib::metrics::LocalLinkError("connection closing");
      readTimer_.cancel();
      releaseAcks();
    }
    if (!closeSent_) writeControl(opClose, payload);
    closeTimer_.expires_after(opts_.handshakeTimeout);
    auto self = shared_from_this();
    const uint64_t g = gen_;
    closeTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_) return;
      // The peer did not finish the closing handshake in time.
      self->endText_ = "close handshake timed out";
      self->endNow();
    });
  }

  // A protocol error: the connection is failed (a close frame, then the socket is closed).
  void failConnection() {
    log::Warnf("new frame reader err {}, websocket is closed", shown(failText_));
    reported_ = true;
    std::string payload;
    payload.push_back(static_cast<char>(kCloseProtocol >> 8));
    payload.push_back(static_cast<char>(kCloseProtocol & 0xff));
    closeAfterWrite_ = true;
    startClose(payload);
    // Nothing more is read: the connection ends once the close frame is out (or the bound).
  }

  // Ends the connection now: through the outstanding read's failure, or directly.
  void endNow() {
    closeSocket();
    if (!reading_) connectionEnded();
  }

  void readFailed(const beast::error_code& ec) {
    if (stopped_) return;
    if (inFrame_ && remaining_ > 0 && !isControl(opcode_) && !closing_) {
      // The stream ended inside a frame's payload: what was read is handed on as it is.
      log::Infof("read frame data err {}", "unexpected EOF");
      inFrame_ = false;
      inMessage_ = false;
      if (!discarding_) {
        std::string bytes = std::move(message_);
        message_.clear();
        deliver(bytes);
      }
      discarding_ = false;
    }
    if (!reported_) {
      std::string text = endText_;
      if (text.empty()) {
        // Our own close of the socket once the closing handshake was complete: the end of
        // the stream, as the peer's would have been.
        bool ours = ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
        text = ours ? std::string("EOF") : errText(ec);
      }
      log::Warnf("new frame reader err {}, websocket is closed", shown(text));
    }
    connectionEnded();
  }

  void connectionEnded() {
    ++gen_;
    if (writing_ && current_) {
      // Handed to the socket, never finished: lost like a failed write.
      log::Warnf("write msg:{} err:{}, len:{}", MaskedForLog(current_->data),
                 "use of closed network connection", 0);
      keepCfg(*current_);
    }
    current_.reset();
    readTimer_.cancel();
    infoTimer_.cancel();
    closeTimer_.cancel();
    stallTimer_.cancel();
    closeSocket();
    reported_ = false;
    endText_.clear();
    closeAfterWrite_ = false;
    writing_ = false;
    stalled_ = false;
    ctrl_.clear();
    connected_ = false;
    closing_ = false;
    mqlib::metrics::LocalLinkConnected(false);
    mqlib::metrics::LocalLinkError("connection closed");
    releaseAcks();
    log::Warnf("ws is closed, reinit next second");
    retryAfter(opts_.reconnectDelay);
    pump();  // what waits now is dropped, as while disconnected
  }

  // ---- writing ----

  void writeControl(uint8_t op, const std::string& payload) {
    if (op == opClose) closeSent_ = true;
    ctrl_.push_back(std::make_shared<std::string>(frame(op, payload)));
    pump();
  }

  std::string frame(uint8_t op, std::string_view payload) {
    std::string f;
    const size_t n = payload.size();
    f.reserve(n + 14);
    f.push_back(static_cast<char>(0x80 | op));
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
    }
    uint32_t key = static_cast<uint32_t>(rng_());
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    f.append(reinterpret_cast<const char*>(k), 4);
    const size_t start = f.size();
    f.append(payload);
    char* d = f.data() + start;
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(d[i] ^ k[i & 3]);
    return f;
  }

  // Writes the next frame when none is being written: control frames first, then the queue.
  void pump() {
    if (writing_ || !running_) return;
    if (!connected_ && !closing_) {
      // Disconnected: what is taken now is lost (a configuration list is kept for the next
      // connection).
      while (auto m = queue_.take()) {
        log::Warnf("ws client is closed");
        keepCfg(*m);
      }
      wakeRoomWaiters();
      return;
    }
    if (!ctrl_.empty()) {
      wframe_ = std::move(ctrl_.front());
      ctrl_.pop_front();
      current_.reset();
      startWrite();
      return;
    }
    if (closing_) return;  // nothing but control frames after a close frame
    for (;;) {
      auto m = queue_.take();
      wakeRoomWaiters();
      if (!m) {
        stallTimer_.cancel();
        markProgress();
        return;
      }
      // An older list of a kind (a replay) after a newer one was written: the local server
      // has the newer one already.
      if (m->seq != 0 && isCfgListID(m->id)) {
        uint64_t& last = lastCfgWritten_[m->id - ws_msg::IDProjectorList];
        if (m->seq < last) continue;
        last = m->seq;  // written now, or kept for the next connection
      }
      wframe_ = std::make_shared<std::string>(frame(opText, m->data));
      current_ = std::move(*m);
      startWrite();
      return;
    }
  }

  // Producers refused at a bound hear that a message left the queue.
  void wakeRoomWaiters() {
    for (auto& f : queue_.takeRoomWaiters()) net::post(strand_, std::move(f));
  }

  void startWrite() {
    writing_ = true;
    const uint64_t g = gen_;
    auto self = shared_from_this();
    stallTimer_.expires_after(opts_.writeStall);
    stallTimer_.async_wait([self, g](beast::error_code ec) {
      if (ec || g != self->gen_ || !self->writing_) return;
      if (!self->stalled_.exchange(true)) {
        mqlib::metrics::LocalLinkStalled(true);
        mqlib::metrics::LocalLinkError("write stalled");
      }
    });
    // The frame lives as long as the write, also past the end of its connection.
    net::async_write(sock_, net::buffer(*wframe_),
                     [self, g, f = wframe_](beast::error_code ec, size_t n) {
                       if (g != self->gen_) return;
                       self->writeDone(ec, n);
                     });
  }

  void writeDone(const beast::error_code& ec, size_t n) {
    writing_ = false;
    markProgress();
    if (current_) {
      outMsg& m = *current_;
      if (ec) {
        log::Warnf("write msg:{} err:{}, len:{}", MaskedForLog(m.data), shown(errText(ec)), n);
        keepCfg(m);
      } else if (n == 0) {
        log::Warnf("write count=0 msg:{}", MaskedForLog(m.data));
      } else {
        mqlib::metrics::LocalMessage(mqlib::metrics::Dir::Out);
        if (log::Enabled(log::Level::Debug)) {
          log::Debugf("write msg:{} success", MaskedForLog(m.data));
        }
      }
      current_.reset();
    } else if (closeAfterWrite_ && closeSent_ && ctrl_.empty()) {
      // Our close frame of a failed connection is out: end it now.
      closeAfterWrite_ = false;
      endNow();
      return;
    }
    pump();
  }

  void markProgress() {
    if (stalled_.exchange(false)) mqlib::metrics::LocalLinkStalled(false);
    releaseAcks();
  }

  void releaseAcks() {
    auto acks = std::move(pendingAcks_);
    pendingAcks_.clear();
    for (auto& a : acks) a();
  }

  void keepCfg(const outMsg& m) {
    if (m.seq != 0 && isCfgListID(m.id)) addCfgCacheData(m.id, m.data, m.seq);
  }

 public:
  RetCode process(const std::string& bytes);

 private:
  const clientOptions opts_;
  std::shared_ptr<net::io_context> keep_;  // the daemon's context, when it is the one used
  net::strand<net::any_io_executor> strand_;
  tcp::socket sock_;
  net::steady_timer dialTimer_, connectTimer_, readTimer_, infoTimer_, closeTimer_, stallTimer_;
  std::mt19937 rng_;

  outQueue queue_;
  std::atomic<bool> kicked_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stalled_{false};

  std::promise<bool> firstConn_;
  std::promise<void> stoppedPromise_;
  std::shared_future<void> stoppedFuture_{stoppedPromise_.get_future().share()};

  // The strand only.
  bool firstSet_ = false;
  bool started_ = false;
  bool stopped_ = false;
  bool running_ = false;
  bool readStarted_ = false;  // on the current connection
  uint64_t gen_ = 0;          // one per connection attempt; handlers of an older one do nothing
  bool dialTimedOut_ = false;
  std::string wsKey_;
  beast::flat_buffer rbuf_;
  // The frame being read.
  bool inFrame_ = false;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint64_t remaining_ = 0;
  std::string control_;
  // The message being read (fragments joined).
  bool inMessage_ = false;
  bool discarding_ = false;
  uint64_t messageLen_ = 0;
  std::string message_;
  // Closing.
  bool closing_ = false;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool closeAfterWrite_ = false;
  bool reported_ = false;  // the end of this connection has been logged already
  std::string failText_;
  std::string endText_;
  // Writing.
  bool writing_ = false;
  bool reading_ = false;  // a read is outstanding
  std::shared_ptr<std::string> wframe_;
  std::optional<outMsg> current_;  // the message being written; none for a control frame
  std::deque<std::shared_ptr<std::string>> ctrl_;
  uint64_t lastCfgWritten_[3] = {0, 0, 0};
  std::vector<std::function<void()>> pendingAcks_;
};

RetCode session::process(const std::string& bytes) {
  ws_msg::Head head;
  if (auto err = head.UnPackMessage(bytes)) {
    log::Warnf("json unmarshal ws msg:{} failed, err:{}", MaskedForLog(bytes), shown(err.Text()));
    return utils::ReturnError;
  }
  auto it = gWSMsgMap.find(head.ID);
  if (it == gWSMsgMap.end()) {
    log::Debugf("ignore ws msg, msgID:{}", head.ID);
    return utils::ReturnOk;
  }
  if (head.ID != ws_msg::IDForwardCloudMsg && log::Enabled(log::Level::Debug)) {
    log::Debugf("recv msg info :{}", MaskedForLog(bytes));
  }
  RetCode r = it->second(bytes);
  if (r != utils::ReturnOk) {
    log::Warnf("process ws msg:{} failed, ret:{}", MaskedForLog(bytes), code(r));
    return utils::ReturnError;
  }
  return utils::ReturnOk;
}

// ---- client ----

namespace {

std::shared_ptr<session> makeSession(const clientOptions& opts, net::any_io_executor ex) {
  std::shared_ptr<net::io_context> keep;
  if (!ex) {
    keep = mqlib::utils::IOShared();
    ex = keep->get_executor();
  }
  return std::make_shared<session>(opts, std::move(ex), std::move(keep));
}

}  // namespace

client::client(clientOptions opts, net::any_io_executor ex)
    : opts_(opts), sess_(makeSession(opts_, std::move(ex))), getServer(sess_->getServer) {}

client::~client() {
  stop();
  sess_->awaitStopped();
}

void client::start() {
  sess_->start();
}

void client::init() {
  sess_->start();
  sess_->waitFirstConnection();
}

void client::run() {
  sess_->run();
}

RetCode client::sendToMsgChan(const ws_msg::Pack& message) {
  return sess_->send(message);
}

bool client::offerToMsgChan(const ws_msg::Pack& message, std::function<void()> onRoom) {
  return sess_->offer(message, std::move(onRoom));
}

void client::sendInitData() {
  sendDisconnect(ws_msg::PeerCloud);
  sendDisconnect(ws_msg::PeerGroup);
}

void client::sendDisconnect(ws_msg::PeerType peer) {
  sess_->sendDisconnect(peer);
}

void client::updateCloudInfo(ws_msg::PeerType peer, const std::string& token,
                             ws_msg::CloudState state) {
  sess_->updateCloudInfo(peer, token, state);
}

void client::syncCloudConfig() {
  sess_->syncCloudConfig();
}

RetCode client::process(const std::string& bytes) {
  return sess_->process(bytes);
}

void client::stop() {
  sess_->stop();
}

bool client::connected() const {
  return sess_->connected();
}

bool client::linkUp() const {
  return sess_->linkUp();
}

size_t client::queued() const {
  return sess_->queued();
}

void client::probe(std::function<void()> ack) {
  sess_->probe(std::move(ack));
}

}  // namespace proxy::websocket
