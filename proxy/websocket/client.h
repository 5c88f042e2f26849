#pragma once
// The one WebSocket connection to the local server's proxy endpoint: connecting and
// reconnecting, the greeting sent on every connection, the bounded outbound queue with its
// single writer task, the reader loop and the dispatch of received messages.
//
// Network operations of a connection all run on the client's own I/O task (one strand);
// the reader loop and the writer task hand operations to it and wait for their results, the
// reader with a deadline. A read that times out stays pending, so the connection stays
// usable; an error that ends the connection makes the reader discard it and dial again.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/protocol/ws_msg/pack.h"
#include "lib/utils/chan.h"
#include "lib/utils/task.h"
#include "proxy/system/utils/ret_code.h"
#include "proxy/websocket/websocket.h"

namespace proxy::websocket {

class wsConn;

// One encoded message on its way to the local server.
struct outMsg {
  mqlib::ws_msg::ID id = 0;
  std::string data;
  // Configuration lists only: their sequence number (see config_cache.h); 0 otherwise.
  uint64_t seq = 0;
};

class client {
 public:
  explicit client(clientOptions opts = {});
  // Ends every task of the client; the task that runs run() must have returned first
  // (stop() makes it return).
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Connects (waiting as long as it takes) and queues the greeting.
  void init();
  // Starts the writer task, then reads for ever (until stop()).
  void run();
  // Encodes `message` and queues it, waiting while the queue is full. ReturnParamsInvalid
  // when it cannot be encoded.
  utils::RetCode sendToMsgChan(const mqlib::ws_msg::Pack& message);
  // Both peers not connected, with empty tokens.
  void sendInitData();
  void sendDisconnect(mqlib::ws_msg::PeerType peer);
  void updateCloudInfo(mqlib::ws_msg::PeerType peer, const std::string& token,
                       mqlib::ws_msg::CloudState state);
  // Queues every cached configuration list and removes it from the cache.
  void syncCloudConfig();
  // Reads one message (up to the read deadline).
  std::pair<std::string, utils::RetCode> read();
  // Dispatches one received message to its handler.
  utils::RetCode process(const std::string& bytes);

  // Set once the local server's information has produced a peer report on the current
  // connection; cleared at every connect.
  std::atomic<bool> getServer{false};

  // Ends run(), the writer, the server-information task and the connection. Only for an
  // owner that tears the client down (the product never does).
  void stop();
  bool connected();
  size_t queued() { return msg.Size(); }

  // Liveness, for the supervisor's watchdog (proxy/system/utils/sd_notify.h).
  // Runs `fn` on the I/O task (it runs only while that task is not stuck).
  void postToIO(std::function<void()> fn);
  // True when the reader loop (or, while disconnected, its dial loop) has made a turn
  // within the longest legitimate turn: a read deadline, a dial and its retry wait, plus
  // a read deadline of margin for the processing of messages.
  bool readerAlive() const;
  const clientOptions& options() const { return opts_; }

 private:
  void writeLoop();
  void startServerInfoTask();
  void stopServerInfoTask();
  bool putMsg(outMsg m);
  // Keeps a configuration list that did not reach the local server for the next connection.
  void keepCfg(const outMsg& m);
  std::shared_ptr<wsConn> currentConn();

  const clientOptions opts_;
  // The I/O task and its context; declared first so they outlive every connection.
  boost::asio::io_context ioc_{1};  // run by one task only
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mqlib::utils::Task ioTask_;

  std::shared_ptr<wsConn> conn;  // guarded by mutex; none while disconnected
  std::mutex mutex;
  mqlib::utils::Chan<outMsg> msg{kMsgChanCapacity};

  // When the reader (or the dial loop) last made a turn; steady-clock ticks.
  std::atomic<mqlib::utils::Clock::rep> lastTurn_{
      mqlib::utils::Clock::now().time_since_epoch().count()};
  void markTurn() { lastTurn_ = mqlib::utils::Clock::now().time_since_epoch().count(); }
  // Reader task only: the deadline of the next read.
  mqlib::utils::Clock::time_point readDeadline_{};
  // Writer task only: the newest configuration list taken from the queue, per ID.
  uint64_t lastCfgWritten_[3] = {0, 0, 0};

  std::atomic<bool> stopping_{false};
  mqlib::utils::Chan<int> stopChan_{1};  // closed by stop(): cancels waits

  std::mutex infoMutex_;
  std::shared_ptr<mqlib::utils::Chan<int>> infoCancel_;  // the current task's; guarded
  mqlib::utils::TaskGroup infoTasks_;

  mqlib::utils::Task writer_;
};

}  // namespace proxy::websocket
