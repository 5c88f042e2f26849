// The messaging client's messages: sends that wait for the broker, the synchronous request
// and its wait for the matching response, asynchronous requests and replies, and the
// routing of every received PUBLISH (a request to the handler, a response to its waiting
// request). The class, where its steps run and its locks are described in client_impl.h.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "lib/mq/client_impl.h"
#include "lib/mq/op_registry.h"
#include "lib/mq/payload.h"
#include "lib/mq/sequence.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"

namespace mqlib::mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPacketTimeout = 10s;  // acknowledgement of one publish

// A reply to `peer`: its response topic with the answer's ID, the body under a response
// head that carries the request's sequence number, expiring after `expirySeconds` (the
// request time-out).
struct responseMsg {
  std::string topic;
  std::string data;
  publishProps props;
};

responseMsg newResponse(const PeerInfo& peer, uint8_t code, uint32_t msgID, std::string_view body,
                        uint32_t expirySeconds) {
  responseMsg m;
  m.topic = peer.responseTopic + std::to_string(msgID);
  m.data = newResponsePayload(code, peer.seqID).pack(body);
  m.props.messageExpiry = expirySeconds;
  return m;
}

// A request's payload under a fresh sequence number; `sender` names the send in the
// warning when no number is free.
utils::Error newRequestPayload(const char* sender, payload& p, resMsgChan*& ch) {
  utils::Error err = newPayloadWithSeq(false, p, ch);
  if (err) log::Warnf("{} failed, get seq ID fail :{}", sender, err.Text());
  return err;
}

}  // namespace

std::optional<std::string> clientImpl::responseTopicProblem(const std::string& rt) const {
  if (auto why = topic::TopicNameProblem(rt)) return why;
  // The answer's topic is this one and a message ID (up to 10 digits); the answer must
  // fit the broker's largest packet even with no body: fixed header (5), topic length (2),
  // packet identifier (2), properties (Message Expiry: 6) and the response head (8).
  constexpr size_t kIDDigits = 10;
  if (rt.size() + kIDDigits > topic::kMaxTopicLen)
    return std::string("leaves no room for a message ID");
  if (rt.size() + kIDDigits + 23 > MaxPacketSize())
    return std::string("leaves no room for an answer under the broker's maximum packet size");
  return std::nullopt;
}

void clientImpl::msgProcess(const receivedMessage& m) {
  auto tv = topic::GetTopicValue(m.topic);
  if (!tv) {
    log::Warnf("get topic failed, Msg:{},topic:{}",
               publishText(std::string(m.topic), m.qos, m.retained, m.payload), shown(m.topic));
    return;
  }
  metrics::PeerMessage(config_.Peer, metrics::Dir::In, tv->MsgID);
  payload p;
  utils::Error err = p.unPack(m.payload);
  if (err) {
    log::Warnf("recv invalid payload :{}, err:{}", shown(utils::MaskJsonTokens(m.payload)),
               shown(err.Text()));
    return;
  }
  if (p.isReq) {
    std::optional<PeerInfo> peer;
    if (m.responseTopic) {
      // Every answer to this request (a reply, each message of a tunnel session) goes to
      // this topic with a message ID appended: one the broker would refuse would end our
      // connection, with everything else in flight on it. No answer is possible: drop it.
      if (auto why = responseTopicProblem(*m.responseTopic)) {
        log::Warnf("refuse request topic:{}, its response topic \"{}\" {}: no answer is possible",
                   shown(m.topic), shown(*m.responseTopic), *why);
        return;
      }
      peer = PeerInfo{*m.responseTopic, p.seqID};
    }
    try {
      msgHandler_(this, *tv, p.data, peer);
    } catch (const std::exception& e) {
      // Nothing may unwind into Paho's thread.
      log::Errorf("message handler failed, topic:{}, err:{}", shown(m.topic), shown(e.what()));
    } catch (...) {
      log::Errorf("message handler failed, topic:{}", shown(m.topic));
    }
    return;
  }
  ResMsg r;
  r.ID = tv->MsgID;
  r.Code = p.retCode;
  r.Msg.assign(p.data.data(), p.data.size());
  gSequence.sendToMsgChan(p.seqID,
                          std::move(r));  // a response nobody waits for is logged and dropped there
}

// A published message's ID, for the metrics: from its topic.
static uint32_t topicMsgID(const std::string& t) {
  auto tv = topic::GetTopicValue(t);
  return tv ? tv->MsgID : 0;
}

utils::Error clientImpl::sendMessage(const std::string& topic, int qos, bool retained,
                                     std::string_view payload, const publishProps* props,
                                     std::optional<uint32_t> msgID) {
  managedConn* c = connForSend();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(topic, qos, retained, payload));
    return utils::Error("mq connect is nil");
  }
  if (qos > 1) qos = 1;
  utils::Error err =
      c->Publish(topic, payload, qos, retained, props, Clock::now() + kPacketTimeout);
  if (err) {
    log::Warnf("publish Msg:{} failed, err:{}", publishText(topic, qos, retained, payload),
               err.Text());
    return err;
  }
  metrics::PeerMessage(config_.Peer, metrics::Dir::Out, msgID ? *msgID : topicMsgID(topic));
  return {};
}

