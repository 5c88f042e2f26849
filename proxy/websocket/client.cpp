#include "proxy/websocket/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "lib/utils/timer.h"
#include "proxy/configure/config.h"
#include "proxy/websocket/config_cache.h"
#include "proxy/websocket/msg.h"

namespace proxy::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ws_msg = mqlib::ws_msg;
namespace log = mqlib::log;
using mqlib::utils::Chan;
using mqlib::utils::Clock;
using mqlib::utils::Error;
using mqlib::utils::MaskJsonTokens;
using utils::RetCode;

namespace {

// A message of the link as a log line shows it: tokens masked, one line (\xNN escapes).
std::string logMsg(std::string_view m) {
  return mqlib::utils::PrintableForLog(MaskJsonTokens(m));
}

// Another outside text (an error that may quote the message, a close reason).
std::string shown(std::string_view s) {
  return mqlib::utils::PrintableForLog(s);
}

int code(RetCode r) {
  return static_cast<int>(r);
}

// At most this many queued messages go to the connection in one hand-over to the I/O task.
constexpr size_t kWriteBatch = 16;

}  // namespace

// One WebSocket connection. Every operation on the stream runs on the connection's strand
// (the client's I/O task); the reader and the writer wait for results through queues.
class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  // What one wait for the next message gave.
  struct readEvent {
    enum Kind { Message, Control, Timeout, CloseFrame, Ended } kind = Timeout;
    std::string data;  // the message, for Message
    std::string err;   // the error text, for CloseFrame and Ended
  };

  // The client's I/O context runs on one task, so its executor is the connection's strand.
  explicit wsConn(net::io_context& ioc) : ws_(ioc) {}

  // Connects to 127.0.0.1:port and does the opening handshake, bounded by `timeout`.
  static std::shared_ptr<wsConn> Dial(net::io_context& ioc, uint16_t port,
                                      std::chrono::milliseconds timeout, Error& err) {
    auto c = std::make_shared<wsConn>(ioc);
    auto done = std::make_shared<Chan<beast::error_code>>(1);
    net::post(c->ws_.get_executor(), [c, port, timeout, done] {
      // The TCP connect has a deadline of its own; the handshake has the stream's.
      auto timer = std::make_shared<net::steady_timer>(c->ws_.get_executor());
      auto timedOut = std::make_shared<bool>(false);
      timer->expires_after(timeout);
      timer->async_wait([c, timedOut](beast::error_code ec) {
        if (ec) return;  // cancelled: connected or failed before the deadline
        *timedOut = true;
        beast::error_code ignored;
        c->ws_.next_layer().close(ignored);
      });
      net::ip::tcp::endpoint ep(net::ip::make_address_v4(kProxyWebsocketHost), port);
      c->ws_.next_layer().async_connect(ep, [c, port, timeout, done, timer,
                                             timedOut](beast::error_code ec) {
        timer->cancel();
        if (*timedOut) ec = beast::error::timeout;
        if (ec) {
          done->TryPut(ec);
          return;
        }
        // Every message goes out at once, without waiting to be coalesced with the next.
        beast::error_code ignored;
        c->ws_.next_layer().set_option(net::ip::tcp::no_delay(true), ignored);
        bws::stream_base::timeout opt{};
        opt.handshake_timeout = timeout;
        opt.idle_timeout = bws::stream_base::none();
        opt.keep_alive_pings = false;
        c->ws_.set_option(opt);
        std::string origin =
            fmt::format("http://{}:{}{}", kProxyWebsocketHost, port, kProxyWebsocketPath);
        c->ws_.set_option(bws::stream_base::decorator(
            [origin](bws::request_type& req) { req.set(beast::http::field::origin, origin); }));
        // One text frame per message, as the local server expects.
        c->ws_.auto_fragment(false);
        c->ws_.text(true);
        // Client frames are masked through this buffer: a larger one means fewer writes
        // to the socket per message.
        c->ws_.write_buffer_bytes(64 * 1024);
        std::weak_ptr<wsConn> weak = c;
        c->ws_.control_callback([weak](bws::frame_type kind, beast::string_view) {
          // Pings are answered by the stream itself; the reader only hears of them.
          if (kind == bws::frame_type::close) return;
          if (auto self = weak.lock()) self->controls_.TryPut(1);
        });
        c->ws_.async_handshake(fmt::format("{}:{}", kProxyWebsocketHost, port), kProxyWebsocketPath,
                               [c, done](beast::error_code ec) { done->TryPut(ec); });
      });
    });
    beast::error_code ec = *done->Get();
    if (ec) {
      err = Error(fmt::format("dial ws://{}:{}{}: {}", kProxyWebsocketHost, port,
                              kProxyWebsocketPath, ec.message()));
      c->Close();
      return nullptr;
    }
    return c;
  }

  // Reader task only. Waits until `deadline` for the next whole message (fragments joined)
  // or control frame. A read that times out stays pending and is waited for again next time.
  readEvent Read(Clock::time_point deadline) {
    if (ended_) return readEvent{readEvent::Ended, {}, endText_};
    if (!readPending_) {
      readPending_ = true;
      auto self = shared_from_this();
      net::post(ws_.get_executor(), [self] {
        self->ws_.async_read(self->buffer_, [self](beast::error_code ec, size_t) {
          readResult r{ec, beast::buffers_to_string(self->buffer_.data())};
          self->buffer_.consume(self->buffer_.size());
          self->buffer_.shrink_to_fit();  // a huge record's room is not kept for good
          self->done_.TryPut(std::move(r));
        });
      });
    }
    int ready = mqlib::utils::WaitAny({&controls_, &done_}, deadline);
    if (ready < 0) return readEvent{readEvent::Timeout, {}, {}};
    if (ready == 0) {
      controls_.TryGet();
      return readEvent{readEvent::Control, {}, {}};
    }
    auto r = done_.TryGet();
    readPending_ = false;
    if (!r->ec) return readEvent{readEvent::Message, std::move(r->data), {}};
    ended_ = true;
    if (r->ec == bws::error::closed) {
      // A close frame: the stream has answered it and ended the connection.
      endText_ = "EOF";
      return readEvent{readEvent::CloseFrame, {}, "EOF"};
    }
    endText_ = (r->ec == net::error::eof) ? "EOF" : r->ec.message();
    return readEvent{readEvent::Ended, {}, endText_};
  }

  // Writer task only: writes each message as one text frame, in order, and waits until all
  // are written or have failed. One hand-over to the I/O task for the whole batch. Returns
  // per message the error and the number of bytes written.
  // The frames are lent for the time of the call and given back.
  std::vector<std::pair<Error, size_t>> Write(std::vector<std::string>& batch) {
    struct writeState {
      std::vector<std::string> frames;
      std::vector<std::pair<beast::error_code, size_t>> results;
      Chan<int> done{1};
    };
    auto st = std::make_shared<writeState>();
    st->frames = std::move(batch);
    st->results.resize(st->frames.size());
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, st] { self->writeNext(st, 0); });
    st->done.Get();
    batch = std::move(st->frames);
    std::vector<std::pair<Error, size_t>> out;
    out.reserve(st->results.size());
    for (auto& [ec, n] : st->results) {
      if (ec) {
        out.emplace_back(Error(ec == net::error::eof ? std::string("EOF") : ec.message()), n);
      } else {
        out.emplace_back(Error(), n);
      }
    }
    return out;
  }

  // Ends the TCP connection at once (no close frame); pending operations fail.
  void Close() {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      auto& sock = self->ws_.next_layer();
      beast::error_code ignored;
      sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }

 private:
  struct readResult {
    beast::error_code ec;
    std::string data;
  };

  // I/O task: writes frame `i` of the batch, then the next; a failed write does not stop
  // the batch (the later ones fail the same way and are reported each).
  // Several frames are corked: they leave in as few segments as fit, when the last one is
  // written, instead of one segment (and one wake-up of the reader) each.
  template <typename State>
  void writeNext(const std::shared_ptr<State>& st, size_t i) {
    bool several = st->frames.size() > 1;
    if (i == 0 && several) cork(true);
    if (i == st->frames.size()) {
      if (several) cork(false);
      st->done.TryPut(1);
      return;
    }
    auto self = shared_from_this();
    ws_.async_write(net::buffer(st->frames[i]), [self, st, i](beast::error_code ec, size_t n) {
      st->results[i] = {ec, n};
      self->writeNext(st, i + 1);
    });
  }

  // I/O task only. Failures are harmless: the frames then go out one segment each.
  void cork(bool on) {
    auto& sock = ws_.next_layer();
    if (!sock.is_open()) return;
    int v = on ? 1 : 0;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  bws::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;  // the I/O task only
  Chan<readResult> done_{1};   // completion of the pending read
  Chan<int> controls_{16};     // ping and pong frames seen by the pending read
  // Reader task only.
  bool readPending_ = false;
  bool ended_ = false;
  std::string endText_;
};

