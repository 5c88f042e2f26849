#pragma once
// The one WebSocket connection to the local server's proxy endpoint: connecting and
// reconnecting, the greeting sent on every connection, the bounded outbound queue and its
// writer, the reader and the dispatch of received messages.
//
// The link is one asynchronous session on a strand of an I/O context (the daemon's,
// lib/utils/io.h, unless the creator gives another): dialling with its retries, one
// outstanding read with a read deadline that only reports that nothing arrived, one write
// at a time draining the outbound queue, the server-information request and its re-ask,
// the closing handshake with its bound. Nothing on the strand waits; the handlers of the
// local server's messages run there, one at a time, in the order the messages arrived.
// Producers on any thread only queue: they never wait for room (see sendToMsgChan).
// docs/ARCHITECTURE.md draws the threads and executors of the whole daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lib/protocol/ws_msg/pack.h"
#include "proxy/system/utils/ret_code.h"
#include "proxy/websocket/websocket.h"

namespace proxy::websocket {

class session;

class client {
  // Declared first: getServer refers into the session.
  const clientOptions opts_;
  std::shared_ptr<session> sess_;

 public:
  // The session runs on a strand of `ex`; without one, on the daemon's I/O context.
  explicit client(clientOptions opts = {}, boost::asio::any_io_executor ex = {});
  // Stops the session (stop()). On the daemon's I/O context, and unless called from the
  // session's own strand, it waits (bounded) until the stop has been carried out; handlers
  // still queued on an executor of the creator's only let go of the session.
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Starts dialling (with its retries) and returns at once; every connection is greeted.
  void start();
  // start(), then waits until the first connection has been made (or stop()). Start-up
  // only: the executor must be run by another thread.
  void init();
  // Lets the writer write: until then the greeting waits in the queue. Returns at once.
  void run();
  // Encodes `message` and queues it; never waits. ReturnParamsInvalid when it cannot be
  // encoded. A peer's state and token, the server-information request, the configuration
  // lists, the support state and the group server address are kept however full the queue
  // is (the newest of each kind waits for room); anything else that meets a bound is
  // dropped with a warning naming the bound and ReturnError.
  utils::RetCode sendToMsgChan(const mqlib::ws_msg::Pack& message);
  // sendToMsgChan for a producer that keeps what does not fit (the cloud side's inbox): a
  // message that meets a bound is not dropped but refused quietly (false), and `onRoom` runs
  // once, posted, when the writer next takes a message out of the queue. True when the
  // message was queued or refused for another reason (as sendToMsgChan says).
  bool offerToMsgChan(const mqlib::ws_msg::Pack& message, std::function<void()> onRoom);
  // Both peers not connected, with empty tokens.
  void sendInitData();
  void sendDisconnect(mqlib::ws_msg::PeerType peer);
  void updateCloudInfo(mqlib::ws_msg::PeerType peer, const std::string& token,
                       mqlib::ws_msg::CloudState state);
  // Queues every cached configuration list and removes it from the cache.
  void syncCloudConfig();
  // Dispatches one received message to its handler (on the session's strand).
  utils::RetCode process(const std::string& bytes);

  // Set once the local server's information has produced a peer report on the current
  // connection; cleared at every connect.
  std::atomic<bool>& getServer;

  // Ends the session: timers, the connection, the dialling. For an owner that tears the
  // client down (the product never does).
  void stop();
  // The opening handshake has been made and no close frame has been sent or received.
  bool connected() const;
  // Connected and making progress: nothing waits to be written, or a write has completed
  // within `clientOptions::writeStall` (what /ready and orvix_local_link_up report).
  bool linkUp() const;
  // Messages queued and not handed to the socket yet (the slots of kept states included).
  size_t queued() const;
  // Liveness, for the supervisor's watchdog: `ack` is called from the session's strand once
  // it runs and the link is not stalled (while dialling, at once; while a write is stuck,
  // when it completes or the connection ends).
  void probe(std::function<void()> ack);
  const clientOptions& options() const { return opts_; }
};

}  // namespace proxy::websocket
