// The messaging client: one connection to one broker (through managedConn) with hellos,
// subscriptions, connection-state reports, a give-up rule after repeated connect failures,
// request/response messaging and one handler for inbound requests.
//
// Tasks that enter a client:
//   - the first-connect task (started by NewClient) and, when the first connection could
//     not even be set up, the reconnect loop;
//   - the connection's driver task: connection up (hellos, subscribe), every failed attempt,
//     and the loss of a link;
//   - Paho's receive thread: every received PUBLISH (msgProcess, which calls the handler);
//   - re-subscribe tasks;
//   - the owner's tasks that send or disconnect.
// All of them are owned by the client and end before its destructor returns.
//
// Locks: `mutex_` guards the connection bookkeeping (conn_, connectCancel_, connectAt_, the
// list of connections) and is held for the whole of a connection-up step, including the
// ConnectSuccess report: the ConnectStatusHandler is called with it held and must only
// queue the new state (it must not send through this client, nor disconnect or drop it).
// A send reads conn_ under `mutex_`, so a send made while a connection comes up goes out
// after that connection's hellos and SUBSCRIBE (its response cannot overtake the
// subscription). `connMu_` also guards conn_ (every write holds both) and is held only for
// a moment: sends made on Paho's own thread (a handler answering on the receive path) read
// conn_ under it alone, since waiting for a connection-up step there would stall the very
// acknowledgements that step waits for. Order: mutex_ before connMu_.

#include "lib/mq/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "lib/configure/config.h"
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

std::atomic<uint32_t> gRequestTimeOut{3};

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
constexpr auto kPacketTimeout = 10s;  // acknowledgement of one publish
constexpr auto kDisconnectDeadline = 5s;
constexpr auto kResubscribeDelay = 5s;
constexpr int kConnectGiveUp = 10;      // failed attempts before ConnectDone
constexpr int kDisconnectWithWill = 4;  // DISCONNECT reason code

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// A publish as it is shown in log lines (tokens in the body masked).
// A text from outside (a topic, a payload, a broker's words) as a log line shows it: one
// line, control bytes as \xNN.
std::string shown(std::string_view s) {
  return utils::PrintableForLog(s);
}

std::string publishText(const std::string& topic, int qos, bool retain, std::string_view payload) {
  return fmt::format("&{{Topic:{} QoS:{} Retain:{} Payload:{}}}", shown(topic), qos, retain,
                     shown(utils::MaskJsonTokens(payload)));
}

// A reply to `peer`: its response topic with the answer's ID, the body under a response
// head that carries the request's sequence number, expiring with the request time-out.
struct responseMsg {
  std::string topic;
  std::string data;
  publishProps props;
};