client::client(clientOptions opts)
    : opts_(opts), work_(net::make_work_guard(ioc_)), ioTask_("ws-io", [this] { ioc_.run(); }) {}

client::~client() {
  stop();
  writer_.Join();
  infoTasks_.JoinAll();
  work_.reset();
  ioc_.stop();
  ioTask_.Join();
}

void client::stop() {
  stopping_ = true;
  stopChan_.Close();
  msg.Close();
  stopServerInfoTask();
  std::shared_ptr<wsConn> c;
  {
    std::lock_guard<std::mutex> lock(mutex);
    c = std::move(conn);
  }
  if (c) c->Close();
}

bool client::connected() {
  return currentConn() != nullptr;
}

std::shared_ptr<wsConn> client::currentConn() {
  std::lock_guard<std::mutex> lock(mutex);
  return conn;
}

void client::postToIO(std::function<void()> fn) {
  net::post(ioc_, std::move(fn));
}

bool client::readerAlive() const {
  auto bound = 2 * opts_.readWait + opts_.handshakeTimeout + opts_.dialRetryWait;
  Clock::time_point last{Clock::duration(lastTurn_.load())};
  return Clock::now() - last < bound;
}

void client::init() {
  log::Debugf("init websocket now");
  getServer = false;
  // A server-information task of an earlier connection ends here.
  stopServerInfoTask();
  std::shared_ptr<wsConn> c;
  while (!stopping_) {
    markTurn();
    Error err;
    c = wsConn::Dial(ioc_, opts_.port, opts_.handshakeTimeout, err);
    if (c) break;
    log::Warnf("init websocket client failed, err:{}, retry", err.Text());
    mqlib::metrics::LocalLinkError("connect failed: " + err.Text());
    mqlib::utils::SleepFor(opts_.dialRetryWait, &stopChan_);
  }
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    conn = c;
  }
  mqlib::metrics::LocalLinkConnected(true);
  if (stopping_) {
    // stop() may have looked before the connection was stored.
    std::lock_guard<std::mutex> lock(mutex);
    if (conn) conn->Close();
    conn.reset();
    return;
  }
  sendInitData();
  sendToMsgChan(ws_msg::NewGetServerInfo());
  startServerInfoTask();
  syncCloudConfig();
}

