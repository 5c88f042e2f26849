#include "lib/mq/cloud_conn.h"

#include <boost/asio/strand.hpp>
#include <cstdio>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "lib/mq/client.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/tls.h"
#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace mqlib::mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAlive = 30;            // seconds
constexpr auto kRetryDelay = 2s;          // between attempts after a lost link
constexpr auto kSubscribeDeadline = 3s;   // one SUBSCRIBE
constexpr auto kPublishDeadline = 10s;    // acknowledgement of one publish
constexpr auto kDisconnectDeadline = 2s;  // DISCONNECT written
// As long as kSubscribeDeadline, because the first outcome is settled only after the first
// subscribe has finished. A connect that uses up its whole time-out would otherwise leave no time
// for it.
constexpr auto kFirstOutcomeMargin = 3s;  // beyond the connect time-out
constexpr int kNormalDisconnect = 0;      // DISCONNECT reason code

// CONNACK reason codes that refuse the client's credentials (bad user name or password,
// not authorized, bad authentication method), as managedConn words them: either as the
// CONNACK's reason code or as Paho's failure code carrying it.
bool refusedCredentials(const std::string& text) {
  // The first form is the text built in onConnectFailure, so a change of wording there breaks this
  // match. The second carries the code in decimal: 0x87 is looked for as "(rc 135): CONNACK".
  for (int code : {0x86, 0x87, 0x8c}) {
    if (text.find(fmt::format("connack reason code 0x{:02x}", code)) != std::string::npos ||
        text.find(fmt::format("(rc {}): CONNACK", code)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Rounds up to whole seconds, so that a message does not expire before its sender stops waiting.
// 1000 ms gives 1 and 1500 ms gives 2; zero is raised to 1.
uint32_t expirySeconds(std::chrono::milliseconds timeout) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout + 999ms).count();
  return static_cast<uint32_t>(std::max<int64_t>(1, s));
}

}  // namespace

struct CloudConn::tlsState {
  TLSConfig cfg;
  std::mutex mu;
  std::string lastError;  // OpenSSL's text of the last failed handshake

  // Called with one line of text per error. The first line is kept and later ones are ignored;
  // returning 1 lets the reporting go on.
  static int onError(const char* str, size_t len, void* ctx) {
    auto* self = static_cast<tlsState*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->lastError.empty()) self->lastError.assign(str, len);
    return 1;
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(mu);
    return lastError;
  }
};

bool BrokerUsesTLS(std::string_view broker) {
  return parseBrokerURL(broker).tls;
}

CloudConn::CloudConn(const CloudConnOptions& opts) : opts_(opts), inbox_(opts.InboxCapacity) {}

CloudConn::~CloudConn() {
  conn_.reset();  // its callbacks use this object: they end first
  inbox_.Close();
}

