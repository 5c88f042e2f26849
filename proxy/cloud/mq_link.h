#pragma once
// What a cloud client hands to each messaging client it creates: the messaging client's
// callbacks are bound to one mqLink, which knows the cloud client that made it (without
// keeping it alive) and queues the requests that may wait.
//
// Paho delivers the messages of every connection of the process on one receive thread,
// and reports connection changes on the connection's own tasks. Nothing that can wait may
// run there (docs/ARCHITECTURE.md). So:
//   - a request with a handler is dispatched at once (client.cpp: on the receive path, or
//     to a command worker of the service);
//   - a request without one, which goes to the local server, is posted to this link's
//     inbox: a strand of the service's I/O context, bounded in count and bytes, that hands
//     the requests over in arrival order. The local link never waits for room: a request it
//     has no room for stays at the head of the inbox, and the inbox offers it again when the
//     local link says a message has left its queue (OfferMsgFromCloud). A request that finds
//     the inbox itself full is dropped with a warning (the peer stops waiting for its answer
//     after its request time-out anyway);
//   - a connection change is queued to the cloud client's state machine, which never waits.
//
// A link is live from its creation, before the cloud client has recorded the messaging
// client, so that the first connection's states and requests are not lost, until the
// cloud client lets go of that messaging client (Retire). Afterwards its requests are
// dropped and its connection changes ignored. What was posted before retirement is still
// delivered.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/protocol/ws_msg/pack.h"

namespace proxy::cloud {

class client;
class service;
struct tunnelGate;

class mqLink : public std::enable_shared_from_this<mqLink> {
 public:
  static constexpr size_t kInboxCapacity = 1000;      // requests
  static constexpr size_t kInboxMaxBytes = 16 << 20;  // bytes of their bodies

  // A link whose inbox runs on `svc`'s I/O context.
  static std::shared_ptr<mqLink> New(service& svc, std::weak_ptr<client> owner,
                                     mqlib::ws_msg::PeerType peer);
  ~mqLink();
  mqLink(const mqLink&) = delete;
  mqLink& operator=(const mqLink&) = delete;

  // The cloud client, while it exists.
  std::shared_ptr<client> owner() const { return owner_.lock(); }
  const std::weak_ptr<client>& ownerWeak() const { return owner_; }
  mqlib::ws_msg::PeerType peerType() const { return peer_; }
  service& svc() const { return svc_; }
  // The flow gate of the tunnel sessions on this connection (mq_ws_client.h): one per
  // messaging client, so that a stalled broker pauses only its own sessions.
  const std::shared_ptr<tunnelGate>& gate() const { return gate_; }

  // False once the cloud client has let go of the messaging client.
  bool live() const { return !retired_.load(); }
  // Ends the link: nothing more is queued; what is queued is still delivered.
  void Retire();

  // Queues a request for the local server; never waits. False when it was dropped (inbox
  // full, or the link retired).
  bool Post(uint32_t mqClientID, uint32_t msgID, std::string body);

 private:
  struct request {
    uint32_t msgID = 0;
    std::string body;
    bool offered = false;  // offered to the local link at least once (and logged)
  };

  // Shared by the link and the handlers it has posted.
  struct inbox {
    explicit inbox(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    // Reserved by Post, given back once a request is handed over.
    std::atomic<size_t> count{0};
    std::atomic<size_t> bytes{0};
    // The strand's: the requests not yet handed over, in arrival order, and whether the
    // head waits for the local link to have room.
    std::deque<request> queue;
    bool waitingForRoom = false;
  };
  // Hands requests over from the head of the inbox until the local link has no room; on
  // the inbox's strand.
  static void drain(const std::shared_ptr<inbox>& in, mqlib::ws_msg::PeerType peer);

  mqLink(service& svc, std::weak_ptr<client> owner, mqlib::ws_msg::PeerType peer);

  service& svc_;
  const std::weak_ptr<client> owner_;
  const mqlib::ws_msg::PeerType peer_;
  std::atomic<bool> retired_{false};
  const std::shared_ptr<inbox> inbox_;
  const std::shared_ptr<tunnelGate> gate_;
};

}  // namespace proxy::cloud
