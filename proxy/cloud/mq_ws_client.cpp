#include "proxy/cloud/mq_ws_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lib/protocol/msg/msg.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"
#include "proxy/cloud/client.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

namespace {

std::atomic<int64_t> gLive{0};

// What a message towards the cloud carries besides the local server's bytes, at most: the
// PUBLISH's fixed header, topic length, packet identifier and properties, and the payload
// head, beside the topic itself.
constexpr size_t kPublishOverhead = 64;

// A read buffer that grew beyond this is given back after the message.
constexpr size_t kKeepReadBuffer = 64 * 1024;

// The I/O context of every session: the daemon's one (lib/utils/io.h). A session keeps it
// alive: a handler may hold a session at the end of the process.
struct tunnelIO {
  std::shared_ptr<net::io_context> ctx = mqlib::utils::IOShared();
  net::io_context& ioc = *ctx;
};

std::shared_ptr<tunnelIO> sharedIO() {
  static const auto io = std::make_shared<tunnelIO>();
  return io;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The local connection and every I/O object of one session; strand only.
struct mqWSClient::conn {
  using strandT = net::strand<net::io_context::executor_type>;
  using streamT = bws::stream<beast::tcp_stream>;

  conn(std::shared_ptr<tunnelIO> io_, const mqWSConfig& cfg_)
      : io(std::move(io_)),
        cfg(cfg_),
        strand(net::make_strand(io->ioc)),
        retryTimer(strand),
        idleTimer(strand),
        deadlineTimer(strand),
        closeTimer(strand) {}

  void closeSocket() {
    if (!ws) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
  }

  std::shared_ptr<tunnelIO> io;
  const mqWSConfig cfg;
  strandT strand;
  std::optional<streamT> ws;  // a new stream for every connect attempt
  bool open = false;          // `conn` of the session: set once connected, cleared at teardown
  bool closedByUs = false;    // the close bound ran out: the socket was closed on purpose
  beast::flat_buffer rbuf;
  std::string writing;  // the message being written
  net::steady_timer retryTimer, idleTimer, deadlineTimer, closeTimer;
};

std::string tunnelKey(const mqlib::mq::PeerInfo& peer) {
  return fmt::format("{:05}:{}", peer.seqID, peer.responseTopic);
}

mqWSClient::mqWSClient(std::string key, std::string logKey, mqWSConfig cfg)
    : key_(std::move(key)),
      logKey_(mqlib::utils::PrintableForLog(logKey.empty() ? key_ : logKey)),
      cfg_(std::make_shared<const mqWSConfig>(std::move(cfg))),
      startMs_(steadyMs()),
      gate_(std::make_shared<tunnelGate>()),
      fromMQMsgChan(std::make_shared<mqlib::utils::Chan<std::string>>(cfg_->queueCapacity)),
      stopChan(std::make_shared<mqlib::utils::Chan<uint8_t>>(cfg_->stopCapacity)) {
  updateTime = steadyMs();
  ++gLive;
}

mqWSClient::~mqWSClient() {
  if (conn_) conn_->closeSocket();
  --gLive;
}

int64_t mqWSClient::liveSessions() {
  return gLive.load();
}

std::shared_ptr<mqWSClient> mqWSClient::newMQWSClient(std::shared_ptr<mqlib::mq::Client> mqClient,
                                                      const mqlib::mq::PeerInfo& peerInfo,
                                                      std::weak_ptr<client> owner,
                                                      const mqWSConfig& cfg,
                                                      std::shared_ptr<tunnelGate> gate) {
  if (!mqClient) return nullptr;
  auto s = std::make_shared<mqWSClient>(tunnelKey(peerInfo), peerInfo.GetPeerID(), cfg);
  if (gate) s->gate_ = std::move(gate);
  if (auto o = owner.lock()) s->peerType_ = o->peerType;
  s->peer = mqlib::mq::NewWSServer(mqClient, peerInfo);
  s->owner_ = std::move(owner);
  s->conn_ = std::make_shared<conn>(sharedIO(), cfg);
  return s;
}

int64_t mqWSClient::nowMs() const {
  return steadyMs();
}

// ---- from other tasks ----

void mqWSClient::start() {
  if (!conn_) return;
  net::post(conn_->strand, [self = shared_from_this()] { self->run(); });
}

void mqWSClient::queueFromMQ(std::string msg) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop) {
      log::Warnf("client has stopped, recv msg:{} from peer:{}", mqlib::utils::MaskedForLog(msg),
                 logKey_);
      return;
    }
    const size_t len = msg.size();
    // Behind the ones already waiting, to keep the order.
    // (A failed TryPut would have taken the message: room is checked first. Under the
    // session lock no one else puts, so the room seen is the room there is.)
    if (waiting_.empty() && queueHasRoomLocked(len)) {
      queuedBytes_ += len;
      fromMQMsgChan->TryPut(std::move(msg));
    } else if (waiting_.size() < cfg_->waitingCapacity &&
               waitingBytes_ + len <= cfg_->waitingBytes) {
      waitingBytes_ += len;
      waiting_.push_back(std::move(msg));
    } else {
      log::Warnf("ws msg queue of :{} is full, drop msg len:{}", logKey_, len);
      return;
    }
  }
  if (conn_) net::post(conn_->strand, [self = shared_from_this()] { self->pump(); });
}

