#pragma once
// The tunnel handlers: WebSocket sessions of the cloud, carried over the broker to the local
// server's tunnel endpoint (see mq_ws_client.h for a session).
//
//   IDWSConnect (6)  newWSConnectHandler      -> IDWSConnectRes (7): 0, 7 key in use, 6 failed
//   IDWSClose (8)    wsCLoseRequestProcess    -> IDWSCloseRes (9): 0, 8 no such session
//   IDWSTextMsg (10) wsMsgRequestProcess      -> nothing; IDWSPingRes (13) 8 when no session
//   IDWSPing (12)    wsPingRequestProcess     -> IDWSPingRes (13): 0, 8 no such session
//
// A session sends IDWSTextMsgRes (11) for every data frame of the local server and one
// IDWSCloseRes (9) when it ends, so a close request is answered twice with ID 9 (the reply,
// then the end notice). A request without a response topic gets no reply.
//
// Every message of a session carries the connect request's response topic and sequence
// number, which make its key (tunnelKey, mq_ws_client.h). The handlers run on the receive
// path (runOn::now): each message reaches its session's strand in arrival order, and none
// waits. The connect reply is queued on the messaging client before the session starts, so
// it reaches the cloud before anything of the session. At most kMaxTunnelsPerPeer sessions
// per peer: past it a connect is answered 6.

#include <memory>

#include "proxy/cloud/mq_msg.h"
#include "proxy/cloud/mq_ws_client.h"

namespace proxy::cloud {

void wsMsgRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void wsPingRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);
void wsCLoseRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done);

// The connect handler whose sessions get `cfg` (a table entry, run on the receive path;
// makeSchoolMsgMap gives it the product's settings).
mqMsgEntry newWSConnectHandler(mqWSConfig cfg);

}  // namespace proxy::cloud
