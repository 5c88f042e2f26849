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
  boost::asio::post(inbox_->strand, [in = inbox_, peer = peer_, msgID, body = std::move(body)] {
    in->count.fetch_sub(1);
    in->bytes.fetch_sub(body.size());
    log::Debugf("trans :{} to:{}", msgID, static_cast<int>(peer));
    if (auto ws = manager::GetSrvWebsocket()) ws->RequestMsgFromCloud(body, msgID, peer);
  });
  return true;
}

}  // namespace proxy::cloud
