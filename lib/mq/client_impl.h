#pragma once
// The messaging client behind Client (client.h), shared by the two files that implement it:
// client.cpp, its life (connecting and reconnecting, hellos, re-subscription, the give-up
// rule, disconnect), and client_messaging.cpp, its messages (sends, the synchronous
// request's wait, asynchronous requests and replies, inbound routing and response
// matching). Nothing else includes this header.
//
// Tasks that enter a client:
//   - the first-connect task (started by NewClient) and, when the first connection could
//     not even be set up, the reconnect loop;
//   - the connection's driver task: connection up (subscribe, then hellos), every failed attempt,
//     and the loss of a link;
//   - Paho's receive thread: every received PUBLISH (msgProcess, which calls the handler);
//   - re-subscribe tasks;
//   - the owner's tasks that send or disconnect.
// All of them are owned by the client and end before its destructor returns.
//
// Locks: `mutex_` guards the connection bookkeeping (conn_, connectAt_) and is held for the whole
// of a connection-up step, including the ConnectSuccess report: the ConnectStatusHandler is called
// with it held and must only queue the new state (it must not send through this client, nor
// disconnect or drop it). A send reads conn_ under `mutex_`, so a send made while a connection
// comes up goes out after that connection's SUBSCRIBE and hellos (its response cannot overtake the
// subscription). `connMu_` also guards conn_ (every write holds both) and is held only for
// a moment: sends made on Paho's own thread (a handler answering on the receive path) read
// conn_ under it alone, since waiting for a connection-up step there would stall the very
// acknowledgements that step waits for. `connsMu_` guards the list of connections and the
// pending attempt (connectCancel_): a stop takes it alone. Order: mutex_ before connMu_ and
// connsMu_ (two leaves, never held together but under mutex_).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mq/client.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/op_registry.h"
#include "lib/utils/chan.h"
#include "lib/utils/log.h"
#include "lib/utils/reaper.h"
#include "lib/utils/task.h"

namespace mqlib::mq {

// A text from outside (a topic, a payload, a broker's words) as a log line shows it: one
// line, control bytes as \xNN.
std::string shown(std::string_view s);
// A publish as it is shown in log lines (tokens in the body masked).
std::string publishText(const std::string& topic, int qos, bool retain, std::string_view payload);

class clientImpl final : public Client {
 public:
  clientImpl(uint32_t id, const Config& cfg, MessageHandler handler, connOptions opts)
      : id_(id),
        opts_(std::move(opts)),
        broker_(cfg.Broker),
        config_(cfg),
        requestTimeout_(cfg.RequestTimeout != 0 ? cfg.RequestTimeout : kDefaultRequestTimeout),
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
      std::lock_guard<std::mutex> lock2(connsMu_);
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
  void DisconnectAsync(boost::asio::any_io_executor ex,
                       std::function<void(const utils::Error&)> onDone) override;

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
    std::lock_guard<std::mutex> lock(connsMu_);
    for (auto& c : conns_) c->Cancel();
  }
  // Disconnect without a connection: cancels a pending attempt and every connection.
  void cancelPending();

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
  // Why answers to a request with Response Topic `rt` could not be sent (MQTT's rules for
  // a topic name, room for the message ID and for an answer under the broker's limit), or
  // nothing when they can.
  std::optional<std::string> responseTopicProblem(const std::string& rt) const;
  // msgID: the message's ID when the caller knows it (otherwise read from the topic).
  utils::Error sendMessage(const std::string& topic, int qos, bool retained,
                           std::string_view payload, const publishProps* props,
                           std::optional<uint32_t> msgID = std::nullopt);

  const uint32_t id_;
  const connOptions opts_;
  const std::string broker_;
  const Config config_;
  const uint32_t requestTimeout_;  // seconds (Config::RequestTimeout)
  const MessageHandler msgHandler_;

  std::atomic<bool> stop_{false};
  std::atomic<int> connectCount_{0};
  std::atomic<uint8_t> state_{ConnectState::Disconnect};

  std::mutex mutex_;
  int64_t connectAt_ = 0;

  // A leaf lock (taken alone or under mutex_): the list of connections and the pending
  // attempt, so that a stop never waits for a connection-up step in progress.
  std::mutex connsMu_;
  managedConn* connectCancel_ = nullptr;             // the pending first connection, until it is up
  std::vector<std::unique_ptr<managedConn>> conns_;  // every connection made, until destruction

  mutable std::mutex connMu_;
  managedConn* conn_ = nullptr;  // present while the client may publish (mutex_ and connMu_)

  utils::Chan<int> stopCh_{1};  // closed by Disconnect: interrupts waits
  utils::Task firstConnect_;
  utils::Task reconnect_;
  utils::TaskGroup resubscribe_;
};

}  // namespace mqlib::mq