void client::startServerInfoTask() {
  auto cancel = std::make_shared<Chan<int>>(1);
  {
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (infoCancel_) infoCancel_->Close();
    infoCancel_ = cancel;
    if (stopping_) return;
  }
  infoTasks_.Go("ws-srv-info", [this, cancel] {
    for (;;) {
      // Cancelled when a newer connection supersedes this one, or at stop().
      if (!mqlib::utils::SleepFor(opts_.serverInfoInterval, cancel.get())) return;
      if (getServer) {
        log::Debugf("has get server info");
        return;
      }
      sendToMsgChan(ws_msg::NewGetServerInfo());
    }
  });
}

void client::stopServerInfoTask() {
  std::lock_guard<std::mutex> lock(infoMutex_);
  if (infoCancel_) infoCancel_->Close();
  infoCancel_.reset();
}

bool client::putMsg(outMsg m) {
  return msg.Put(std::move(m));
}

RetCode client::sendToMsgChan(const ws_msg::Pack& message) {
  outMsg m;
  m.id = message.GetMsgID();
  if (auto err = message.PackMessage(m.data)) {
    log::Warnf("pack msg failed, err:{}", err.Text());
    return utils::ReturnParamsInvalid;
  }
  if (isCfgListID(m.id)) m.seq = nextCfgSeq();
  if (!putMsg(std::move(m))) return utils::ReturnError;  // only once stopped
  return utils::ReturnOk;
}

