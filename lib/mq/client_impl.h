#pragma once
// The messaging client behind Client (client.h), shared by the two files that implement it:
// client.cpp, its life (connecting and reconnecting, hellos, re-subscription, the give-up
// rule, disconnect), and client_messaging.cpp, its messages (sends, the synchronous
// request's wait, asynchronous requests and replies, inbound routing and response
// matching). Nothing else includes this header.
//
// What runs where (docs/ARCHITECTURE.md):
//   - the client's strand on the I/O context it was given (Config::IO, the daemon's by
//     default): the first connection, the reconnect loop's steps and delays, the
//     connection's driver (every attempt, connection up: subscribe, then hellos; every
//     failed attempt, the loss of a link), re-subscription. Everything there is a handler
//     or an Asio timer and never waits: subscribe and hellos are asynchronous, their
//     bounds are timers. The client has no thread of its own;
//   - Paho's receive thread: every received PUBLISH (msgProcess, which calls the handler);
//   - the owner's threads that send or disconnect (a waiting send, Disconnect), or its
//     handlers that do so without waiting (the *Async sends, DisconnectAsync).
// Handlers that outlive a step hold the client weakly; the connection's own handlers are
// waited for by its destruction.
//
// Locks: `mutex_` guards the connection bookkeeping (conn_, connectAt_, the connection-up
// step's flag); it is held only for a moment. A connection-up step runs from the
// ConnectSuccess report to the end of its hellos: a waiting send made on another thread
// meanwhile waits for it (bounded), so it goes out after that connection's SUBSCRIBE and
// hellos (its response cannot overtake the subscription). Sends made on Paho's own thread
// or on the client's I/O context never wait for it (the step needs those threads to
// progress). The ConnectStatusHandler is called on the strand and must only queue the new
// state. `connMu_` also guards conn_ (every write holds both); `connsMu_` guards the list
// of connections and the pending attempt (connectCancel_): a stop takes it alone.
// `held_.mu` guards the correlated requests sent without waiting that are held while a
// connection comes up (taken by the step, and briefly by a request; under it a request is
// only queued with Paho). Order: mutex_, then held_.mu, then connsMu_, then connMu_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/mq/client.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/op_registry.h"
#include "lib/utils/log.h"
#include "lib/utils/reaper.h"

namespace mqlib::mq {

// A text from outside (a topic, a payload, a broker's words) as a log line shows it: one
// line, control bytes as \xNN.
std::string shown(std::string_view s);
// A publish as it is shown in log lines (tokens in the body masked).
std::string publishText(const std::string& topic, int qos, bool retain, std::string_view payload);

class clientImpl final : public Client {
 public:
  using strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  clientImpl(uint32_t id, const Config& cfg, MessageHandler handler, connOptions opts,
             boost::asio::io_context& io)
      : id_(id),
        opts_(std::move(opts)),
        broker_(cfg.Broker),
        config_(cfg),
        requestTimeout_(cfg.RequestTimeout != 0 ? cfg.RequestTimeout : kDefaultRequestTimeout),
        msgHandler_(std::move(handler)),
        io_(io),
        strand_(boost::asio::make_strand(io)),
        reconnectTimer_(std::make_shared<boost::asio::steady_timer>(strand_)),
        resubscribeTimer_(std::make_shared<boost::asio::steady_timer>(strand_)),
        helloTimer_(std::make_shared<boost::asio::steady_timer>(strand_)) {}

  ~clientImpl() override;

  // Starts the first connection on the strand.
  void start();