bool mqWSClient::queueHasRoomLocked(size_t len) const {
  if (fromMQMsgChan->Size() >= fromMQMsgChan->Capacity()) return false;
  // One message always fits into an empty queue, whatever its size (it is at most one
  // inbound packet).
  return fromMQMsgChan->Size() == 0 || queuedBytes_ + len <= cfg_->queueBytes;
}

void mqWSClient::refillLocked() {
  while (!waiting_.empty() && queueHasRoomLocked(waiting_.front().size())) {
    const size_t len = waiting_.front().size();
    queuedBytes_ += len;
    fromMQMsgChan->TryPut(std::move(waiting_.front()));
    waiting_.pop_front();
    waitingBytes_ -= len;
  }
}

void mqWSClient::whenNoticeSent(std::shared_ptr<void> token) {
  std::lock_guard<std::mutex> lock(mutex);
  if (noticeDone_) return;  // let go of at once
  noticeWaiters_.push_back(std::move(token));
}

void mqWSClient::markOpened() {
  counted_ = true;
  mqlib::metrics::TunnelOpened(peerType_);
}

void mqWSClient::noteEnd(mqlib::metrics::TunnelEnd cause) {
  uint8_t none = kNoCause;
  endCause_.compare_exchange_strong(none, static_cast<uint8_t>(cause));
}

manager::status::TunnelView mqWSClient::view() const {
  manager::status::TunnelView v;
  v.peer = peerType_;
  v.key = logKey_;
  v.state = stop.load() ? "ended" : open_.load() ? "open" : "connecting";
  const int64_t now = steadyMs();
  v.ageSeconds = static_cast<double>(now - startMs_) / 1000.0;
  v.idleSeconds = static_cast<double>(now - updateTime.load()) / 1000.0;
  v.queued = fromMQMsgChan ? fromMQMsgChan->Size() : 0;
  v.bytesIn = bytesIn_.load();
  v.bytesOut = bytesOut_.load();
  return v;
}

void mqWSClient::touch() {
  updateTime = nowMs();
}

void mqWSClient::stopNow() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopChan) {
      log::Warnf("stop mq websocket now chan is nil");
      return;
    }
    const size_t n = stopChan->Size();
    if (n < stopChan->Capacity()) {
      stopChan->TryPut(1);
    } else {
      log::Warnf("stop chan len ={}, error, close it now", n);
      stopChan->Close();
      stopChan.reset();
    }
  }
  if (conn_) net::post(conn_->strand, [self = shared_from_this()] { self->onStopSignal(); });
}

void mqWSClient::sendToPeer(uint8_t code, uint32_t id, std::string data) {
  std::shared_ptr<mqlib::mq::WSServer> p;
  {
    std::lock_guard<std::mutex> lock(mutex);
    p = peer;
  }
  mqlib::utils::Error err;
  if (!p) {
    err = mqlib::mq::peerIsEmpty();
  } else {
    const size_t size = data.size();
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->msgs += 1;
      gate_->bytes += size;
    }
    mqlib::metrics::TunnelUnacked(+1);
    err = p->Write(code, id, data, [gate = gate_, size, cfg = cfg_](const mqlib::utils::Error& e) {
      if (e) log::Warnf("send to peer failed, err:{}", e.Text());
      sent(gate, size, *cfg);
    });
    if (err) sent(gate_, size, *cfg_);
  }
  if (err) log::Warnf("send to peer failed, err:{}", err.Text());
}

