#include "proxy/cloud/mq_link.h"

#include <boost/asio/post.hpp>

#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/service.h"
#include "proxy/manager/manager.h"

namespace proxy::cloud {

namespace log = mqlib::log;

mqLink::mqLink(service& svc, std::weak_ptr<client> owner, mqlib::ws_msg::PeerType peer)
    : svc_(svc),
      owner_(std::move(owner)),
      peer_(peer),
      inbox_(std::make_shared<inbox>(svc.ioContext())),
      gate_(std::make_shared<tunnelGate>()) {}

std::shared_ptr<mqLink> mqLink::New(service& svc, std::weak_ptr<client> owner,
                                    mqlib::ws_msg::PeerType peer) {
  return std::shared_ptr<mqLink>(new mqLink(svc, std::move(owner), peer));
}

mqLink::~mqLink() = default;

void mqLink::Retire() {
  retired_ = true;
}

bool mqLink::Post(uint32_t mqClientID, uint32_t msgID, std::string body) {
  if (retired_.load()) return false;
  const size_t n = body.size();
  // Count and bytes are reserved before the post and returned by the handler.
  const bool tooMany = inbox_->count.fetch_add(1) >= kInboxCapacity;
  const bool tooLarge = inbox_->bytes.fetch_add(n) + n > kInboxMaxBytes && n > 0;
  if (tooMany || tooLarge) {
    inbox_->count.fetch_sub(1);
    inbox_->bytes.fetch_sub(n);
    mqlib::metrics::DispatchRejected("inbox");
    log::Warnf("inbox of mqtt client:{} is full, drop msg:{}", mqClientID, msgID);
    return false;
  }
  boost::asio::post(inbox_->strand,
                    [in = inbox_, peer = peer_, msgID, body = std::move(body)]() mutable {
                      in->queue.push_back(request{msgID, std::move(body)});
                      drain(in, peer);
                    });
  return true;
}

void mqLink::drain(const std::shared_ptr<inbox>& in, mqlib::ws_msg::PeerType peer) {
  while (!in->waitingForRoom && !in->queue.empty()) {
    request& r = in->queue.front();
    auto ws = manager::GetSrvWebsocket();
    if (ws) {
      std::weak_ptr<inbox> weak = in;
      auto onRoom = [weak, peer] {
        auto again = weak.lock();
        if (!again) return;
        boost::asio::post(again->strand, [again, peer] {
          again->waitingForRoom = false;
          drain(again, peer);
        });
      };
      if (!r.offered) log::Debugf("trans :{} to:{}", r.msgID, static_cast<int>(peer));
      r.offered = true;
      if (!ws->OfferMsgFromCloud(r.body, r.msgID, peer, std::move(onRoom))) {
        in->waitingForRoom = true;  // offered again when the local link has room
        return;
      }
    }
    in->count.fetch_sub(1);
    in->bytes.fetch_sub(r.body.size());
    in->queue.pop_front();
  }
}

}  // namespace proxy::cloud
