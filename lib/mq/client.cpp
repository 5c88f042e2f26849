// The messaging client's life: creation, the first connection and the reconnect loop,
// hellos and subscriptions on every connection, the give-up rule and disconnect. The class,
// its tasks and its locks are described in client_impl.h; its messages are in
// client_messaging.cpp.

#include "lib/mq/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "lib/mq/client_impl.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/op_registry.h"
#include "lib/mq/payload.h"
#include "lib/mq/sequence.h"
#include "lib/mq/tls.h"
#include "lib/utils/chan.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
#include "lib/utils/reaper.h"
#include "lib/utils/task.h"
#include "lib/utils/text.h"
#include "lib/utils/timer.h"

namespace mqlib::mq {

utils::Error peerIsEmpty() {
  return utils::Error("peer is nil");
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAlive = 10;                   // seconds
constexpr uint32_t kWillDelay = 2 * kKeepAlive;  // Will Delay Interval, seconds
constexpr auto kConnectTimeout = 5s;             // per attempt
constexpr auto kRetryDelay = 5s;                 // between failed attempts
constexpr auto kHelloDeadline = 1s;              // all hellos of one connection
constexpr auto kSubscribeDeadline = 3s;
constexpr auto kDisconnectDeadline = 5s;
constexpr auto kResubscribeDelay = 5s;
constexpr int kConnectGiveUp = 10;      // failed attempts before ConnectDone
constexpr int kDisconnectWithWill = 4;  // DISCONNECT reason code

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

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
                     shown(utils::MaskJsonTokens(payload)));
}

clientImpl::connectResult clientImpl::connect() {
  setState(Connecting);
  std::unique_ptr<managedConn> owned;
  utils::Error err = managedConn::Create(opts_, callbacks(), owned);
  if (err) {
    metrics::BrokerAttempt(config_.Peer);
    metrics::BrokerAttemptFailed(config_.Peer);
    log::Warnf("connect broker :{} failed, :{}", shown(broker_), shown(err.Text()));
    return connectResult::notConnected;
  }
  managedConn* c = owned.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> lock2(connsMu_);
    conns_.push_back(std::move(owned));
    connectCancel_ = c;
    if (stop_.load()) c->Cancel();
  }
  c->Start();
  err = c->AwaitConnection();
  if (!err) {
    std::lock_guard<std::mutex> lock(mutex_);
    setConn(c);
    {
      std::lock_guard<std::mutex> lock2(connsMu_);
      connectCancel_ = nullptr;
    }
    connectAt_ = unixNow();
    return connectResult::connected;
  }
  log::Warnf("wait connect failed , err:{}", err.Text());
  if (c->Cancelled()) {
    std::lock_guard<std::mutex> lock(mutex_);
    {
      std::lock_guard<std::mutex> lock2(connMu_);
      if (conn_ == c) conn_ = nullptr;
    }
    std::lock_guard<std::mutex> lock3(connsMu_);
    if (connectCancel_ == c) connectCancel_ = nullptr;
    return connectResult::cancelled;
  }
  return connectResult::notConnected;
}

void clientImpl::firstConnect() {
  switch (connect()) {
    case connectResult::connected:
      return;
    case connectResult::cancelled:
      log::Warnf("cur connect is has cancel stop now by first");
      return;
    case connectResult::notConnected:
      reconnect_ = utils::Task("mq-reconnect", [this] {
        utils::ReleaseScope scope;
        reconnectLoop();
      });
      return;
  }
}

void clientImpl::reconnectLoop() {
  log::Warnf("MQTT服务断开，现在重连. opts = {}", shown(opts_.Text()));
  for (;;) {
    int64_t at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      at = connectAt_;
    }
    int64_t now = unixNow();
    log::Warnf("connect at :{} now:{}", at, now);
    if (at >= now && !utils::SleepFor(1s, &stopCh_)) {
      log::Warnf("client has cancel stop now");
      return;
    }
    switch (connect()) {
      case connectResult::connected:
        return;
      case connectResult::cancelled:
        log::Warnf("cur connect is has cancel stop now");
        return;
      case connectResult::notConnected:
        break;
    }
    if (stop_.load()) {
      log::Warnf("client has cancel stop now");
      return;
    }
    log::Errorf("[DEVICE]连接MQTT服务({})失败,3秒后重试\n", shown(broker_));
    if (!utils::SleepFor(3s, &stopCh_)) {
      log::Warnf("client has cancel stop now");
      return;
    }
  }
}

void clientImpl::brokerOnConnectHandler(managedConn* c) {
  log::Debugf("broker connect hander  sucess id:{}", id_);
  metrics::BrokerAttempt(config_.Peer);
  std::lock_guard<std::mutex> lock(mutex_);
  setState(ConnectSuccess);
  {
    std::lock_guard<std::mutex> lock2(connMu_);
    if (!conn_) conn_ = c;
  }
  connectCount_.store(0);
  // Subscribe first, then say hello: a peer may send a request the moment it sees the
  // (retained) online hello, and with no session kept by the broker a request that
  // arrives before the SUBSCRIBE is lost.
  subscribe();
  auto deadline = Clock::now() + kHelloDeadline;
  for (const auto& hello : config_.Hellos) {
    int qos = std::min<int>(hello.Qos, 1);
    std::string payload = addPayloadHead(hello.Body);
    utils::Error err = c->Publish(hello.Topic, payload, qos, hello.Retained, nullptr, deadline);
    if (err) {
      log::Warnf("publish hello Msg:{} failed, err:{}",
                 publishText(hello.Topic, qos, hello.Retained, payload), err.Text());
    }
  }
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

bool clientImpl::subscribe() {
  managedConn* c = currentConn();
  if (!c) {
    log::Errorf("connect is nil");
    return false;
  }
  std::vector<subscribeEntry> entries;
  for (const auto& t : config_.Subscribes) entries.push_back({t.Topic, t.Qos});
  for (const auto& t : config_.SubscribeParam) entries.push_back({t.Topic, t.Qos});
  if (entries.empty()) {
    log::Warnf("no subscribe brocker:{}", shown(broker_));
    return true;
  }
  bool down = false;
  utils::Error err = c->Subscribe(entries, Clock::now() + kSubscribeDeadline, down);
  if (!err) return true;
  log::Warnf(
      "client:{} failed to subscribe ({}). This is likely to mean no messages will be received. "
      ":{}",
      id_, subscribeText(entries), err.Text());
  if (down) {
    log::Errorf("client:{} stop subscribe", id_);
    return false;
  }
  if (stop_.load()) return false;
  resubscribe_.Go("mq-resubscribe", [this] {
    utils::ReleaseScope scope;
    log::Warnf("re subscribe next 5 seconds");
    if (!utils::SleepFor(kResubscribeDelay, &stopCh_) || stop_.load()) return;
    subscribe();
  });
  return false;
}

utils::Error clientImpl::Disconnect() {
  log::Warnf("client id:{}   stop now  ", id_);
  stop_.store(true);
  stopCh_.Close();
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
  stopCh_.Close();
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
  auto c = utils::MakeReleasedOffThread(
      new clientImpl(id, *config, std::move(handler), std::move(opts)));
  c->start();
  out = std::move(c);
  return {};
}

}  // namespace mqlib::mq