#include "tests/testutil/local_server.h"

#include <fmt/format.h>

#include <deque>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

// One client connection. Pending handlers and newest_ hold it by shared_ptr, so it lives while an
// operation is under way or it is the newest.
struct LocalServer::Session : std::enable_shared_from_this<Session> {
  using Done = std::function<void()>;
  using Op = std::function<void(Done)>;

  Session(LocalServer* s, tcp::socket sock, int n) : srv(s), ws(std::move(sock)), id(n) {}

  LocalServer* srv;
  bws::stream<beast::tcp_stream> ws;
  int id;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::deque<Op> ops;  // the I/O task only, as everything below
  bool busy = false;
  bool paused = false;
  bool reading = false;
  bool ended = false;

  void Start() {
    auto self = shared_from_this();
    http::async_read(beast::get_lowest_layer(ws), buf, req, [self](beast::error_code ec, size_t) {
      if (ec) return self->End(ec);
      self->OnRequest();
    });
  }

  void OnRequest() {
    Handshake h;
    h.conn = id;
    h.target = std::string(req.target());
    h.origin = std::string(req[http::field::origin]);
    h.protocol = std::string(req[http::field::sec_websocket_protocol]);
    h.version = std::string(req[http::field::sec_websocket_version]);
    std::string want = fmt::format("http://127.0.0.1:{}/wss", srv->port_);
    auto self = shared_from_this();
    if (h.target != "/wss" || h.origin != want || !bws::is_upgrade(req)) {
      // Refused: the client sees a failed handshake.
      srv->handshakes_.TryPut(h);
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                     req.version());
      res->body() = "forbidden";
      res->prepare_payload();
      // The handler holds `res` because async_write only refers to it. A refusal does not pass
      // through End, so no Ended record follows it.
      http::async_write(beast::get_lowest_layer(ws), *res, [self, res](beast::error_code, size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
      });
      return;
    }
    // The stream keeps the callback: no reference to the session, or it would keep itself.
    LocalServer* srvp = srv;
    ws.control_callback([srvp](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::pong) {
        srvp->pongs_.fetch_add(1);
        srvp->pongWake_.TryPut(1);
      }
    });
    ws.async_accept(req, [self, h](beast::error_code ec) mutable {
      if (ec) return self->End(ec);
      h.accepted = true;
      {
        // Set before the handshake is queued, so a test that has taken the handshake can send to
        // this very connection.
        std::lock_guard<std::mutex> lock(self->srv->mutex_);
        self->srv->newest_ = self;
      }
      self->srv->handshakes_.TryPut(h);
      self->buf.clear();
      self->DoRead();
    });
  }

  void DoRead() {
    // Beast allows one read at a time, and `reading` guards that when ResumeReading comes while
    // the read from before the pause is still pending.
    if (paused || ended || reading) return;
    reading = true;
    auto self = shared_from_this();
    ws.async_read(buf, [self](beast::error_code ec, size_t) {
      self->reading = false;
      if (ec) return self->End(ec);
      Message m;
      m.conn = self->id;
      m.text = beast::buffers_to_string(self->buf.data());
      m.binary = !self->ws.got_text();
      // async_read appends, so without this the next message would start with this one's bytes.
      self->buf.consume(self->buf.size());
      self->srv->messages_.TryPut(std::move(m));
      self->DoRead();
    });
  }

  void End(beast::error_code ec) {
    if (ended) return;
    ended = true;
    srv->ended_.TryPut(Ended{id, ec.message()});
  }

  // Runs `op` after the operations queued before it.
  void Enqueue(Op op) {
    ops.push_back(std::move(op));
    if (!busy) Next();
  }
  // Each operation must call its Done once, or the queue stops there. With Send then Ping, Send
  // starts at once and sets busy, Ping waits in `ops`, and the write's completion calls Next,
  // which starts the ping.
  void Next() {
    if (ops.empty()) {
      busy = false;
      return;
    }
    busy = true;
    Op op = std::move(ops.front());
    ops.pop_front();
    auto self = shared_from_this();
    op([self] { self->Next(); });
  }
};

LocalServer::LocalServer(uint16_t port) : ioTask_() {
  // Keeps run() from returning when it has nothing to wait for, as between StopListening and
  // Listen.
  work_ = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
      net::make_work_guard(ioc_));
  OpenAcceptor(port);
  ioTask_ = mqlib::utils::Task("test-ws-server", [this] { ioc_.run(); });
}

void LocalServer::OpenAcceptor(uint16_t port) {
  acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_->open(ep.protocol());
  acceptor_->set_option(net::socket_base::reuse_address(true));
  // A small receive buffer (inherited by accepted sockets): a server that stops reading
  // soon makes the client's writes wait.
  acceptor_->set_option(net::socket_base::receive_buffer_size(64 * 1024));
  acceptor_->bind(ep);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  DoAccept();
}

LocalServer::~LocalServer() {
  net::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_) beast::get_lowest_layer(newest_->ws).socket().close(ignored);
    newest_.reset();
  });
  work_.reset();
  // Makes run() return though reads may still be pending; dropping the work guard alone would not.
  ioc_.stop();
  ioTask_.Join();
}

void LocalServer::DoAccept() {
  acceptor_->async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    if (ec) return;  // closed
    int n = ++connections_;
    auto session = std::make_shared<Session>(this, std::move(s), n);
    session->Start();
    DoAccept();
  });
}

void LocalServer::StopListening() {
  mqlib::utils::Chan<int> done(1);
  net::post(ioc_, [this, &done] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    done.TryPut(1);
  });
  done.Get();
}