  utils::Error SendSyncRequestMessage(const std::string& topic, uint8_t qos, std::string_view body,
                                      utils::U32 expect, ResMsg& out) override;
  utils::Error SendRequestMessage(const std::string& topic, uint8_t qos,
                                  std::string_view body) override;
  utils::Error SendResponseMessage(const std::optional<PeerInfo>& peer, uint8_t code,
                                   uint32_t msgID, std::string_view body) override;
  utils::Error SendRetainMessage(const std::string& topic, std::string_view body) override;
  void SendRetainMessageAsync(const std::string& topic, std::string_view body,
                              std::function<void(const utils::Error&)> onDone) override;
  void SendResponseMessageAsync(const std::optional<PeerInfo>& peer, uint8_t code, uint32_t msgID,
                                std::string_view body,
                                std::function<void(const utils::Error&)> onDone) override;
  void SendRequestMessageAsync(const std::string& topic, uint8_t qos, std::string_view body,
                               std::function<void(const utils::Error&)> onDone) override;
  void SendCorrelatedRequestAsync(const std::string& topic, uint8_t qos, std::string_view body,
                                  utils::U32 expect, boost::asio::any_io_executor ex,
                                  AnswerHandler onDone) override;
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
  // The connection for a waiting send: waits (bounded) for a connection-up step in
  // progress (see above).
  managedConn* connForSend();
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
  // Stops the client's own timers (reconnection, re-subscription, hellos); never waits.
  void stopTimers();

  // Runs `fn(*this)` on the strand while the client lives.
  void onStrand(std::function<void(clientImpl&)> fn);
  // Arms `t` on the strand; `fn` runs there when it expires, unless the client has
  // stopped or is gone (then `stopped` runs, when given).
  void after(const std::shared_ptr<boost::asio::steady_timer>& t, std::chrono::nanoseconds d,
             std::function<void(clientImpl&)> fn, std::function<void(clientImpl&)> stopped = {});

  // Called by a connection-up step: correlated requests sent without waiting are held from
  // its start and go out on `c` once its SUBSCRIBE and hellos are done, so that no answer
  // can overtake the subscription (client_messaging.cpp).
  void holdRequests();
  void sendHeldRequests(managedConn* c);

  connCallbacks callbacks();

  // The steps, all on the strand.
  void connect(std::function<void(connectResult)> then);
  void firstConnect();
  void reconnectStep();
  void reconnectAttempt();
  void brokerOnConnectHandler(managedConn* c);
  void brokerConnectError(const utils::Error& err);
  // One SUBSCRIBE on the current connection; `then` runs once it has been answered (or
  // has failed, a re-subscription then being scheduled).
  void subscribe(std::function<void(clientImpl&)> then);
  // The hellos from the i-th on, within `deadline`, on the connection-up step `gen`.
  void sayHello(managedConn* c, size_t i, std::chrono::steady_clock::time_point deadline,
                uint64_t gen);
  void endUpStep(uint64_t gen, managedConn* c);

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
  boost::asio::io_context& io_;
  const strand strand_;
  // Only touched on the strand; shared with their handlers, which may outlive the client.
  const std::shared_ptr<boost::asio::steady_timer> reconnectTimer_;
  const std::shared_ptr<boost::asio::steady_timer> resubscribeTimer_;
  const std::shared_ptr<boost::asio::steady_timer> helloTimer_;
  bool resubscribePending_ = false;  // on the strand
  // The first connection, made by start() and taken by the first connect step.
  std::unique_ptr<managedConn> first_;
  utils::Error firstErr_;

  std::atomic<bool> stop_{false};
  std::atomic<int> connectCount_{0};
  std::atomic<uint8_t> state_{ConnectState::Disconnect};

  std::mutex mutex_;
  std::condition_variable upStepDone_;
  bool upStep_ = false;  // a connection-up step is in progress
  uint64_t upGen_ = 0;   // which one
  int64_t connectAt_ = 0;

  // The list of connections and the pending attempt (see above).
  std::mutex connsMu_;
  managedConn* connectCancel_ = nullptr;             // the pending first connection, until it is up
  std::vector<std::unique_ptr<managedConn>> conns_;  // every connection made, until destruction

  mutable std::mutex connMu_;
  managedConn* conn_ = nullptr;  // present while the client may publish (mutex_ and connMu_)

  // Requests held during a connection-up step; run with nullptr (no connection) when the
  // client goes before the step has ended.
  struct heldRequests {
    std::mutex mu;
    bool holding = false;
    std::vector<std::function<void(managedConn*)>> sends;
    ~heldRequests() {
      for (auto& send : sends) send(nullptr);
    }
  };
  heldRequests held_;
};

}  // namespace mqlib::mq