void mqWSClient::sent(const std::shared_ptr<tunnelGate>& gate, size_t size, const mqWSConfig& cfg) {
  std::vector<std::weak_ptr<mqWSClient>> wake;
  mqlib::metrics::TunnelUnacked(-1);
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->msgs -= 1;
    gate->bytes -= size;
    if (gate->msgs < cfg.maxInFlight && gate->bytes < cfg.maxInFlightBytes) {
      wake.swap(gate->paused);
    }
  }
  for (auto& w : wake) {
    if (auto s = w.lock()) {
      net::post(s->conn_->strand, [s] { s->resumeRead(); });
    }
  }
}

bool mqWSClient::pauseIfTooMuchOut() {
  std::lock_guard<std::mutex> lock(gate_->mu);
  if (gate_->msgs < conn_->cfg.maxInFlight && gate_->bytes < conn_->cfg.maxInFlightBytes) {
    return false;
  }
  // Under the gate's lock: the send that brings the figures down sees this session.
  gate_->paused.push_back(weak_from_this());
  readPaused_ = true;
  return true;
}

size_t mqWSClient::readLimit() const {
  std::shared_ptr<mqlib::mq::WSServer> p;
  {
    std::lock_guard<std::mutex> lock(mutex);
    p = peer;
  }
  uint64_t max = mqlib::mq::kMQTTMaxPacket;
  size_t overhead = kPublishOverhead;
  if (p) {
    if (auto mq = p->mqttClient.lock()) max = mq->MaxPacketSize();
    overhead += p->peerTopic.size();
  }
  return max > overhead ? static_cast<size_t>(max - overhead) : 1;
}

// ---- on the strand ----

void mqWSClient::run() {
  updateTime = nowMs();
  init(1);
}

void mqWSClient::init(int n) {
  auto& c = *conn_;
  if (stop) {
    destroy();
    return;
  }
  c.ws.emplace(c.strand);
  auto& lowest = beast::get_lowest_layer(*c.ws);
  lowest.expires_after(c.cfg.readDeadline);
  beast::error_code ec;
  auto addr = net::ip::make_address(c.cfg.host, ec);
  if (ec) {
    connectFailed(n, fmt::format("bad host {}: {}", c.cfg.host, ec.message()));
    return;
  }
  net::ip::tcp::endpoint ep(addr, c.cfg.port);
  lowest.async_connect(ep, [self = shared_from_this(), n](beast::error_code ec) {
    auto& c = *self->conn_;
    if (ec) {
      self->connectFailed(n, ec.message());
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*c.ws).socket().set_option(net::ip::tcp::no_delay(true), ignored);
    beast::get_lowest_layer(*c.ws).expires_never();
    bws::stream_base::timeout opt{};
    opt.handshake_timeout = c.cfg.readDeadline;
    opt.idle_timeout = bws::stream_base::none();
    opt.keep_alive_pings = false;
    c.ws->set_option(opt);
    const std::string origin = fmt::format("http://{}:{}{}", c.cfg.host, c.cfg.port, c.cfg.path);
    c.ws->set_option(bws::stream_base::decorator([origin](bws::request_type& req) {
      req.set(beast::http::field::origin, origin);
      req.erase(beast::http::field::user_agent);
    }));
    // One frame per message.
    c.ws->auto_fragment(false);
    // As large as the broker takes from us (Beast's default would end at 16 MiB).
    c.ws->read_message_max(self->readLimit());
    c.ws->async_handshake(fmt::format("{}:{}", c.cfg.host, c.cfg.port), c.cfg.path,
                          [self, n](beast::error_code ec) {
                            if (ec) {
                              self->connectFailed(n, ec.message());
                              return;
                            }
                            self->conn_->open = true;
                            self->open_ = true;
                            self->startLoop();
                          });
  });
}

void mqWSClient::connectFailed(int n, const std::string& err) {
  auto& c = *conn_;
  log::Warnf("init websocket client failed, err:dial ws://{}:{}{}: {}, retry", c.cfg.host,
             c.cfg.port, c.cfg.path, err);
  c.closeSocket();
  // The wait follows every failed attempt, the last one too.
  c.retryTimer.expires_after(c.cfg.retryDelay);
  c.retryTimer.async_wait([self = shared_from_this(), n](beast::error_code ec) {
    if (ec) return;
    if (n < self->conn_->cfg.connectAttempts && !self->stop) {
      self->init(n + 1);
    } else {
      self->noteEnd(mqlib::metrics::TunnelEnd::Error);
      self->destroy();  // the local connection could not be made
    }
  });
}

