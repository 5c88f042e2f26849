// The messaging client's life: creation, the first connection and the reconnect loop,
// subscriptions and hellos on every connection, the give-up rule and disconnect, each a
// step on the client's strand. The class, where its steps run and its locks are described
// in client_impl.h; its messages are in client_messaging.cpp.

#include "lib/mq/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "lib/mq/client_impl.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/op_registry.h"
#include "lib/mq/payload.h"
#include "lib/mq/sequence.h"
#include "lib/mq/tls.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/reaper.h"
#include "lib/utils/text.h"

namespace mqlib::mq {

utils::Error peerIsEmpty() {
  return utils::Error("peer is nil");
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAlive = 10;                   // seconds
// Twice the keep-alive gives 20 seconds. Under MQTT 5 a client that reconnects within that
// interval, with its session still alive, keeps its will from being published.
constexpr uint32_t kWillDelay = 2 * kKeepAlive;  // Will Delay Interval, seconds
constexpr auto kConnectTimeout = 5s;             // per attempt
constexpr auto kRetryDelay = 5s;                 // between failed attempts
constexpr auto kHelloDeadline = 1s;              // all hellos of one connection
constexpr auto kSubscribeDeadline = 3s;
constexpr auto kDisconnectDeadline = 5s;
constexpr auto kResubscribeDelay = 5s;
constexpr int kConnectGiveUp = 10;      // failed attempts before ConnectDone
// MQTT 5's "disconnect with Will Message": a normal disconnect (0) would make the broker discard
// the will.
constexpr int kDisconnectWithWill = 4;  // DISCONNECT reason code

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Builds log text. NoLocal, RetainAsPublished and RetainHandling are fixed words here, not read
// from the entries, so they must be edited by hand if the real subscribe options change. Doubled
// braces are fmt's escape for a single one.
std::string subscribeText(const std::vector<subscribeEntry>& entries) {
  std::string s = "&{Subscriptions:[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{{Topic:{} QoS:{} NoLocal:true RetainAsPublished:false RetainHandling:0}}",
                     entries[i].topic, entries[i].qos);
  }
  s += "]}";
  return s;
}

}  // namespace

std::string shown(std::string_view s) {
  return utils::PrintableForLog(s);
}

std::string publishText(const std::string& topic, int qos, bool retain, std::string_view payload) {
  return fmt::format("&{{Topic:{} QoS:{} Retain:{} Payload:{}}}", shown(topic), qos, retain,
                     utils::MaskedForLog(payload));
}

clientImpl::~clientImpl() {
  if (!stop_.load()) {
    Disconnect();
  } else {
    cancelAll();
  }
  stopTimers();
  std::vector<std::unique_ptr<managedConn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> lock2(connsMu_);
    conns.swap(conns_);
    connectCancel_ = nullptr;
    setConn(nullptr);
  }
  conns.clear();  // each waits for a handler of its own that runs, and closes its Paho handle
}

void clientImpl::start() {
  // The first connection's Paho handle is made here, on the creator's thread (the library
  // and OpenSSL set themselves up with the first one): what runs on the I/O context from
  // here on only drives it.
  utils::Error err = managedConn::Create(opts_, callbacks(), strand_, first_);
  if (err) firstErr_ = err;
  onStrand([](clientImpl& c) { c.firstConnect(); });
}

void clientImpl::onStrand(std::function<void(clientImpl&)> fn) {
  std::weak_ptr<Client> weak = weak_from_this();
  boost::asio::post(strand_, [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*static_cast<clientImpl*>(self.get()));
  });
}

void clientImpl::after(const std::shared_ptr<boost::asio::steady_timer>& t,
                       std::chrono::nanoseconds d, std::function<void(clientImpl&)> fn,
                       std::function<void(clientImpl&)> stopped) {
  std::weak_ptr<Client> weak = weak_from_this();
  t->expires_after(d);
  t->async_wait([weak, t, fn = std::move(fn),
                 stopped = std::move(stopped)](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    auto& c = *static_cast<clientImpl*>(self.get());
    if (ec || c.stop_.load()) {
      if (stopped) stopped(c);
      return;
    }
    fn(c);
  });
}