utils::Error clientImpl::SendSyncRequestMessage(const std::string& topic, uint8_t qos,
                                                std::string_view body, utils::U32 expect,
                                                ResMsg& out) {
  if (onPahoThread()) {
    // The response would be read by this very thread: waiting here could never succeed.
    log::Warnf("SendSyncRequestMessage on the receive path, topic:{}", shown(topic));
    return utils::Error("sync request on the receive path");
  }
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newRequestPayload("SendSyncRequestMessage", p, ch);
  if (err) return err;
  publishProps props;
  props.responseTopic = config_.ResponseTopic;
  props.messageExpiry = requestTimeout_;
  std::string data = p.pack(body);
  err = sendMessage(topic, qos, false, data, &props);
  if (err) {
    gSequence.freeSeqID(p.seqID);
    return err;
  }
  auto deadline = Clock::now() + std::chrono::seconds(requestTimeout_);
  for (;;) {
    auto m = ch->GetUntil(deadline);
    if (m) {
      if (!expect.Valid || m->ID == expect.Value) {
        out = std::move(*m);
        gSequence.freeSeqID(p.seqID);
        return {};
      }
      log::Warnf("recv un matched msg:{} , expect:{}", m->ID, expect.Value);
      continue;
    }
    if (ch->Closed()) {
      log::Warnf("Msg chan:{} is closed, get response Msg failed", p.seqID);
      gSequence.freeSeqID(p.seqID);
      return utils::Error("response payload chan is closed");
    }
    log::Warnf("get Msg :{} {} response failed", p.seqID,
               publishText(topic, std::min<int>(qos, 1), false, data));
    gSequence.freeSeqID(p.seqID);
    return utils::Error("wait response payload time out");
  }
}

utils::Error clientImpl::SendRequestMessage(const std::string& topic, uint8_t qos,
                                            std::string_view body) {
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newRequestPayload("SendRequestMessage", p, ch);
  if (err) return err;
  err = sendMessage(topic, qos, false, p.pack(body), nullptr);
  gSequence.freeSeqID(p.seqID);
  return err;
}

void clientImpl::SendRequestMessageAsync(const std::string& topic, uint8_t qos,
                                         std::string_view body,
                                         std::function<void(const utils::Error&)> onDone) {
  auto done = [&onDone](const utils::Error& err) {
    if (onDone) onDone(err);
  };
  payload p;
  resMsgChan* ch = nullptr;
  utils::Error err = newRequestPayload("SendRequestMessage", p, ch);
  if (err) return done(err);
  // No answer is awaited: the number only marks the message, and is free again at once.
  auto data = std::make_shared<std::string>(p.pack(body));
  gSequence.freeSeqID(p.seqID);
  managedConn* c = currentConn();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(topic, qos, false, *data));
    return done(utils::Error("mq connect is nil"));
  }
  c->PublishAsync(topic, *data, qos, false, nullptr,
                  [onDone = std::move(onDone), topic, qos, data](const utils::Error& err) {
                    if (err) {
                      log::Warnf("publish Msg:{} failed, err:{}",
                                 publishText(topic, qos, false, *data), err.Text());
                    }
                    if (onDone) onDone(err);
                  });
}

utils::Error clientImpl::SendResponseMessage(const std::optional<PeerInfo>& peer, uint8_t code,
                                             uint32_t msgID, std::string_view body) {
  if (!peer) return peerIsEmpty();
  responseMsg m = newResponse(*peer, code, msgID, body, requestTimeout_);
  return sendMessage(m.topic, 1, false, m.data, &m.props, msgID);
}

void clientImpl::SendResponseMessageAsync(const std::optional<PeerInfo>& peer, uint8_t code,
                                          uint32_t msgID, std::string_view body,
                                          std::function<void(const utils::Error&)> onDone) {
  auto done = [&onDone](const utils::Error& err) {
    if (onDone) onDone(err);
  };
  if (!peer) {
    done(peerIsEmpty());
    return;
  }
  auto m = std::make_shared<responseMsg>(newResponse(*peer, code, msgID, body, requestTimeout_));
  // Never waits for a connection-up step in progress (unlike a waiting send): a response
  // needs no subscription, and the caller must not block.
  managedConn* c = currentConn();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(m->topic, 1, false, m->data));
    done(utils::Error("mq connect is nil"));
    return;
  }
  // The log text of a failure is made only when it fails: every tunnelled frame comes this
  // way, and masking its body each time would cost more than the copy kept here.
  c->PublishAsync(
      m->topic, m->data, 1, false, &m->props,
      [onDone = std::move(onDone), m, peer = config_.Peer, msgID](const utils::Error& err) {
        if (err) {
          log::Warnf("publish Msg:{} failed, err:{}", publishText(m->topic, 1, false, m->data),
                     err.Text());
        } else {
          metrics::PeerMessage(peer, metrics::Dir::Out, msgID);
        }
        if (onDone) onDone(err);
      });
}

utils::Error clientImpl::SendRetainMessage(const std::string& topic, std::string_view body) {
  return sendMessage(topic, 1, true, addPayloadHead(body), nullptr);
}

}  // namespace mqlib::mq