void mqWSClient::startLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    loopStop_ = stopChan;
  }
  readWSClientMsg();
  updateTime = nowMs();
  loopRunning_ = true;
  idleCheck();
  onStopSignal();  // signals that came while connecting
  if (loopRunning_) pump();
}

void mqWSClient::onStopSignal() {
  if (!loopRunning_) return;
  if (!loopStop_ || loopStop_->TryGet() || loopStop_->Closed()) leaveLoop();
}

void mqWSClient::pump() {
  auto& c = *conn_;
  if ((!loopRunning_ && !draining_) || writing_) return;
  auto m = fromMQMsgChan->TryGet();
  if (m) {
    std::lock_guard<std::mutex> lock(mutex);
    queuedBytes_ -= std::min(queuedBytes_, m->size());
    refillLocked();
  }
  if (!m) {
    // Everything queued before the stop is written: now the close.
    if (draining_) {
      draining_ = false;
      c.closeTimer.cancel();
      destroy();
    }
    return;
  }
  updateTime = nowMs();
  if (log::Enabled(log::Level::Debug))
    log::Debugf("recv msg from mq :{}", mqlib::utils::MaskedForLog(*m));
  c.writing = std::move(*m);
  bytesIn_ += c.writing.size();
  mqlib::metrics::TunnelFrame(mqlib::metrics::Dir::In, c.writing.size());
  writing_ = true;
  c.ws->text(true);
  c.ws->async_write(
      net::buffer(c.writing), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->writing_ = false;
        if (ec) {
          log::Warnf("write msg :{} failed, n:{},err:{}",
                     mqlib::utils::MaskedForLog(self->conn_->writing), n, ec.message());
        }
        self->conn_->writing.clear();
        self->pump();
      });
}

void mqWSClient::idleCheck() {
  auto& c = *conn_;
  c.idleTimer.expires_after(c.cfg.idleCheck);
  c.idleTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->loopRunning_) return;
    if (self->nowMs() - self->updateTime.load() >= self->conn_->cfg.idleLimit.count()) {
      log::Warnf("mq websocket is time out, close now");
      self->noteEnd(mqlib::metrics::TunnelEnd::Idle);
      self->stopNow();
    }
    self->idleCheck();
  });
}

void mqWSClient::readWSClientMsg() {
  auto& c = *conn_;
  reading_ = true;
  armDeadline();
  // async_read gathers every fragment of a message: a fragmented local message goes to the
  // cloud as one broker message, never fragment by fragment. The cloud cannot tell the
  // fragments of one message apart from whole messages, so pieces sent one by one would
  // reach it as several messages it cannot join.
  c.ws->async_read(c.rbuf, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec == bws::error::message_too_big) {
      self->noteEnd(mqlib::metrics::TunnelEnd::Error);
      // Could not be delivered to the cloud anyway.
      log::Warnf(
          "message of the local server is larger than the limit of {} bytes, end "
          "session:{}",
          self->readLimit(), self->logKey_);
    }
    auto& c = *self->conn_;
    if (!ec) {
      std::string data = beast::buffers_to_string(c.rbuf.data());
      c.rbuf.consume(c.rbuf.size());
      if (c.rbuf.capacity() > kKeepReadBuffer) c.rbuf = beast::flat_buffer();
      if (log::Enabled(log::Level::Debug)) {
        log::Debugf("data len :{}, msg:{}", data.size(), mqlib::utils::MaskedForLog(data));
      }
      self->bytesOut_ += data.size();
      mqlib::metrics::TunnelFrame(mqlib::metrics::Dir::Out, data.size());
      self->sendToPeer(mqlib::msg::ReturnSuccess, mqlib::msg::IDWSTextMsgRes, std::move(data));
      if (!self->stop) {
        // The broker is behind: the next frame waits until it has caught up.
        if (self->pauseIfTooMuchOut()) return;
        self->readWSClientMsg();
        return;
      }
    } else if (!self->stop) {
      // The local server ended the connection (close frame, end of stream, reset): the
      // session ends now.
      log::Warnf("new frame reader err {}, websocket is closed", ec.message());
      self->noteEnd(mqlib::metrics::TunnelEnd::LocalClosed);
    } else {
      // Our own close has ended the read: the normal end of a session.
      log::Warnf("new fram reader failed, err:{}", ec.message());
    }
    self->reading_ = false;
    c.deadlineTimer.cancel();
    self->stopNow();
    log::Infof("mq ws client recv routing stop");
  });
}