void clientImpl::stopTimers() {
  boost::asio::post(strand_, [a = reconnectTimer_, b = resubscribeTimer_, h = helloTimer_] {
    a->cancel();
    b->cancel();
    h->cancel();
  });
}

connCallbacks clientImpl::callbacks() {
  // The connection is owned by this client: its callbacks never outlive it.
  connCallbacks cb;
  cb.onConnectionUp = [this](managedConn* c) { brokerOnConnectHandler(c); };
  cb.onConnectError = [this](const utils::Error& err) { brokerConnectError(err); };
  cb.onClientError = [this](const utils::Error& err) {
    log::Infof("server:{} request disconnect: {}\n", id_, shown(err.Text()));
    setState(ConnectState::Disconnect);
  };
  cb.onServerDisconnect = [this](int reason, bool hasProps, const std::string& reasonString) {
    setState(ConnectState::Disconnect);
    if (hasProps) {
      log::Infof("server:{} 2 requested disconnect: {}\n", id_, shown(reasonString));
    } else {
      log::Infof("server:{} 1 requested disconnect; reason Code: {}\n", id_, reason);
    }
  };
  cb.onPublishReceived = [this](const receivedMessage& m) { msgProcess(m); };
  return cb;
}

managedConn* clientImpl::connForSend() {
  if (onPahoThread() || io_.get_executor().running_in_this_thread()) return currentConn();
  {
    // Bounded: a step lasts its SUBSCRIBE's and its hellos' deadlines at most.
    std::unique_lock<std::mutex> lock(mutex_);
    upStepDone_.wait_for(lock, kSubscribeDeadline + kHelloDeadline + 1s, [&] { return !upStep_; });
  }
  return currentConn();
}

void clientImpl::connect(std::function<void(connectResult)> then) {
  setState(Connecting);
  if (stop_.load()) {
    // Stopped before this step ran: no connection is made (as if made and cancelled; the
    // unused first handle goes with the client).
    log::Warnf("wait connect failed , err:context canceled");
    then(connectResult::cancelled);
    return;
  }
  std::unique_ptr<managedConn> owned = std::move(first_);
  utils::Error err = std::exchange(firstErr_, utils::Error());
  if (!owned && !err) err = managedConn::Create(opts_, callbacks(), strand_, owned);
  if (err) {
    metrics::BrokerAttempt(config_.Peer);
    metrics::BrokerAttemptFailed(config_.Peer);
    log::Warnf("connect broker :{} failed, :{}", shown(broker_), shown(err.Text()));
    then(connectResult::notConnected);
    return;
  }
  managedConn* c = owned.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> lock2(connsMu_);
    conns_.push_back(std::move(owned));
    connectCancel_ = c;
    if (stop_.load()) c->Cancel();
  }
  // Runs on the strand, from the connection's own handler: the connection (and so this
  // client, which owns it) is alive then.
  c->OnFirstOutcome([this, c, then = std::move(then)](const utils::Error& err) {
    if (!err) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        {
          std::lock_guard<std::mutex> lock2(connsMu_);
          connectCancel_ = nullptr;
        }
        setConn(c);
        connectAt_ = unixNow();
      }
      then(connectResult::connected);
      return;
    }
    log::Warnf("wait connect failed , err:{}", err.Text());
    if (c->Cancelled()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        {
          std::lock_guard<std::mutex> lock2(connsMu_);
          if (connectCancel_ == c) connectCancel_ = nullptr;
        }
        std::lock_guard<std::mutex> lock3(connMu_);
        if (conn_ == c) conn_ = nullptr;
      }
      then(connectResult::cancelled);
      return;
    }
    then(connectResult::notConnected);
  });
  c->Start();
}