utils::Error CloudConn::Connect(const CloudConnOptions& opts, std::unique_ptr<CloudConn>& out,
                                ConnectFailure& why) {
  why = ConnectFailure::None;
  connOptions co;
  co.broker = parseBrokerURL(opts.Broker);
  if (co.broker.invalid) {
    why = ConnectFailure::Unreachable;
    return co.broker.invalid;
  }
  co.clientID = opts.ClientID;
  co.username = opts.User;
  co.password = opts.Password;
  co.keepAlive = kKeepAlive;
  co.cleanStart = true;
  co.connectTimeout = opts.ConnectTimeout;
  co.retryDelay = kRetryDelay;
  auto tls = std::make_shared<tlsState>();
  if (co.broker.tls) {
    if (utils::Error err = CheckCAFile(opts.CAFile)) {
      why = ConnectFailure::CAUnusable;
      // A file that opens but does not load holds no certificate; the TLS library's own
      // words for it are for the debug log.
      std::string reason = err.Text();
      if (FILE* f = std::fopen(opts.CAFile.c_str(), "re")) {
        std::fclose(f);
        log::Debugf("CA file {}: {}", utils::PrintableForLog(opts.CAFile),
                    utils::PrintableForLog(reason));
        reason = "it holds no PEM certificate";
      }
      return utils::Error(
          fmt::format("CA file {} is not usable: {}", utils::PrintableForLog(opts.CAFile), reason));
    }
    tls->cfg.TrustStore = opts.CAFile;
    ApplyTLS(tls->cfg, co.ssl);
    co.ssl.ssl_error_cb = &tlsState::onError;
    co.ssl.ssl_error_context = tls.get();
    co.tlsKeepAlive = tls;
  }

  std::unique_ptr<CloudConn> c(new CloudConn(opts));
  struct firstOutcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    utils::Error err;
  };
  auto first = std::make_shared<firstOutcome>();
  auto settle = [first](utils::Error err) {
    {
      std::lock_guard<std::mutex> lock(first->mu);
      if (first->done) return;
      first->done = true;
      first->err = std::move(err);
    }
    first->cv.notify_all();
  };

  CloudConn* self = c.get();
  connCallbacks cb;
  cb.onConnectionUp = [self, settle](managedConn* mc) {
    std::vector<subscribeEntry> entries{{self->opts_.ResponseBase + "#", 1}};
    for (const auto& f : self->opts_.Filters) entries.push_back({f, 1});
    // Answered on the connection's executor, which the connection's destruction drains
    // (CloudConn's destructor resets conn_ first): `self` is alive then.
    mc->SubscribeAsync(entries, kSubscribeDeadline, [self, settle](const utils::Error& err, bool) {
      if (err) log::Warnf("cloud connection: subscribe failed: {}", err.Text());
      if (self->everUp_.exchange(true)) self->linkChange(Inbound::LinkUp);
      settle(err ? utils::Error("subscribe failed: " + err.Text()) : utils::Error());
    });
  };
  cb.onConnectError = [settle](const utils::Error& err) { settle(err); };
  cb.onClientError = [self](const utils::Error&) { self->linkChange(Inbound::LinkDown); };
  cb.onServerDisconnect = [self](int, bool, const std::string&) {
    self->linkChange(Inbound::LinkDown);
  };
  cb.onPublishReceived = [self](const receivedMessage& m) {
    self->deliver(m.topic, m.payload, m.retained);
  };

  if (utils::Error err = managedConn::Create(std::move(co), std::move(cb),
                                             boost::asio::make_strand(utils::IO()), c->conn_)) {
    why = ConnectFailure::Unreachable;
    return err;
  }
  c->conn_->Start();
  utils::Error err;
  {
    std::unique_lock<std::mutex> lock(first->mu);
    bool done = first->cv.wait_for(lock, opts.ConnectTimeout + kFirstOutcomeMargin,
                                   [&] { return first->done; });
    err = done ? first->err
               : utils::Error(fmt::format("no answer from the broker within {} s",
                                          std::chrono::duration_cast<std::chrono::seconds>(
                                              opts.ConnectTimeout + kFirstOutcomeMargin)
                                              .count()));
  }
  if (!err) {
    out = std::move(c);
    return {};
  }
  c->conn_->Cancel();
  c.reset();  // waits for the attempt in flight; nothing runs afterwards
  std::string tlsErr = tls->error();
  if (!tlsErr.empty()) {
    why = ConnectFailure::TLSUntrusted;
    // The TLS library's words (error codes, source lines) are for the debug log.
    log::Debugf("TLS handshake failed: {}", utils::PrintableForLog(tlsErr));
    return utils::Error(tlsErr.find("certificate verify failed") != std::string::npos
                            ? "TLS handshake failed: the broker's certificate was not accepted"
                            : "TLS handshake failed");
  }
  why =
      refusedCredentials(err.Text()) ? ConnectFailure::NotAuthorized : ConnectFailure::Unreachable;
  return err;
}

void CloudConn::linkChange(Inbound::Kind kind) {
  // Until the first connection is up, failures belong to Connect and nobody reads the inbox yet.
  if (!everUp_.load()) return;
  Inbound in;
  in.kind = kind;
  in.At = std::chrono::system_clock::now();
  if (!inbox_.TryPut(std::move(in))) {
    // A lost link change counts in Dropped() just like a lost message.
    dropped_.fetch_add(1);
    log::Warnf("cloud connection: inbox full, link change not queued");
  }
}