responseMsg newResponse(const PeerInfo& peer, uint8_t code, uint32_t msgID, std::string_view body) {
  responseMsg m;
  m.topic = peer.responseTopic + std::to_string(msgID);
  m.data = newResponsePayload(code, peer.seqID).pack(body);
  m.props.messageExpiry = gRequestTimeOut.load();
  return m;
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

class clientImpl final : public Client {
 public:
  clientImpl(uint32_t id, const Config& cfg, MessageHandler handler, connOptions opts)
      : id_(id),
        opts_(std::move(opts)),
        broker_(cfg.Broker),
        config_(cfg),
        msgHandler_(std::move(handler)) {}

  ~clientImpl() override {
    if (!stop_.load()) {
      Disconnect();
    } else {
      cancelAll();
    }
    stopCh_.Close();
    firstConnect_.Join();
    reconnect_.Join();
    resubscribe_.JoinAll();
    std::vector<std::unique_ptr<managedConn>> conns;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conns.swap(conns_);
      connectCancel_ = nullptr;
      setConn(nullptr);
    }
    conns.clear();  // each waits for its driver and closes its Paho handle
  }

  void start() {
    firstConnect_ = utils::Task("mq-connect", [this] {
      utils::ReleaseScope scope;  // the destructor joins this task
      firstConnect();
    });
  }

  utils::Error SendSyncRequestMessage(const std::string& topic, uint8_t qos, std::string_view body,
                                      utils::U32 expect, ResMsg& out) override;
  utils::Error SendRequestMessage(const std::string& topic, uint8_t qos,
                                  std::string_view body) override;
  utils::Error SendResponseMessage(const std::optional<PeerInfo>& peer, uint8_t code,
                                   uint32_t msgID, std::string_view body) override;
  utils::Error SendRetainMessage(const std::string& topic, std::string_view body) override;
  void SendResponseMessageAsync(const std::optional<PeerInfo>& peer, uint8_t code, uint32_t msgID,
                                std::string_view body,
                                std::function<void(const utils::Error&)> onDone) override;
  void SendRequestMessageAsync(const std::string& topic, uint8_t qos, std::string_view body,
                               std::function<void(const utils::Error&)> onDone) override;
  uint32_t MaxPacketSize() const override {
    std::lock_guard<std::mutex> lock(connMu_);
    uint32_t n = conn_ ? conn_->BrokerMaxPacketSize() : 0;
    return n ? n : kMQTTMaxPacket;
  }
  utils::Error Disconnect() override;

  uint32_t GetClientID() const override { return id_; }
  int64_t GetLoadBalanceClientID() const override { return config_.ClientID; }
  const Config& GetConfig() const override { return config_; }

 private:
  enum class connectResult { connected, cancelled, notConnected };

  void setState(ConnectState s) {
    state_.store(s);
    if (config_.ConnectHandler) config_.ConnectHandler(this, s);
  }

  managedConn* currentConn() {
    std::lock_guard<std::mutex> lock(connMu_);
    return conn_;
  }
  // The connection for a send: waits for a connection-up step in progress (see above).
  managedConn* connForSend() {
    if (onPahoThread()) return currentConn();
    std::lock_guard<std::mutex> lock(mutex_);
    return currentConn();
  }
  void setConn(managedConn* c) {
    std::lock_guard<std::mutex> lock(connMu_);
    conn_ = c;
  }

  void cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : conns_) c->Cancel();
  }

  connCallbacks callbacks() {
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

  connectResult connect();
  void firstConnect();
  void reconnectLoop();
  void brokerOnConnectHandler(managedConn* c);
  void brokerConnectError(const utils::Error& err);
  bool subscribe();
  void msgProcess(const receivedMessage& m);
  // msgID: the message's ID when the caller knows it (otherwise read from the topic).
  utils::Error sendMessage(const std::string& topic, int qos, bool retained,
                           std::string_view payload, const publishProps* props,
                           std::optional<uint32_t> msgID = std::nullopt);

  const uint32_t id_;
  const connOptions opts_;
  const std::string broker_;
  const Config config_;
  const MessageHandler msgHandler_;

  std::atomic<bool> stop_{false};
  std::atomic<int> connectCount_{0};
  std::atomic<uint8_t> state_{ConnectState::Disconnect};

  std::mutex mutex_;
  managedConn* connectCancel_ = nullptr;  // the pending first connection, until it is up
  int64_t connectAt_ = 0;
  std::vector<std::unique_ptr<managedConn>> conns_;  // every connection made, until destruction

  mutable std::mutex connMu_;
  managedConn* conn_ = nullptr;  // present while the client may publish (mutex_ and connMu_)

  utils::Chan<int> stopCh_{1};  // closed by Disconnect: interrupts waits
  utils::Task firstConnect_;
  utils::Task reconnect_;
  utils::TaskGroup resubscribe_;
};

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
    conns_.push_back(std::move(owned));
    connectCancel_ = c;
    if (stop_.load()) c->Cancel();
  }
  c->Start();
  err = c->AwaitConnection();
  if (!err) {
    std::lock_guard<std::mutex> lock(mutex_);
    setConn(c);
    connectCancel_ = nullptr;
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
  connectCount_.store(0);
  subscribe();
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
  if (connectCancel_) connectCancel_->Cancel();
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

void clientImpl::msgProcess(const receivedMessage& m) {
  auto tv = topic::GetTopicValue(m.topic);
  if (!tv) {
    log::Warnf("get topic failed, Msg:{},topic:{}",
               publishText(std::string(m.topic), m.qos, m.retained, m.payload), shown(m.topic));
    return;
  }
  metrics::PeerMessage(config_.Peer, metrics::Dir::In, tv->MsgID);
  payload p;
  utils::Error err = p.unPack(m.payload);
  if (err) {
    log::Warnf("recv invalid payload :{}, err:{}", shown(utils::MaskJsonTokens(m.payload)),
               shown(err.Text()));
    return;
  }
  if (p.isReq) {
    std::optional<PeerInfo> peer;
    if (m.responseTopic && !m.responseTopic->empty()) peer = PeerInfo{*m.responseTopic, p.seqID};
    try {
      msgHandler_(this, *tv, p.data, peer);
    } catch (const std::exception& e) {
      // Nothing may unwind into Paho's thread.
      log::Errorf("message handler failed, topic:{}, err:{}", shown(m.topic), shown(e.what()));
    } catch (...) {
      log::Errorf("message handler failed, topic:{}", shown(m.topic));
    }
    return;
  }
  ResMsg r;
  r.ID = tv->MsgID;
  r.Code = p.retCode;
  r.Msg.assign(p.data.data(), p.data.size());
  gSequence.sendToMsgChan(p.seqID,
                          std::move(r));  // a response nobody waits for is logged and dropped there
}

// A published message's ID, for the metrics: from its topic.
static uint32_t topicMsgID(const std::string& t) {
  auto tv = topic::GetTopicValue(t);
  return tv ? tv->MsgID : 0;
}

utils::Error clientImpl::sendMessage(const std::string& topic, int qos, bool retained,
                                     std::string_view payload, const publishProps* props,
                                     std::optional<uint32_t> msgID) {
  managedConn* c = connForSend();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(topic, qos, retained, payload));
    return utils::Error("mq connect is nil");
  }
  if (qos > 1) qos = 1;
  utils::Error err =
      c->Publish(topic, payload, qos, retained, props, Clock::now() + kPacketTimeout);
  if (err) {
    log::Warnf("publish Msg:{} failed, err:{}", publishText(topic, qos, retained, payload),
               err.Text());
    return err;
  }
  metrics::PeerMessage(config_.Peer, metrics::Dir::Out, msgID ? *msgID : topicMsgID(topic));
  return {};
}