void LocalServer::Listen() {
  mqlib::utils::Chan<int> done(1);
  net::post(ioc_, [this, &done] {
    OpenAcceptor(port_);  // the same port again
    done.TryPut(1);
  });
  done.Get();
}

std::optional<Handshake> LocalServer::NextHandshake(std::chrono::milliseconds limit) {
  return handshakes_.GetFor(limit);
}
std::optional<Message> LocalServer::NextMessage(std::chrono::milliseconds limit) {
  return messages_.GetFor(limit);
}
std::optional<Ended> LocalServer::NextEnded(std::chrono::milliseconds limit) {
  return ended_.GetFor(limit);
}

bool LocalServer::WaitPongs(int n, std::chrono::milliseconds limit) {
  // One deadline for the whole wait, so leftover wake-ups only cause another look at the count and
  // do not extend it. `n` is the total since the server started.
  auto deadline = mqlib::utils::Clock::now() + limit;
  while (pongs_.load() < n) {
    if (!pongWake_.GetUntil(deadline)) return pongs_.load() >= n;
  }
  return true;
}

std::shared_ptr<LocalServer::Session> LocalServer::Newest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return newest_;
}

namespace {

// Runs `fn` on the session's strand and waits until it has been queued there.
template <typename Fn>
void OnStrand(const std::shared_ptr<LocalServer::Session>& s, Fn fn) {
  // Without an accepted connection yet, a command does nothing.
  if (!s) return;
  mqlib::utils::Chan<int> queued(1);
  net::post(s->ws.get_executor(), [s, &queued, fn = std::move(fn)]() mutable {
    fn();
    queued.TryPut(1);
  });
  queued.Get();
}

// Queues one whole message, text or binary, on session `s`.
void SendWhole(const std::shared_ptr<LocalServer::Session>& s, const std::string& data,
               bool binary) {
  OnStrand(s, [s, data, binary] {
    s->Enqueue([s, data, binary](LocalServer::Session::Done done) {
      auto buf = std::make_shared<std::string>(data);
      s->ws.binary(binary);
      s->ws.async_write(net::buffer(*buf), [buf, done](beast::error_code, size_t) { done(); });
    });
  });
}

}  // namespace

void LocalServer::Send(const std::string& text) {
  SendWhole(Newest(), text, false);
}

void LocalServer::SendBinary(const std::string& data) {
  SendWhole(Newest(), data, true);
}

void LocalServer::SendFragments(const std::vector<std::string>& parts) {
  auto s = Newest();
  OnStrand(s, [s, parts] {
    // All parts are queued in one strand task, so no other command gets between them. For three
    // parts `fin` is false, false, true; an empty list sends nothing.
    for (size_t i = 0; i < parts.size(); ++i) {
      bool fin = i + 1 == parts.size();
      std::string part = parts[i];
      s->Enqueue([s, part, fin](LocalServer::Session::Done done) {
        auto buf = std::make_shared<std::string>(part);
        s->ws.text(true);
        s->ws.auto_fragment(false);
        s->ws.async_write_some(fin, net::buffer(*buf),
                               [buf, done](beast::error_code, size_t) { done(); });
      });
    }
  });
}

void LocalServer::Ping(const std::string& payload) {
  auto s = Newest();
  OnStrand(s, [s, payload] {
    s->Enqueue([s, payload](LocalServer::Session::Done done) {
      // A control frame holds at most 125 bytes of payload. The pong is counted only while a read
      // is under way, since Beast handles control frames inside reads.
      s->ws.async_ping(bws::ping_data(payload.c_str()), [done](beast::error_code) { done(); });
    });
  });
}

void LocalServer::CloseFrame() {
  auto s = Newest();
  OnStrand(s, [s] {
    s->Enqueue([s](LocalServer::Session::Done done) {
      // Completes when the closing handshake is over or has failed, so commands queued behind it
      // wait for the client.
      s->ws.async_close(bws::close_code::normal, [done](beast::error_code) { done(); });
    });
  });
}

void LocalServer::SendRaw(const std::string& bytes) {
  auto s = Newest();
  OnStrand(s, [s, bytes] {
    s->Enqueue([s, bytes](LocalServer::Session::Done done) {
      auto buf = std::make_shared<std::string>(bytes);
      net::async_write(beast::get_lowest_layer(s->ws).socket(), net::buffer(*buf),
                       [buf, done](beast::error_code, size_t) { done(); });
    });
  });
}

void LocalServer::Drop() {
  auto s = Newest();
  // Bypasses the operation queue, so the connection is cut at once even if a write is stuck on a
  // client that does not read.
  OnStrand(s, [s] {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(s->ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  });
}

void LocalServer::Reset() {
  auto s = Newest();
  OnStrand(s, [s] {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(s->ws).socket();
    // A zero linger time makes close discard unsent data and send RST.
    sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  });
}

void LocalServer::PauseReading() {
  auto s = Newest();
  // A read already pending is not cancelled, so one more message can still be recorded after this.
  OnStrand(s, [s] { s->paused = true; });
}

void LocalServer::ResumeReading() {
  auto s = Newest();
  OnStrand(s, [s] {
    s->paused = false;
    s->DoRead();
  });
}

std::string LocalServer::FrameHead(uint8_t opcode, size_t len, bool fin) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 0xffff) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((uint64_t(len) >> (8 * i)) & 0xff));
  }
  return h;
}

void LocalServer::SendRawText(const std::string& payload) {
  SendRaw(FrameHead(0x1, payload.size()) + payload);
}

void LocalServer::SendCutShort(const std::string& payload, size_t announced) {
  SendRaw(FrameHead(0x1, announced) + payload);
}

}  // namespace testws
