#pragma once
// The inbound path: a peer's request, from the MQTT library's receive thread to its handler.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mq/client.h"
#include "proxy/cloud/mq_link.h"
#include "proxy/cloud/mq_ws_client.h"

namespace proxy::cloud {

// The message handler of every messaging client (bound to its link): dispatches a request
// of a peer to its handler where the handler's table entry says (at once on the receive
// thread, or queued to one of the service's command workers: mq_msg.h) or to the local
// server (through the link's inbox). Never waits: it runs on the receive thread.
mqlib::utils::Error msgProcess(mqLink& link, mqlib::mq::Client* mqClient,
                               const mqlib::topic::Value& topic, std::string_view body,
                               const std::optional<mqlib::mq::PeerInfo>& peer);

// The tunnel `key` of the cloud client that owns `mqClient`, or none.
std::shared_ptr<mqWSClient> getMQWSClient(mqlib::mq::Client* mqClient, const std::string& key);

}  // namespace proxy::cloud
