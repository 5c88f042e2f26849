#include "proxy/cloud/dispatch.h"

#include <deque>
#include <mutex>
#include <utility>

#include <prometheus/counter.h>
#include <boost/asio/post.hpp>

#include "lib/protocol/school/school.h"
#include "lib/protocol/school_client.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/mem_trim.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/service.h"

namespace proxy::cloud {

namespace log = mqlib::log;

std::shared_ptr<mqWSClient> getMQWSClient(mqlib::mq::Client* mqClient, const std::string& key) {
  auto svc = gService;
  auto c = svc ? svc->getClient(mqClient) : nullptr;
  if (!c) {
    log::Errorf("can not find mqtt client :{}", mqClient ? mqClient->GetClientID() : 0u);
    return nullptr;
  }
  return c->getMQWSClient(key);
}

// ---- inbound requests ----

namespace {

// Sends a reply without waiting: the publish is queued on the messaging client and its
// outcome logged when the broker has answered.
void sendReply(const std::shared_ptr<const mqMsgRequest>& req, mqMsgReply reply) {
  if (!reply.body) return;
  mqlib::protocol::SendResponseMsgAsync(req->mqClient.get(), req->peer, reply.code, reply.id,
                                        reply.body.get(), [](const mqlib::utils::Error& err) {
                                          if (err)
                                            log::Warnf("send response msg err:{}", err.Text());
                                        });
}

// ---- each peer's share of the decoding ----

// The relays of one peer, waiting to be decoded and built, in arrival order. The I/O
// context takes one of them at a time and then lets its other work (and the other peer's
// share) go first, so a peer that floods the box waits behind itself only: the other
// peer's relay waits for at most one of its requests.
class decodeShare {
 public:
  using job = std::function<void()>;

  decodeShare(boost::asio::io_context& io, mqlib::ws_msg::PeerType peer) : io_(io), peer_(peer) {}

  // False when the share is full (nothing is queued then).
  bool push(job j, size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.size() >= kRelayDecodeQueue || bytes_ + bytes > kRelayDecodeBytes) return false;
    jobs_.push_back({std::move(j), bytes});
    bytes_ += bytes;
    if (!scheduled_) {
      scheduled_ = true;
      boost::asio::post(io_, [this] { runOne(); });
    }
    return true;
  }

  mqlib::ws_msg::PeerType peer() const { return peer_; }

 private:
  struct entry {
    job fn;
    size_t bytes = 0;
  };

  void runOne() {
    entry e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      e = std::move(jobs_.front());
      jobs_.pop_front();
      bytes_ -= e.bytes;
    }
    e.fn();
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) {
      scheduled_ = false;
    } else {
      boost::asio::post(io_, [this] { runOne(); });
    }
  }

  boost::asio::io_context& io_;
  const mqlib::ws_msg::PeerType peer_;
  std::mutex mu_;
  std::deque<entry> jobs_;  // guarded by mu_
  size_t bytes_ = 0;        // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_: a runOne is posted
};

// The share of `peer` (the cloud, the group server, any other), on the daemon's I/O
// context. Never destroyed: a posted turn may still run while the process ends.
decodeShare& shareOf(mqlib::ws_msg::PeerType peer) {
  static auto io = mqlib::utils::IOShared();
  static auto* cloud = new decodeShare(*io, mqlib::ws_msg::PeerCloud);
  static auto* group = new decodeShare(*io, mqlib::ws_msg::PeerGroup);
  static auto* other = new decodeShare(*io, mqlib::ws_msg::PeerType{});
  return peer == mqlib::ws_msg::PeerCloud   ? *cloud
         : peer == mqlib::ws_msg::PeerGroup ? *group
                                            : *other;
}

// The relays decode their request on a share; everything else in the table is cheap to
// take on the receive path (the tunnel messages only find their session and queue there).
bool decodedOnShare(mqlib::msg::ID id) {
  return id == mqlib::msg::IDHTTPRequest || id == mqlib::msg::IDOpenAPIRequest;
}