utils::Error clientImpl::SendSyncRequestMessage(const std::string& topic, uint8_t qos,
                                                std::string_view body, utils::U32 expect,
                                                ResMsg& out) {
  if (onPahoThread()) {
    // The response would be read by this very thread: waiting here could never succeed.
    log::Warnf("SendSyncRequestMessage on the receive path, topic:{}", shown(topic));
    return utils::Error("sync request on the receive path");
  }
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newPayloadWithSeq(false, p, ch);
  if (err) {
    log::Warnf("SendSyncRequestMessage failed, get seq ID fail :{}", err.Text());
    return err;
  }
  publishProps props;
  props.responseTopic = config_.ResponseTopic;
  props.messageExpiry = gRequestTimeOut.load();
  std::string data = p.pack(body);
  err = sendMessage(topic, qos, false, data, &props);
  if (err) {
    gSequence.freeSeqID(p.seqID);
    return err;
  }
  auto deadline = Clock::now() + std::chrono::seconds(gRequestTimeOut.load());
  for (;;) {
    auto m = ch->GetUntil(deadline);
    if (m) {
      if (!expect.Valid || m->ID == expect.Value) {
        out = std::move(*m);
        gSequence.freeSeqID(p.seqID);
        return {};
      }
      log::Warnf("recv un matched msg:{} , expect:{}", m->ID, expect.Value);
      continue;
    }
    if (ch->Closed()) {
      log::Warnf("Msg chan:{} is closed, get response Msg failed", p.seqID);
      gSequence.freeSeqID(p.seqID);
      return utils::Error("response payload chan is closed");
    }
    log::Warnf("get Msg :{} {} response failed", p.seqID,
               publishText(topic, std::min<int>(qos, 1), false, data));
    gSequence.freeSeqID(p.seqID);
    return utils::Error("wait response payload time out");
  }
}

