// The messaging client's messages: sends that wait for the broker, correlated requests
// (waiting for their answer, or handing it to a callback), asynchronous requests and
// replies, and the routing of every received PUBLISH (a request to the handler, a response
// to the request of this client that waits for it). The class, where its steps run and its
// locks are described in client_impl.h.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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
utils::Error newRequestPayload(const char* sender, payload& p) {
  utils::Error err = newPayloadWithSeq(false, p);
  if (err) log::Warnf("{} failed, get seq ID fail :{}", sender, err.Text());
  return err;
}

// The same for a request that awaits its answer.
utils::Error newRequestPayload(const char* sender, responseWaiter w, payload& p, uint64_t& ticket) {
  utils::Error err = newPayloadWithSeq(false, std::move(w), p, ticket);
  if (err) log::Warnf("{} failed, get seq ID fail :{}", sender, err.Text());
  return err;
}

// The answer of a correlated request awaited on the requester's thread.
class syncAnswer {
 public:
  void set(const utils::Error& err, ResMsg m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    msg_ = std::move(m);
    cv_.notify_all();
  }
  // False when the deadline passed first.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }
  // For an answer already being handed over.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  const utils::Error& err() const { return err_; }
  ResMsg& msg() { return msg_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  utils::Error err_;
  ResMsg msg_;
};

namespace net = boost::asio;

// A correlated request sent without waiting. Its end is decided once: by its answer (the
// pool hands it over and frees the number), or by whoever releases its number first (a
// failed send, a time-out); `finish` then runs `onDone` on the strand.
//
// Phases, each bounded by the timer: the publish until the broker takes it (kPacketTimeout,
// as a waiting send), then the answer (the request time-out).
class asyncRequest : public std::enable_shared_from_this<asyncRequest> {
 public:
  asyncRequest(net::any_io_executor ex, Client::AnswerHandler onDone)
      : strand_(net::make_strand(std::move(ex))), timer_(strand_), onDone_(std::move(onDone)) {}

  uint16_t seq = 0;
  uint64_t ticket = 0;
  std::string topic;
  int qos = 0;
  std::string data;  // the whole publish, for the log lines
  publishProps props;
  uint32_t timeoutSeconds = 0;
  int8_t peer = 0;

  void finish(const utils::Error& err, ResMsg m) {
    if (finished_.exchange(true)) return;
    net::post(strand_, [self = shared_from_this(), err, m = std::move(m)]() mutable {
      self->timer_.cancel();
      auto cb = std::move(self->onDone_);
      self->onDone_ = nullptr;
      if (cb) cb(err, std::move(m));
    });
  }

  // Fails the request unless its answer has already come.
  void fail(const utils::Error& err) {
    if (gSequence.release(seq, ticket)) finish(err, {});
  }

  // Starts the publish phase (on any thread).
  void startSendPhase() { arm(false); }

  // The broker has taken the request (on a thread of the library).
  void published(const utils::Error& err) {
    if (err) {
      log::Warnf("publish Msg:{} failed, err:{}", publishText(topic, qos, false, data), err.Text());
      fail(err);
      return;
    }
    auto tv = topic::GetTopicValue(topic);
    metrics::PeerMessage(peer, metrics::Dir::Out, tv ? tv->MsgID : 0);
    arm(true);
  }

  // Sends the request on `c` (nullptr: no connection).
  void send(managedConn* c) {
    if (finished_.load()) return;  // held past its time-out
    if (!c) {
      log::Warnf("conn is lost, drop Msg :{}", publishText(topic, qos, false, data));
      fail(utils::Error("mq connect is nil"));
      return;
    }
    c->PublishAsync(topic, data, qos, false, &props,
                    [self = shared_from_this()](const utils::Error& err) { self->published(err); });
  }

 private:
  void arm(bool answerPhase) {
    net::post(strand_, [self = shared_from_this(), answerPhase] {
      if (self->finished_.load()) return;
      uint64_t phase = ++self->phase_;
      self->timer_.expires_after(answerPhase ? std::chrono::seconds(self->timeoutSeconds)
                                             : kPacketTimeout);
      self->timer_.async_wait([self, phase, answerPhase](const boost::system::error_code& ec) {
        // A timer re-armed after it had fired leaves the old completion queued: ignored.
        if (ec || phase != self->phase_ || self->finished_.load()) return;
        if (!gSequence.release(self->seq, self->ticket)) return;  // the answer is on its way
        if (answerPhase) {
          log::Warnf("get Msg :{} {} response failed", self->seq,
                     publishText(self->topic, self->qos, false, self->data));
          self->finish(utils::Error("wait response payload time out"), {});
        } else {
          log::Warnf("publish Msg:{} failed, err:{}",
                     publishText(self->topic, self->qos, false, self->data), "publish timeout");
          self->finish(utils::Error("publish timeout"), {});
        }
      });
    });
  }

  net::strand<net::any_io_executor> strand_;
  net::steady_timer timer_;  // used on the strand only
  uint64_t phase_ = 0;       // on the strand only
  Client::AnswerHandler onDone_;
  std::atomic<bool> finished_{false};
};

}  // namespace