void mqWSClient::resumeRead() {
  if (!readPaused_ || stop) return;
  readPaused_ = false;
  if (pauseIfTooMuchOut()) return;
  readWSClientMsg();
}

void mqWSClient::armDeadline() {
  auto& c = *conn_;
  c.deadlineTimer.expires_after(c.cfg.readDeadline);
  c.deadlineTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->reading_ || self->stop || self->readPaused_) return;
    // Nothing arrived in time; the read stays pending.
    log::Warnf("new fram reader failed, err:i/o timeout");
    self->armDeadline();
  });
}

void mqWSClient::leaveLoop() {
  auto& c = *conn_;
  loopRunning_ = false;
  log::Infof("stop now");
  log::Infof("mq ws client run stop now");
  c.idleTimer.cancel();
  // What the cloud sent before the stop is written first, in order (pump tears down once
  // the queue is empty), within the close bound: a local server that no longer reads
  // loses its socket instead.
  draining_ = true;
  c.closeTimer.expires_after(c.cfg.closeBound);
  c.closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->draining_) return;
    log::Warnf("ws :{} did not take its queued messages in time, close now", self->logKey_);
    self->draining_ = false;
    self->conn_->open = false;
    self->conn_->closeSocket();
    self->destroy();
  });
  pump();
}

void mqWSClient::destroy() {
  auto& c = *conn_;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop) return;
    stop = true;
    fromMQMsgChan->Close();
    if (stopChan) {
      stopChan->Close();
      stopChan.reset();
    }
  }
  c.retryTimer.cancel();
  if (!c.open) {
    c.closeSocket();
    endNotice();
    return;
  }
  c.open = false;
  if (!reading_) {
    // The local server has ended the connection already.
    c.closeSocket();
    endNotice();
    return;
  }
  // Close frame with status 1000, then at once the end notice: the local server's answer is
  // awaited only to close the socket cleanly, and one that does not answer in time loses
  // the socket (not a failure).
  c.closeTimer.expires_after(c.cfg.closeBound);
  c.closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->conn_->closedByUs = true;
    self->conn_->closeSocket();
  });
  c.ws->async_close(bws::close_code::normal, [self = shared_from_this()](beast::error_code ec) {
    auto& c = *self->conn_;
    c.closeTimer.cancel();
    if (ec && !c.closedByUs) log::Warnf("destroy client failed, {}", ec.message());
    c.closeSocket();
  });
  endNotice();
}

void mqWSClient::endNotice() {
  if (counted_) {
    const uint8_t cause = endCause_.load();
    mqlib::metrics::TunnelEnded(peerType_, cause == kNoCause
                                               ? mqlib::metrics::TunnelEnd::Other
                                               : static_cast<mqlib::metrics::TunnelEnd>(cause));
  }
  std::shared_ptr<mqlib::mq::WSServer> p;
  std::vector<std::shared_ptr<void>> waiters;  // let go of once the notice is out
  {
    std::lock_guard<std::mutex> lock(mutex);
    p = std::move(peer);
    peer.reset();
    noticeDone_ = true;
    waiters.swap(noticeWaiters_);
  }
  if (p) {
    // Counted with the frames: it takes a place in the messaging client's buffer too.
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->msgs += 1;
    }
    if (p->Write(mqlib::msg::ReturnSuccess, mqlib::msg::IDWSCloseRes, "",
                 [gate = gate_, cfg = cfg_, waiters = std::move(waiters)](
                     const mqlib::utils::Error&) { sent(gate, 0, *cfg); })) {
      sent(gate_, 0, *cfg_);
    }
  }
  removeKey();
}

void mqWSClient::removeKey() {
  // The tunnel lock is never held across a wait: taking it here costs the I/O context
  // nothing.
  if (auto o = owner_.lock()) o->removeMQWSClient(key_, this);
}

}  // namespace proxy::cloud