void clientImpl::firstConnect() {
  connect([this](connectResult r) {
    switch (r) {
      case connectResult::connected:
        return;
      case connectResult::cancelled:
        log::Warnf("cur connect is has cancel stop now by first");
        return;
      case connectResult::notConnected:
        log::Warnf("MQTT服务断开，现在重连. opts = {}", shown(opts_.Text()));
        onStrand([](clientImpl& c) { c.reconnectStep(); });
        return;
    }
  });
}

namespace {

void cancelledStop(clientImpl&) {
  log::Warnf("client has cancel stop now");
}

}  // namespace

void clientImpl::reconnectStep() {
  int64_t at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = connectAt_;
  }
  int64_t now = unixNow();
  log::Warnf("connect at :{} now:{}", at, now);
  if (stop_.load()) return cancelledStop(*this);
  if (at >= now) {
    after(
        reconnectTimer_, 1s, [](clientImpl& c) { c.reconnectAttempt(); }, cancelledStop);
    return;
  }
  reconnectAttempt();
}

void clientImpl::reconnectAttempt() {
  connect([this](connectResult r) {
    switch (r) {
      case connectResult::connected:
        return;
      case connectResult::cancelled:
        log::Warnf("cur connect is has cancel stop now");
        return;
      case connectResult::notConnected:
        break;
    }
    if (stop_.load()) return cancelledStop(*this);
    log::Errorf("[DEVICE]连接MQTT服务({})失败,3秒后重试\n", shown(broker_));
    // (From the strand's handler that reported the failure: the next step is a new one.)
    onStrand([](clientImpl& c) {
      c.after(
          c.reconnectTimer_, 3s, [](clientImpl& c2) { c2.reconnectStep(); }, cancelledStop);
    });
  });
}

void clientImpl::brokerOnConnectHandler(managedConn* c) {
  log::Debugf("broker connect hander  sucess id:{}", id_);
  metrics::BrokerAttempt(config_.Peer);
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    upStep_ = true;
    gen = ++upGen_;
    holdRequests();  // correlated requests made from now on go out at the step's end
    std::lock_guard<std::mutex> lock2(connMu_);
    if (!conn_) conn_ = c;
  }
  setState(ConnectSuccess);
  connectCount_.store(0);
  // Subscribe first, then say hello: a peer may send a request the moment it sees the
  // (retained) online hello, and with no session kept by the broker a request that
  // arrives before the SUBSCRIBE is lost.
  subscribe([c, gen](clientImpl& self) {
    {
      std::lock_guard<std::mutex> lock(self.connsMu_);
      bool ours = false;
      for (const auto& owned : self.conns_) ours = ours || owned.get() == c;
      if (!ours) return;  // the client is being destroyed
    }
    self.sayHello(c, 0, Clock::now() + kHelloDeadline, gen);
  });
}

void clientImpl::sayHello(managedConn* c, size_t i, Clock::time_point deadline, uint64_t gen) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gen != upGen_) return;  // a newer connection-up step has begun
  }
  if (i >= config_.Hellos.size()) return endUpStep(gen, c);
  const Message& hello = config_.Hellos[i];
  int qos = std::min<int>(hello.Qos, 1);
  auto payload = std::make_shared<std::string>(addPayloadHead(hello.Body));
  auto text = [hello, qos, payload] {
    return publishText(hello.Topic, qos, hello.Retained, *payload);
  };
  if (Clock::now() >= deadline) {
    // Past the step's deadline: it still goes out, but is not waited for.
    c->PublishAsync(hello.Topic, *payload, qos, hello.Retained, nullptr,
                    [](const utils::Error&) {});
    log::Warnf("publish hello Msg:{} failed, err:publish timeout", text());
    return sayHello(c, i + 1, deadline, gen);
  }
  // Whichever comes first on the strand, the acknowledgement or the deadline, goes on.
  auto once = std::make_shared<bool>(false);
  std::weak_ptr<Client> weak = weak_from_this();
  auto next = [weak, c, i, deadline, gen, once](const utils::Error& err,
                                                const std::function<std::string()>& text) {
    auto self = weak.lock();
    if (!self || *once) return;
    *once = true;
    auto& me = *static_cast<clientImpl*>(self.get());
    me.helloTimer_->cancel();
    if (err) log::Warnf("publish hello Msg:{} failed, err:{}", text(), err.Text());
    me.sayHello(c, i + 1, deadline, gen);
  };
  after(helloTimer_, deadline - Clock::now(),
        [next, text](clientImpl&) { next(utils::Error("publish timeout"), text); });
  c->PublishAsync(hello.Topic, *payload, qos, hello.Retained, nullptr,
                  [strand = strand_, next, text](const utils::Error& err) {
                    boost::asio::post(strand, [next, text, err] { next(err, text); });
                  });
}