void client::sendInitData() {
  sendDisconnect(ws_msg::PeerCloud);
  sendDisconnect(ws_msg::PeerGroup);
}

void client::sendDisconnect(ws_msg::PeerType peer) {
  if (peer == ws_msg::PeerCloud) {
    auto m = ws_msg::NewConnectInitData();
    m.CloudDomain = configure::Global().CloudServer.Host;
    m.CloudConnectState = ws_msg::ConnectError;
    m.CloudToken.clear();
    sendToMsgChan(m);
    return;
  }
  auto m = ws_msg::NewGroupServerConnectData();
  m.CloudConnectState = ws_msg::ConnectError;
  m.CloudToken.clear();
  sendToMsgChan(m);
}

void client::updateCloudInfo(ws_msg::PeerType peer, const std::string& token,
                             ws_msg::CloudState state) {
  if (peer == ws_msg::PeerCloud) {
    auto m = ws_msg::NewCloudInfo();
    m.Token = token;
    m.State = state;
    sendToMsgChan(m);
    return;
  }
  auto m = ws_msg::NewGroupServerConnectData();
  m.CloudConnectState = state;
  m.CloudToken = token;
  sendToMsgChan(m);
}

void client::syncCloudConfig() {
  ws_msg::ID id;
  cfgCache entry;
  while (getCfgCacheMsg(id, entry)) {
    // Removed before it is queued: if the writer has to keep it again (the link went down
    // once more), that copy stays for the next connection.
    deleteCacheMsg(id, entry.seq);
    if (!putMsg(outMsg{id, entry.data, entry.seq})) return;
    if (log::Enabled(log::Level::Debug)) {
      log::Debugf("sync cfg cache msg:{} success", logMsg(entry.data));
    }
  }
}

void client::keepCfg(const outMsg& m) {
  if (m.seq != 0 && isCfgListID(m.id)) addCfgCacheData(m.id, m.data, m.seq);
}

void client::writeLoop() {
  std::vector<outMsg> batch;
  std::vector<std::string> frames;
  while (auto first = msg.Get()) {
    // The message taken, and those right behind it, go to the connection in one hand-over.
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kWriteBatch) {
      auto m = msg.TryGet();
      if (!m) break;
      batch.push_back(std::move(*m));
    }
    // An older list of a kind (a replay) after a newer one was written: the local server
    // has the newer one already.
    std::erase_if(batch, [this](const outMsg& m) {
      if (m.seq == 0 || !isCfgListID(m.id)) return false;
      uint64_t& last = lastCfgWritten_[m.id - ws_msg::IDProjectorList];
      if (m.seq < last) return true;
      // The newest one taken: it is either written now or kept for the next connection.
      last = m.seq;
      return false;
    });
    auto c = currentConn();
    if (!c) {
      for (auto& m : batch) {
        log::Warnf("ws client is closed");
        keepCfg(m);
      }
      continue;
    }
    frames.clear();
    for (auto& m : batch) frames.push_back(std::move(m.data));
    auto results = c->Write(frames);
    for (size_t i = 0; i < batch.size(); ++i) {
      outMsg& m = batch[i];
      m.data = std::move(frames[i]);
      auto& [err, n] = results[i];
      if (err) {
        log::Warnf("write msg:{} err:{}, len:{}", logMsg(m.data), shown(err.Text()), n);
        keepCfg(m);
      } else if (n == 0) {
        log::Warnf("write count=0 msg:{}", logMsg(m.data));
      } else {
        mqlib::metrics::LocalMessage(mqlib::metrics::Dir::Out);
        if (log::Enabled(log::Level::Debug)) {
          log::Debugf("write msg:{} success", logMsg(m.data));
        }
      }
    }
  }
}

