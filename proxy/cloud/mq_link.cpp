/*
 * Carries requests from the receive path to the local server: Post queues them without waiting,
 * and one task per link hands them on in order. Link and task share just the inbox, so closing its
 * queue lets the task drain it and end.
 */
#include "proxy/cloud/mq_link.h"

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
      inbox_(std::make_shared<inbox>()),
      gate_(std::make_shared<tunnelGate>()) {}

std::shared_ptr<mqLink> mqLink::New(service& svc, std::weak_ptr<client> owner,
                                    mqlib::ws_msg::PeerType peer) {
  std::shared_ptr<mqLink> l(new mqLink(svc, std::move(owner), peer));
  // The task holds the inbox, not the link; otherwise the link's destructor could not run and
  // close the queue.
  svc.goClient("cloud-inbox", [in = l->inbox_, peer] { deliver(in, peer); });
  return l;
}

mqLink::~mqLink() {
  inbox_->queue.Close();
}

void mqLink::Retire() {
  // Set before the close, so a Post that fails on the closed queue is not counted as a full inbox.
  retired_ = true;
  inbox_->queue.Close();
}

bool mqLink::Post(uint32_t mqClientID, uint32_t msgID, std::string body) {
  if (retired_.load()) return false;
  const size_t n = body.size();
  // Bytes are reserved before the put and returned by the taker (or here on failure).
  if (inbox_->bytes.fetch_add(n) + n > kInboxMaxBytes && n > 0) {
    // With 10 MiB queued, a 7 MiB body makes 17, over the 16 MiB limit, so its reservation is
    // undone.
    inbox_->bytes.fetch_sub(n);
    mqlib::metrics::DispatchRejected("inbox");
    log::Warnf("inbox of mqtt client:{} is full, drop msg:{}", mqClientID, msgID);
    return false;
  }
  if (!inbox_->queue.TryPut(request{msgID, std::move(body)})) {
    inbox_->bytes.fetch_sub(n);
    if (!retired_.load()) mqlib::metrics::DispatchRejected("inbox");
    if (!retired_.load())
      log::Warnf("inbox of mqtt client:{} is full, drop msg:{}", mqClientID, msgID);
    return false;
  }
  return true;
}

void mqLink::deliver(std::shared_ptr<inbox> in, mqlib::ws_msg::PeerType peer) {
  while (auto r = in->queue.Get()) {
    // Returned before delivery, so the request in hand no longer counts towards the limit.
    in->bytes.fetch_sub(r->body.size());
    log::Debugf("trans :{} to:{}", r->msgID, static_cast<int>(peer));
    if (auto ws = manager::GetSrvWebsocket()) ws->RequestMsgFromCloud(r->body, r->msgID, peer);
  }
}

}  // namespace proxy::cloud