void clientImpl::endUpStep(uint64_t gen, managedConn* c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gen != upGen_) return;  // a newer step sends what is held, at its own end
    upStep_ = false;
  }
  sendHeldRequests(c);
  upStepDone_.notify_all();
}

void clientImpl::brokerConnectError(const utils::Error& err) {
  log::Warnf("client:{} broker :{} connect err, err:{}", id_, shown(broker_), shown(err.Text()));
  metrics::BrokerAttempt(config_.Peer);
  metrics::BrokerAttemptFailed(config_.Peer);
  metrics::CloudLinkError(config_.Peer, "broker connection attempt failed: " + err.Text());
  int n = ++connectCount_;
  if (n < kConnectGiveUp) {
    log::Warnf("connect count:{}, wait", n);
    return;
  }
  connectCount_.store(0);
  setState(ConnectDone);
  log::Warnf("can not connect broker:{} when a long time clientID:{}", shown(broker_), id_);
  std::lock_guard<std::mutex> lock(mutex_);
  {
    std::lock_guard<std::mutex> lock2(connsMu_);
    if (connectCancel_) connectCancel_->Cancel();
  }
  setConn(nullptr);
}

void clientImpl::subscribe(std::function<void(clientImpl&)> then) {
  managedConn* c = currentConn();
  if (!c) {
    log::Errorf("connect is nil");
    return then(*this);
  }
  std::vector<subscribeEntry> entries;
  for (const auto& t : config_.Subscribes) entries.push_back({t.Topic, t.Qos});
  for (const auto& t : config_.SubscribeParam) entries.push_back({t.Topic, t.Qos});
  if (entries.empty()) {
    log::Warnf("no subscribe brocker:{}", shown(broker_));
    return then(*this);
  }
  std::weak_ptr<Client> weak = weak_from_this();
  c->SubscribeAsync(entries, kSubscribeDeadline,
                    [weak, entries, then = std::move(then)](const utils::Error& err, bool down) {
                      auto self = weak.lock();
                      if (!self) return;
                      auto& me = *static_cast<clientImpl*>(self.get());
                      if (err) {
                        log::Warnf(
                            "client:{} failed to subscribe ({}). This is likely to mean no "
                            "messages will be received. :{}",
                            me.id_, subscribeText(entries), err.Text());
                        if (down) {
                          log::Errorf("client:{} stop subscribe", me.id_);
                        } else if (!me.stop_.load() && !me.resubscribePending_) {
                          me.resubscribePending_ = true;
                          log::Warnf("re subscribe next 5 seconds");
                          me.after(
                              me.resubscribeTimer_, kResubscribeDelay,
                              [](clientImpl& c2) {
                                c2.resubscribePending_ = false;
                                c2.subscribe([](clientImpl&) {});
                              },
                              [](clientImpl& c2) { c2.resubscribePending_ = false; });
                        }
                      }
                      then(me);
                    });
}

utils::Error clientImpl::Disconnect() {
  log::Warnf("client id:{}   stop now  ", id_);
  stop_.store(true);
  stopTimers();
  managedConn* c = currentConn();
  if (c) {
    utils::Error err = c->Disconnect(kDisconnectWithWill, Clock::now() + kDisconnectDeadline);
    // No connection of this client keeps reconnecting after it has stopped.
    cancelAll();
    if (err) {
      log::Errorf("dis connect err :{}", err.Text());
      return err;
    }
    return {};
  }
  cancelPending();
  return {};
}