void client::run() {
  writer_ = mqlib::utils::Task("ws-writer", [this] { writeLoop(); });
  if (!connected()) init();
  while (!stopping_) {
    markTurn();
    readDeadline_ = Clock::now() + opts_.readWait;
    auto [bytes, ret] = read();
    if (stopping_) break;
    if (ret == utils::ReturnWSClosed) {
      std::shared_ptr<wsConn> old;
      {
        std::lock_guard<std::mutex> lock(mutex);
        old = std::move(conn);
      }
      if (old) old->Close();
      mqlib::metrics::LocalLinkConnected(false);
      mqlib::metrics::LocalLinkError("connection closed");
      log::Warnf("ws is closed, reinit next second");
      if (!mqlib::utils::SleepFor(opts_.reconnectDelay, &stopChan_)) break;
      init();
      continue;
    }
    if (ret == utils::ReturnOk && !bytes.empty()) {
      mqlib::metrics::LocalMessage(mqlib::metrics::Dir::In);
      RetCode r = process(bytes);
      if (r != utils::ReturnOk) {
        log::Warnf("process msg:{} failed, ret:{}", logMsg(bytes), code(r));
      }
    } else {
      log::Warnf("recv msg faield:{}", code(ret));
    }
  }
}

std::pair<std::string, RetCode> client::read() {
  auto c = currentConn();
  if (!c) return {std::string(), utils::ReturnError};
  auto ev = c->Read(readDeadline_);
  switch (ev.kind) {
    case wsConn::readEvent::Message:
      return {std::move(ev.data), utils::ReturnOk};
    case wsConn::readEvent::Control:
      return {std::string(), utils::ReturnOk};
    case wsConn::readEvent::Timeout:
      return {std::string(), utils::ReturnError};
    case wsConn::readEvent::CloseFrame:
      log::Warnf("handle frame err {}", shown(ev.err));
      return {std::string(), utils::ReturnError};
    case wsConn::readEvent::Ended:
      break;
  }
  if (stopping_) return {std::string(), utils::ReturnWSClosed};  // our own stop(), not news
  log::Warnf("new frame reader err {}, websocket is closed", shown(ev.err));
  return {std::string(), utils::ReturnWSClosed};
}

RetCode client::process(const std::string& bytes) {
  ws_msg::Head head;
  if (auto err = head.UnPackMessage(bytes)) {
    log::Warnf("json unmarshal ws msg:{} failed, err:{}", logMsg(bytes), shown(err.Text()));
    return utils::ReturnError;
  }
  auto it = gWSMsgMap.find(head.ID);
  if (it == gWSMsgMap.end()) {
    log::Debugf("ignore ws msg, msgID:{}", head.ID);
    return utils::ReturnOk;
  }
  if (head.ID != ws_msg::IDForwardCloudMsg && log::Enabled(log::Level::Debug)) {
    log::Debugf("recv msg info :{}", logMsg(bytes));
  }
  RetCode r = it->second(bytes);
  if (r != utils::ReturnOk) {
    log::Warnf("process ws msg:{} failed, ret:{}", logMsg(bytes), code(r));
    return utils::ReturnError;
  }
  return utils::ReturnOk;
}

}  // namespace proxy::websocket