void CloudConn::deliver(std::string_view topicText, std::string_view data, bool retained) {
  auto tv = topic::GetTopicValue(topicText);
  if (!tv) {
    log::Warnf("get topic failed, topic:{}", utils::PrintableForLog(topicText));
    return;
  }
  payload p;
  if (utils::Error err = p.unPack(data)) {
    log::Warnf("recv invalid payload on {}, err:{}", utils::PrintableForLog(topicText), err.Text());
    return;
  }
  if (!p.isReq) {
    ResMsg r;
    r.ID = tv->MsgID;
    r.Code = p.retCode;
    r.Msg.assign(p.data.data(), p.data.size());
    // An answer nobody here waits for is logged and dropped there.
    gSequence.sendToMsgChan(p.seqID, owner_, std::move(r));
    return;
  }
  Inbound in;
  in.Topic.assign(topicText.data(), topicText.size());
  in.Value = std::move(*tv);
  in.Head = p;
  in.Body.assign(p.data.data(), p.data.size());
  in.Retained = retained;
  in.At = std::chrono::system_clock::now();
  if (!inbox_.TryPut(std::move(in))) {
    dropped_.fetch_add(1);
    log::Warnf("cloud connection: inbox full, message on {} dropped",
               utils::PrintableForLog(topicText));
  }
}

// Publishes at QoS 1, not retained, and waits up to kPublishDeadline. The Response Topic is the
// bare base, without the "#" used to subscribe.
utils::Error CloudConn::publish(const std::string& topic, const std::string& data,
                                bool withResponseTopic, uint32_t expiry) {
  publishProps props;
  if (withResponseTopic) props.responseTopic = opts_.ResponseBase;
  props.messageExpiry = expiry;
  return conn_->Publish(topic, data, 1, false, &props, Clock::now() + kPublishDeadline);
}

utils::Error CloudConn::Request(const std::string& topic, std::string_view body, uint32_t expect,
                                std::chrono::milliseconds timeout, ResMsg& out,
                                RequestFailure& why) {
  why = RequestFailure::None;
  // The pool hands over the one answer with the expected ID (others are logged, skipped).
  auto answer = std::make_shared<resMsgChan>(1);
  responseWaiter w;
  w.owner = owner_;
  if (expect != 0) w.expect = utils::SomeU32(expect);
  w.onAnswer = [answer](const utils::Error& err, ResMsg m) {
    if (!err) answer->TryPut(std::move(m));
    answer->Close();
  };
  payload p;
  uint64_t ticket = 0;
  if (utils::Error err = newPayloadWithSeq(false, std::move(w), p, ticket)) {
    why = RequestFailure::NotSent;
    return err;
  }
  auto deadline = Clock::now() + timeout;
  if (utils::Error err = publish(topic, p.pack(body), true, expirySeconds(timeout))) {
    gSequence.release(p.seqID, ticket);
    why = RequestFailure::NotSent;
    return err;
  }
  auto m = answer->GetUntil(deadline);
  // Past the deadline, an answer that took the number first is still being handed over.
  if (!m && !gSequence.release(p.seqID, ticket)) m = answer->Get();
  if (m) {
    out = std::move(*m);
    return {};
  }
  why = RequestFailure::NoAnswer;
  return utils::Error("wait response payload time out");
}

utils::Error CloudConn::Send(const std::string& topic, std::string_view body) {
  payload p;
  if (utils::Error err = newPayloadWithSeq(false, p)) return err;
  utils::Error err = publish(topic, p.pack(body), false, kDefaultRequestTimeout);
  gSequence.freeSeqID(p.seqID);
  return err;
}

utils::Error CloudConn::OpenConversation(std::unique_ptr<Conversation>& out) {
  static constexpr size_t kAnswers = 30;
  auto answers = std::make_shared<resMsgChan>(kAnswers);
  responseWaiter w;
  w.owner = owner_;
  w.keep = true;
  w.onAnswer = [answers](const utils::Error& err, ResMsg m) {
    if (err) {
      answers->Close();
    } else if (!answers->TryPut(std::move(m))) {
      log::Errorf("send msg to msg chan time out, len:{}", kAnswers);
    }
  };
  uint16_t seq = 0;
  uint64_t ticket = 0;
  if (utils::Error err = gSequence.getSeqID(true, std::move(w), seq, ticket)) return err;
  out.reset(new Conversation(this, seq, ticket, std::move(answers)));
  return {};
}

void CloudConn::Close() {
  // The result is not passed on: a link that is already down simply reports "not connected". The
  // inbox stays open until the destructor, so queued messages can still be read.
  if (conn_) conn_->Disconnect(kNormalDisconnect, Clock::now() + kDisconnectDeadline);
}

Conversation::~Conversation() {
  gSequence.release(seq_, ticket_);
}

utils::Error Conversation::Send(const std::string& topic, std::string_view body) {
  payload p;
  p.isReq = true;
  p.seqID = seq_;
  return conn_->publish(topic, p.pack(body), true, kDefaultRequestTimeout);
}

}  // namespace mqlib::mq