utils::Error clientImpl::SendRequestMessage(const std::string& topic, uint8_t qos,
                                            std::string_view body) {
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newPayloadWithSeq(false, p, ch);
  if (err) {
    log::Warnf("SendRequestMessage failed, get seq ID fail :{}", err.Text());
    return err;
  }
  err = sendMessage(topic, qos, false, p.pack(body), nullptr);
  gSequence.freeSeqID(p.seqID);
  return err;
}

void clientImpl::SendRequestMessageAsync(const std::string& topic, uint8_t qos,
                                         std::string_view body,
                                         std::function<void(const utils::Error&)> onDone) {
  auto done = [&onDone](const utils::Error& err) {
    if (onDone) onDone(err);
  };
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newPayloadWithSeq(false, p, ch);
  if (err) {
    log::Warnf("SendRequestMessage failed, get seq ID fail :{}", err.Text());
    return done(err);
  }
  // No answer is awaited: the number only marks the message, and is free again at once.
  auto data = std::make_shared<std::string>(p.pack(body));
  gSequence.freeSeqID(p.seqID);
  managedConn* c = currentConn();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(topic, qos, false, *data));
    return done(utils::Error("mq connect is nil"));
  }
  c->PublishAsync(topic, *data, qos, false, nullptr,
                  [onDone = std::move(onDone), topic, qos, data](const utils::Error& err) {
                    if (err) {
                      log::Warnf("publish Msg:{} failed, err:{}",
                                 publishText(topic, qos, false, *data), err.Text());
                    }
                    if (onDone) onDone(err);
                  });
}

utils::Error clientImpl::SendResponseMessage(const std::optional<PeerInfo>& peer, uint8_t code,
                                             uint32_t msgID, std::string_view body) {
  if (!peer) return peerIsEmpty();
  responseMsg m = newResponse(*peer, code, msgID, body);
  return sendMessage(m.topic, 1, false, m.data, &m.props, msgID);
}

void clientImpl::SendResponseMessageAsync(const std::optional<PeerInfo>& peer, uint8_t code,
                                          uint32_t msgID, std::string_view body,
                                          std::function<void(const utils::Error&)> onDone) {
  auto done = [&onDone](const utils::Error& err) {
    if (onDone) onDone(err);
  };
  if (!peer) {
    done(peerIsEmpty());
    return;
  }
  auto m = std::make_shared<responseMsg>(newResponse(*peer, code, msgID, body));
  // Never waits for a connection-up step in progress (unlike a waiting send): a response
  // needs no subscription, and the caller must not block.
  managedConn* c = currentConn();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(m->topic, 1, false, m->data));
    done(utils::Error("mq connect is nil"));
    return;
  }
  // The log text of a failure is made only when it fails: every tunnelled frame comes this
  // way, and masking its body each time would cost more than the copy kept here.
  c->PublishAsync(
      m->topic, m->data, 1, false, &m->props,
      [onDone = std::move(onDone), m, peer = config_.Peer, msgID](const utils::Error& err) {
        if (err) {
          log::Warnf("publish Msg:{} failed, err:{}", publishText(m->topic, 1, false, m->data),
                     err.Text());
        } else {
          metrics::PeerMessage(peer, metrics::Dir::Out, msgID);
        }
        if (onDone) onDone(err);
      });
}

utils::Error clientImpl::SendRetainMessage(const std::string& topic, std::string_view body) {
  return sendMessage(topic, 1, true, addPayloadHead(body), nullptr);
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
  log::Errorf("connect is nil of id:{}", id_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (connectCancel_) {
    log::Infof("find connect cancel , cancel it");
    connectCancel_->Cancel();
    connectCancel_ = nullptr;
  }
  // A connection that was once up and then given up on (ConnectDone) still retries: stop it.
  for (auto& conn : conns_) conn->Cancel();
  return {};
}

}  // namespace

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
  if (config->RequestTimeout != 0) gRequestTimeOut.store(config->RequestTimeout);
  log::Infof("broker info :{} ", shown(config->Broker));

  connOptions opts;
  opts.broker = parseBrokerURL(config->Broker);
  opts.clientID = mqttClientID;
  opts.username = "web";
  opts.password = configure::Global().CloudServer.BrokerPassword;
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
    auto tls = std::make_shared<TLSConfig>(defaultTLSConfig());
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