void clientImpl::cancelPending() {
  log::Errorf("connect is nil of id:{}", id_);
  std::lock_guard<std::mutex> lock(connsMu_);
  if (connectCancel_) {
    log::Infof("find connect cancel , cancel it");
    connectCancel_->Cancel();
    connectCancel_ = nullptr;
  }
  // A connection that was once up and then given up on (ConnectDone) still retries: stop it.
  for (auto& conn : conns_) conn->Cancel();
}

void clientImpl::DisconnectAsync(boost::asio::any_io_executor ex,
                                 std::function<void(const utils::Error&)> onDone) {
  log::Warnf("client id:{}   stop now  ", id_);
  stop_.store(true);
  stopTimers();
  managedConn* c = currentConn();
  if (!c) {
    cancelPending();
    boost::asio::post(ex, [onDone = std::move(onDone)] {
      if (onDone) onDone(utils::Error());
    });
    return;
  }
  // The DISCONNECT's outcome is awaited on `ex` (bounded); the client itself need not live
  // that long: once it is gone, its connections are stopped already.
  std::weak_ptr<Client> weak = weak_from_this();
  c->DisconnectAsync(kDisconnectWithWill, ex, kDisconnectDeadline,
                     [weak, onDone = std::move(onDone)](const utils::Error& err) {
                       // No connection of this client keeps reconnecting after it has stopped.
                       if (auto self = weak.lock())
                         static_cast<clientImpl*>(self.get())->cancelAll();
                       if (err) log::Errorf("dis connect err :{}", err.Text());
                       if (onDone) onDone(err);
                     });
}

utils::Error NewClient(const std::string& mqttClientID, const Config* config,
                       MessageHandler handler, std::shared_ptr<Client>& out) {
  if (!config) {
    log::Errorf("config is nil");
    return utils::Error("config is nil");
  }
  if (!handler) {
    log::Errorf("please input message handler");
    return utils::Error("handler is nil");
  }
  uint32_t id = nextClientID();
  if (config->Broker.empty()) {
    log::Errorf("can not find broker info, use default config info :{}", shown(config->Broker));
    return utils::Error("can not find broker info");
  }
  log::Infof("broker info :{} ", shown(config->Broker));

  connOptions opts;
  opts.broker = parseBrokerURL(config->Broker);
  opts.clientID = mqttClientID;
  opts.username = "web";
  opts.password = config->BrokerPassword;
  opts.keepAlive = kKeepAlive;
  opts.cleanStart = false;
  opts.maxPacketSize = kMaxInboundPacket;
  if (!config->Wills.Topic.empty()) {
    connWill w;
    w.topic = config->Wills.Topic;
    w.payload = addPayloadHead(config->Wills.Body);
    w.qos = config->Wills.Qos;
    w.retained = config->Wills.Retained;
    w.delayInterval = kWillDelay;
    opts.will = std::move(w);
  }
  opts.connectTimeout = kConnectTimeout;
  opts.retryDelay = kRetryDelay;
  if (opts.broker.tls) {
    // An unusable CA file fails this creation like an unreachable broker: the creator
    // retries with its back-off, and the file is read again at the next creation.
    auto tls = std::make_shared<TLSConfig>();
    if (utils::Error err = defaultTLSConfig(config->BrokerCAFile, *tls)) {
      metrics::CloudLinkError(config->Peer, err.Text());
      return err;
    }
    ApplyTLS(*tls, opts.ssl);
    opts.tlsKeepAlive = tls;
  }

  // Its callbacks may hold the last reference: it is then destroyed off their threads.
  boost::asio::io_context& io = config->IO ? *config->IO : utils::IO();
  auto c = utils::MakeReleasedOffThread(
      new clientImpl(id, *config, std::move(handler), std::move(opts), io));
  c->start();
  out = std::move(c);
  return {};
}

}  // namespace mqlib::mq