void Client::SendCorrelatedRequestAsync(const std::string& topic, uint8_t qos,
                                        std::string_view body, utils::U32 expect,
                                        boost::asio::any_io_executor ex, AnswerHandler onDone) {
  ResMsg out;
  utils::Error err = SendSyncRequestMessage(topic, qos, body, expect, out);
  net::post(ex, [onDone = std::move(onDone), err, out = std::move(out)]() mutable {
    if (onDone) onDone(err, std::move(out));
  });
}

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
    log::Warnf("recv invalid payload :{}, err:{}", utils::MaskedForLog(m.payload),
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
  // Only this client's own requests can be answered here, and only under its own response
  // topic: an answer on any other topic is delivered for nobody, so that the pool drops it
  // with its log line, as it drops one for a number this client does not hold.
  const std::string& base = config_.ResponseTopic;
  const bool ownTopic = !base.empty() && m.topic.size() > base.size() &&
                        m.topic.compare(0, base.size(), base) == 0 &&
                        m.topic.find('/', base.size()) == std::string_view::npos;
  gSequence.sendToMsgChan(p.seqID, ownTopic ? id_ : sequence::kNobody, std::move(r));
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
  auto answer = std::make_shared<syncAnswer>();
  responseWaiter w;
  w.owner = id_;
  w.expect = expect;
  w.onAnswer = [answer](const utils::Error& err, ResMsg m) { answer->set(err, std::move(m)); };
  payload p;
  uint64_t ticket = 0;
  utils::Error err = newRequestPayload("SendSyncRequestMessage", std::move(w), p, ticket);
  if (err) return err;
  publishProps props;
  props.responseTopic = config_.ResponseTopic;
  props.messageExpiry = requestTimeout_;
  std::string data = p.pack(body);
  err = sendMessage(topic, qos, false, data, &props);
  if (err) {
    gSequence.release(p.seqID, ticket);
    return err;
  }
  // One deadline, not restarted by answers with another message ID (the pool skips those).
  if (!answer->waitUntil(Clock::now() + std::chrono::seconds(requestTimeout_))) {
    if (gSequence.release(p.seqID, ticket)) {
      log::Warnf("get Msg :{} {} response failed", p.seqID,
                 publishText(topic, std::min<int>(qos, 1), false, data));
      return utils::Error("wait response payload time out");
    }
    answer->wait();  // the answer took the number just now and is being handed over
  }
  if (answer->err()) {
    log::Warnf("Msg chan:{} is closed, get response Msg failed", p.seqID);
    return utils::Error("response payload chan is closed");
  }
  out = std::move(answer->msg());
  return {};
}

void clientImpl::SendCorrelatedRequestAsync(const std::string& topic, uint8_t qos,
                                            std::string_view body, utils::U32 expect,
                                            boost::asio::any_io_executor ex, AnswerHandler onDone) {
  auto req = std::make_shared<asyncRequest>(std::move(ex), std::move(onDone));
  responseWaiter w;
  w.owner = id_;
  w.expect = expect;
  w.onAnswer = [req](const utils::Error& err, ResMsg m) { req->finish(err, std::move(m)); };
  payload p;
  if (utils::Error err =
          newRequestPayload("SendSyncRequestMessage", std::move(w), p, req->ticket)) {
    req->finish(err, {});
    return;
  }
  req->seq = p.seqID;
  req->topic = topic;
  req->qos = std::min<int>(qos, 1);
  req->data = p.pack(body);
  req->props.responseTopic = config_.ResponseTopic;
  req->props.messageExpiry = requestTimeout_;
  req->timeoutSeconds = requestTimeout_;
  req->peer = config_.Peer;
  req->startSendPhase();
  std::lock_guard<std::mutex> lock(held_.mu);
  if (held_.holding) {
    held_.sends.push_back([req](managedConn* c) { req->send(c); });
    return;
  }
  // Under held_.mu: a connection-up step that starts now holds the requests made after it.
  req->send(currentConn());
}

void clientImpl::holdRequests() {
  std::lock_guard<std::mutex> lock(held_.mu);
  held_.holding = true;
}

void clientImpl::sendHeldRequests(managedConn* c) {
  // In the order they were made, and before any request made after them: under held_.mu,
  // where every publish only queues.
  std::lock_guard<std::mutex> lock(held_.mu);
  held_.holding = false;
  for (auto& send : held_.sends) send(c);
  held_.sends.clear();
}

utils::Error clientImpl::SendRequestMessage(const std::string& topic, uint8_t qos,
                                            std::string_view body) {
  payload p;
  utils::Error err = newRequestPayload("SendRequestMessage", p);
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
  utils::Error err = newRequestPayload("SendRequestMessage", p);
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

void clientImpl::SendRetainMessageAsync(const std::string& topic, std::string_view body,
                                        std::function<void(const utils::Error&)> onDone) {
  auto data = std::make_shared<std::string>(addPayloadHead(body));
  // Never waits for a connection-up step in progress (unlike SendRetainMessage): the
  // caller is on an I/O context and must not block.
  managedConn* c = currentConn();
  if (!c) {
    log::Warnf("conn is lost, drop Msg :{}", publishText(topic, 1, true, *data));
    if (onDone) onDone(utils::Error("mq connect is nil"));
    return;
  }
  c->PublishAsync(
      topic, *data, 1, true, nullptr,
      [onDone = std::move(onDone), topic, data, peer = config_.Peer](const utils::Error& err) {
        if (err) {
          log::Warnf("publish Msg:{} failed, err:{}", publishText(topic, 1, true, *data),
                     err.Text());
        } else {
          metrics::PeerMessage(peer, metrics::Dir::Out, topicMsgID(topic));
        }
        if (onDone) onDone(err);
      });
}

}  // namespace mqlib::mq