// The answer to a relay that found its peer's share full: the relay's code for a failed
// exchange, as at the bound of relays in flight.
mqMsgReply shareFullReply(mqlib::msg::ID id) {
  if (id == mqlib::msg::IDOpenAPIRequest) {
    return makeReply(mqlib::msg::ReturnHTTPReqFailed, mqlib::msg::IDOpenAPIResponse,
                     mqlib::school::OpenAPIResponse{});
  }
  return makeReply(mqlib::msg::ReturnHTTPReqFailed, mqlib::msg::IDHTTPResponse,
                   mqlib::school::HTTPResponse{});
}

// What a message costs beyond its body (the request, its reply, bookkeeping), for the
// memory trimmer's count of the inbound path's work.
constexpr size_t kMessageCost = 1024;

}  // namespace

mqlib::utils::Error msgProcess(mqLink& link, mqlib::mq::Client* mqClient,
                               const mqlib::topic::Value& topic, std::string_view body,
                               const std::optional<mqlib::mq::PeerInfo>& peer) {
  mqlib::utils::GlobalTrimmer().Note(body.size() + kMessageCost);
  // Masking and escaping a body cost a copy of it: only when the line is written.
  if (log::Enabled(log::Level::Debug)) {
    log::Debugf("recv msg id:{} {}", topic.MsgID, mqlib::utils::MaskedForLog(body));
  }
  if (topic.Client != mqlib::topic::kSchool) {
    log::Warnf("no need process m from :{}", mqlib::utils::PrintableForLog(topic.Client));
    return {};
  }
  service& svc = link.svc();
  const uint32_t mqID = mqClient ? mqClient->GetClientID() : 0u;
  const auto& table = svc.handlers();
  auto h = table.find(topic.MsgID);
  if (h != table.end()) {
    // Answered on the connection it came on, whether or not the cloud client has recorded
    // that messaging client yet; the request keeps it alive. Dropped only once the
    // messaging client is torn down.
    auto mq = mqClient && link.live() ? mqClient->weak_from_this().lock() : nullptr;
    if (!mq) {
      log::Warnf("mqtt client:{} has no owner, drop msg:{}", mqID, topic.MsgID);
      return {};
    }
    auto req = std::make_shared<mqMsgRequest>();
    req->svc = &svc;
    req->mqClient = std::move(mq);
    req->owner = link.ownerWeak();
    req->peerType = link.peerType();
    req->link = link.shared_from_this();
    req->id = topic.MsgID;
    req->body = std::string(body);
    req->peer = peer;
    const mqMsgEntry& e = h->second;
    if (e.where == runOn::now && decodedOnShare(topic.MsgID)) {
      decodeShare& share = shareOf(req->peerType);
      const size_t bytes = req->body.size() + kMessageCost;
      auto run = [req, handler = e.handler] {
        handler(req, [req](mqMsgReply reply) { sendReply(req, std::move(reply)); });
      };
      if (!share.push(std::move(run), bytes)) {
        static auto& rejected = mqlib::metrics::DispatchRejectedCounter("relay_decode_queue");
        rejected.Increment();
        log::Warnf("relays waiting of peer:{} reached the bound of {} ({} bytes), refuse msg:{}",
                   static_cast<int>(share.peer()), kRelayDecodeQueue, kRelayDecodeBytes,
                   topic.MsgID);
        sendReply(req, shareFullReply(topic.MsgID));
      }
      return {};
    }
    if (e.where == runOn::now) {
      // Never waits: in arrival order, on this thread.
      e.handler(req, [req](mqMsgReply reply) { sendReply(req, std::move(reply)); });
      return {};
    }
    svc.postCommand(e.where, link.peerType(), topic.MsgID, req->body.size(),
                    [req, handler = e.handler] {
                      handler(req, [req](mqMsgReply reply) { sendReply(req, std::move(reply)); });
                    });
    return {};
  }
  if (!link.live() || !link.owner()) {
    log::Warnf("can not find peer type, drop it:{}", topic.MsgID);
    return {};
  }
  // The local server may make us wait for room: never here, on the receive path.
  link.Post(mqID, topic.MsgID, std::string(body));
  return {};
}

}  // namespace proxy::cloud
