// The messaging client without a broker: creation checks, sends while not connected,
// the give-up path's first steps and a disconnect that cancels the first connection; against a
// broker stand-in, texts a real broker refuses and the end of the library's threads. The
// behaviour against a real broker is covered by tests/e2e/test_mqtt_client.py.

#include "lib/mq/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/mq/managed_conn.h"
#include "lib/mq/sequence.h"
#include "lib/utils/reaper.h"
#include "lib/utils/task.h"
#include "tests/testutil/loopback.h"
#include "testutil/log_capture.h"
#include "testutil/wait.h"

namespace mqlib::mq {
namespace {

using testutil::LogCapture;

MessageHandler nopHandler() {
  return [](Client*, const topic::Value&, std::string_view, const std::optional<PeerInfo>&) {
    return utils::Error();
  };
}

// Records every state report.
struct stateLog {
  std::mutex mu;
  std::vector<ConnectState> states;
  ConnectStatusHandler handler() {
    return [this](Client*, ConnectState s) {
      std::lock_guard<std::mutex> lock(mu);
      states.push_back(s);
    };
  }
  std::vector<ConnectState> get() {
    std::lock_guard<std::mutex> lock(mu);
    return states;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(1000, 0); }
};

// A broker URL where nothing listens: every attempt is refused at once.
constexpr char kRefused[] = "tcp://127.0.0.1:1";

TEST_F(ClientTest, NewClientChecksItsArguments) {
  LogCapture logs;
  std::shared_ptr<Client> c;
  EXPECT_EQ(NewClient("x", nullptr, nopHandler(), c).Text(), "config is nil");
  EXPECT_TRUE(logs.Has(log::Level::Error, "config is nil"));

  Config cfg;
  cfg.Broker = kRefused;
  EXPECT_EQ(NewClient("x", &cfg, nullptr, c).Text(), "handler is nil");
  EXPECT_TRUE(logs.Has(log::Level::Error, "please input message handler"));

  Config empty;
  EXPECT_EQ(NewClient("x", &empty, nopHandler(), c).Text(), "can not find broker info");
  EXPECT_TRUE(logs.Has(log::Level::Error, "can not find broker info, use default config info :"));
  EXPECT_EQ(c, nullptr);
}

TEST_F(ClientTest, ClientIDsCountFromOneAndAFailedCreationTakesOne) {
  LogCapture logs;
  Config empty;
  std::shared_ptr<Client> c;
  ASSERT_TRUE(NewClient("x", &empty, nopHandler(), c));  // takes ID 1
  Config cfg;
  cfg.Broker = kRefused;
  ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
  EXPECT_EQ(c->GetClientID(), 2u);
  std::shared_ptr<Client> d;
  ASSERT_FALSE(NewClient("y", &cfg, nopHandler(), d));
  EXPECT_EQ(d->GetClientID(), 3u);
  EXPECT_TRUE(logs.Has(log::Level::Info, "broker info :tcp://127.0.0.1:1 "));
  c->Disconnect();
  d->Disconnect();
}

TEST_F(ClientTest, SendsWithoutConnectionFailAndFreeTheirNumbers) {
  LogCapture logs;
  Config cfg;
  cfg.Broker = kRefused;
  cfg.ResponseTopic = "s/r/u1/";
  cfg.ClientID = 7;
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("school__7", &cfg, nopHandler(), c));
  EXPECT_EQ(c->GetLoadBalanceClientID(), 7);
  EXPECT_EQ(c->GetConfig().ResponseTopic, "s/r/u1/");

  ResMsg r;
  EXPECT_EQ(c->SendSyncRequestMessage("s/o/u1/2", 1, "{}", utils::SomeU32(3), r).Text(),
            "mq connect is nil");
  EXPECT_TRUE(
      logs.Has(log::Level::Warning,
               "conn is lost, drop Msg :&{Topic:s/o/u1/2 QoS:1 Retain:false Payload:060001{}}"));
  EXPECT_TRUE(logs.Has(log::Level::Debug, "free id :1 now"));
  EXPECT_EQ(c->SendRequestMessage("s/o/u1/9", 0, "x").Text(), "mq connect is nil");
  EXPECT_TRUE(logs.Has(log::Level::Debug, "free id :2 now"));
  EXPECT_EQ(c->SendRetainMessage("s/o/u1/1", "st").Text(), "mq connect is nil");
  EXPECT_TRUE(
      logs.Has(log::Level::Warning,
               "conn is lost, drop Msg :&{Topic:s/o/u1/1 QoS:1 Retain:true Payload:06ffffst}"));
  utils::Error retained;
  int retainedCalls = 0;
  c->SendRetainMessageAsync("s/o/u1/1", "st", [&](const utils::Error& err) {
    retained = err;
    ++retainedCalls;
  });
  EXPECT_EQ(retainedCalls, 1);  // no connection: at once
  EXPECT_EQ(retained.Text(), "mq connect is nil");
  PeerInfo peer{"s/r/cloud/", 258};
  EXPECT_EQ(c->SendResponseMessage(peer, 9, 5, "b").Text(), "mq connect is nil");
  EXPECT_TRUE(logs.Has(
      log::Level::Warning,
      "conn is lost, drop Msg :&{Topic:s/r/cloud/5 QoS:1 Retain:false Payload:04010209b}"));
  EXPECT_EQ(c->SendResponseMessage(std::nullopt, 0, 5, "b").Text(), "peer is nil");
  EXPECT_EQ(peerIsEmpty().Text(), "peer is nil");

  // Both numbers are free again: the next two requests get 3 and 4 (first in, first out).
  uint16_t seq = 0;
  ASSERT_FALSE(gSequence.getSeqID(false, seq));
  EXPECT_EQ(seq, 3);
  gSequence.freeSeqID(seq);
  c->Disconnect();
}

TEST_F(ClientTest, TokensInLoggedMessagesAreMasked) {
  LogCapture logs;
  Config cfg;
  cfg.Broker = kRefused;
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
  c->SendRetainMessage("s/o/u1/7", R"({"token":"abcdefghijk"})");
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("abcdefghijk"), std::string::npos) << m;
  c->Disconnect();
}

TEST_F(ClientTest, FailedAttemptsAreCountedAndDisconnectCancelsTheFirstConnection) {
  LogCapture logs;
  stateLog states;
  Config cfg;
  cfg.Broker = kRefused;
  cfg.ConnectHandler = states.handler();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
  uint32_t id = c->GetClientID();
  ASSERT_TRUE(logs.WaitFor("connect count:1, wait"));
  bool sawErr = false;
  for (const auto& m : logs.Messages()) {
    if (m.rfind(fmt::format("client:{} broker :tcp://127.0.0.1:1 connect err, err:", id), 0) == 0)
      sawErr = true;
  }
  EXPECT_TRUE(sawErr);
  EXPECT_FALSE(c->Disconnect());
  EXPECT_TRUE(logs.Has(log::Level::Warning, fmt::format("client id:{}   stop now  ", id)));
  EXPECT_TRUE(logs.Has(log::Level::Error, fmt::format("connect is nil of id:{}", id)));
  EXPECT_TRUE(logs.Has(log::Level::Info, "find connect cancel , cancel it"));
  ASSERT_TRUE(logs.WaitFor("cur connect is has cancel stop now by first"));
  c.reset();  // every task of the client ends
  EXPECT_EQ(states.get(), std::vector<ConnectState>{Connecting});
  EXPECT_EQ(logs.Count("connect count:2, wait"), 0u);
}

TEST_F(ClientTest, UnusableSchemeFailsEachAttempt) {
  LogCapture logs;
  Config cfg;
  cfg.Broker = "http://127.0.0.1:1";
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
  ASSERT_TRUE(logs.WaitFor(fmt::format(
      R"(client:{} broker :http://127.0.0.1:1 connect err, err:unsupported scheme "http")",
      c->GetClientID())));
  c.reset();  // dropping without Disconnect stops it too
}

TEST_F(ClientTest, DroppingAClientRightAwayEndsItsTasks) {
  LogCapture logs;
  for (int i = 0; i < 20; ++i) {
    Config cfg;
    cfg.Broker = kRefused;
    std::shared_ptr<Client> c;
    ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
    if (i % 2) c->Disconnect();
  }
}

TEST_F(ClientTest, LastReferenceDroppedInsideItsOwnCallbackIsReleasedOffThatThread) {
  // The connection-state report runs on the client's own tasks, which its destructor
  // joins: a handler that lets go of the last reference there must not destroy it there.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Client> holder;  // the only reference, until the first report
    std::thread::id callbackThread, destroyThread;
    bool destroyed = false;
  };
  // Destroyed with the client (it lives in the client's copy of the handler).
  struct onDestroy {
    explicit onDestroy(std::shared_ptr<shared> s) : st(std::move(s)) {}
    onDestroy(const onDestroy&) = delete;
    ~onDestroy() {
      std::lock_guard<std::mutex> lock(st->mu);
      st->destroyThread = std::this_thread::get_id();
      st->destroyed = true;
      st->cv.notify_all();
    }
    std::shared_ptr<shared> st;
  };
  auto st = std::make_shared<shared>();
  {
    auto guard = std::make_shared<onDestroy>(st);
    Config cfg;
    cfg.Broker = kRefused;
    cfg.ConnectHandler = [guard](Client*, ConnectState) {
      std::shared_ptr<Client> last;
      {
        std::lock_guard<std::mutex> lock(guard->st->mu);
        last = std::move(guard->st->holder);
        if (last) guard->st->callbackThread = std::this_thread::get_id();
      }
      last.reset();  // the last reference, on the client's own task
    };
    std::lock_guard<std::mutex> lock(st->mu);
    ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), st->holder));
  }  // only the client's copy of the handler holds the guard now
  std::unique_lock<std::mutex> lock(st->mu);
  ASSERT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st->destroyed; }));
  EXPECT_NE(st->callbackThread, std::thread::id());
  EXPECT_NE(st->destroyThread, st->callbackThread);
}

// A broker stand-in on 127.0.0.1 for what a real broker refuses to pass on: it takes MQTT 5
// connections one after the other, acknowledges each, sends the first one the given packets
// (PUBLISH packets built below), acknowledges SUBSCRIBEs and QoS 1 PUBLISHes, answers pings,
// and records every packet it reads until the client goes.
class RawBroker {
 public:
  // One packet read from the client.
  struct Packet {
    int conn = 0;       // which connection (0: the first)
    uint8_t type = 0;   // upper four bits of the first byte
    std::string topic;  // PUBLISH: its topic; SUBSCRIBE: its first filter
    int reason = -1;    // DISCONNECT: its reason code (0 when it carries none)
  };

  explicit RawBroker(std::vector<std::pair<std::string, std::string>> publishes) {
    std::vector<std::string> packets;
    for (const auto& [topic, payload] : publishes) packets.push_back(Publish(topic, payload));
    start(std::move(packets));
  }
  // `onHello`: sent when the first connection publishes for the first time (its hello), as a
  // peer that answers the hello at once; like a broker that keeps no session, it passes
  // them on only if the client has subscribed by then, else they are lost.
  explicit RawBroker(std::vector<std::string> packets, std::vector<std::string> onHello = {})
      : onHello_(std::move(onHello)) {
    start(std::move(packets));
  }
  ~RawBroker() {
    stop_.store(true);
    ::shutdown(listen_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  // Ends the current connection from the broker's side without a DISCONNECT.
  void DropConnection() {
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
  }
  // PUBLISH packets received from the client so far.
  int Received() {
    int n = 0;
    for (const auto& p : Packets()) n += p.type == 3;
    return n;
  }
  // The type of every packet after CONNECT, pings left out.
  std::vector<int> Types() {
    std::vector<int> out;
    for (const auto& p : Packets())
      if (p.type != 12) out.push_back(p.type);
    return out;
  }
  // Sends the client one more PUBLISH (QoS 0) now.
  void Send(const std::string& topic, const std::string& payload) {
    if (int c = conn_.load(); c >= 0) send(c, Publish(topic, payload));
  }

  // A PUBLISH (QoS 0) with a Response Topic property when `responseTopic` is given.
  static std::string Publish(const std::string& topic, const std::string& payload,
                             const std::optional<std::string>& responseTopic = std::nullopt) {
    std::string props;
    if (responseTopic) {
      props += '\x08';
      props += static_cast<char>(responseTopic->size() >> 8);
      props += static_cast<char>(responseTopic->size() & 0xff);
      props += *responseTopic;
    }
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xff);
    body += topic;
    body += varint(props.size());
    body += props;
    body += payload;
    return "\x30" + varint(body.size()) + body;
  }

 private:
  static std::string varint(size_t n) {
    std::string out;
    for (;;) {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out += static_cast<char>(n ? b | 0x80 : b);
      if (!n) return out;
    }
  }
  static bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // One packet: its first byte and the rest.
  static bool readPacket(int fd, uint8_t& first, std::string& rest) {
    uint8_t b = 0;
    if (!readAll(fd, &first, 1)) return false;
    size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (!readAll(fd, &b, 1)) return false;
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    rest.assign(len, '\0');
    return len == 0 || readAll(fd, rest.data(), len);
  }
  static std::string str16(const std::string& b, size_t at) {
    if (at + 2 > b.size()) return {};
    size_t n = (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
    return at + 2 + n <= b.size() ? b.substr(at + 2, n) : std::string();
  }
  void send(int fd, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(sendMu_);
    [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
  }
  void start(std::vector<std::string> packets) {
    listen_ = testutil::BindLoopback(port_, 4);
    thread_ = std::thread([this, p = std::move(packets)] {
      for (int n = 0; !stop_.load(); ++n) serve(n, n == 0 ? p : std::vector<std::string>{});
    });
  }
  void record(Packet p) {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.push_back(std::move(p));
  }
  void serve(int n, const std::vector<std::string>& packets) {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      stop_.store(true);
      return;
    }
    conn_.store(c);
    uint8_t first = 0;
    std::string rest;
    bool subscribed = false, helloSeen = false;
    if (readPacket(c, first, rest) && (first >> 4) == 1) {  // CONNECT
      send(c, std::string("\x20\x03\x00\x00\x00", 5));      // CONNACK: accepted
      for (const auto& p : packets) send(c, p);
      while (readPacket(c, first, rest)) {
        Packet p;
        p.conn = n;
        p.type = first >> 4;
        if (p.type == 12) send(c, std::string("\xd0\x00", 2));  // PINGRESP
        if (p.type == 8) subscribed = true;
        if (p.type == 8 && rest.size() >= 3) {  // SUBSCRIBE: granted as asked
          size_t at = 2, propLen = 0;
          for (int shift = 0; at < rest.size(); shift += 7) {
            uint8_t b = static_cast<uint8_t>(rest[at++]);
            propLen |= static_cast<size_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
          }
          at += propLen;
          p.topic = str16(rest, at);
          std::string codes;
          while (at + 2 < rest.size()) {
            std::string f = str16(rest, at);
            at += 2 + f.size();
            codes += static_cast<char>(static_cast<uint8_t>(rest[at++]) & 3);
          }
          std::string body = rest.substr(0, 2) + '\0' + codes;
          send(c, "\x90" + varint(body.size()) + body);
        }
        if (p.type == 3) {  // PUBLISH
          p.topic = str16(rest, 0);
          size_t at = 2 + p.topic.size();
          if (((first >> 1) & 3) > 0 && at + 2 <= rest.size())
            send(c, std::string("\x40\x02", 2) + rest.substr(at, 2));  // PUBACK
          if (n == 0 && !helloSeen) {
            helloSeen = true;
            if (subscribed)
              for (const auto& h : onHello_) send(c, h);
          }
        }
        if (p.type == 14) p.reason = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
        record(std::move(p));
      }
    }
    conn_.store(-1);
    ::close(c);
  }

  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::mutex sendMu_;
  std::thread thread_;
  const std::vector<std::string> onHello_;
  std::mutex mu_;
  std::vector<Packet> packets_;
};

// A client of school u1 connected to `broker`, its states in `states`.
std::shared_ptr<Client> connectedClient(const RawBroker& broker, const char* name,
                                        uint32_t timeout = 0) {
  auto states = std::make_shared<stateLog>();
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.ResponseTopic = "s/r/u1/";
  cfg.RequestTimeout = timeout;
  cfg.ConnectHandler = states->handler();
  std::shared_ptr<Client> c;
  EXPECT_FALSE(NewClient(name, &cfg, nopHandler(), c));
  EXPECT_TRUE(testutil::WaitUntil([&] {
    auto s = states->get();
    return std::find(s.begin(), s.end(), ConnectSuccess) != s.end();
  }));
  return c;
}

// The outcome of a request sent without waiting, handed over on the test's own context.
struct asyncOutcome {
  int calls = 0;
  std::thread::id thread;
  utils::Error err;
  ResMsg msg;
  Client::AnswerHandler handler() {
    return [this](const utils::Error& e, ResMsg m) {
      ++calls;
      thread = std::this_thread::get_id();
      err = e;
      msg = std::move(m);
    };
  }
};

// Runs `ctx` on this thread until `done` holds (false after 10 s).
bool runUntil(boost::asio::io_context& ctx, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A request waits for its answer as long as its own client's time-out (Config's
// RequestTimeout, kDefaultRequestTimeout when 0), whatever other clients were given.
TEST_F(ClientTest, RequestWaitsForItsOwnClientsTimeOut) {
  LogCapture logs;
  struct Case {
    const char* name;
    uint32_t timeout;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"set", 1, std::chrono::seconds(1)},
      {"default", 0, std::chrono::seconds(kDefaultRequestTimeout)},
  };
  std::vector<std::unique_ptr<RawBroker>> brokers;
  std::vector<std::shared_ptr<Client>> clients;
  for (const auto& c : cases) {
    brokers.push_back(
        std::make_unique<RawBroker>(std::vector<std::pair<std::string, std::string>>{}));
    auto states = std::make_shared<stateLog>();
    Config cfg;
    cfg.Broker = brokers.back()->URL();
    cfg.RequestTimeout = c.timeout;
    cfg.ConnectHandler = states->handler();
    std::shared_ptr<Client> client;
    ASSERT_FALSE(NewClient(c.name, &cfg, nopHandler(), client)) << c.name;
    ASSERT_TRUE(testutil::WaitUntil([&] {
      auto s = states->get();
      return std::find(s.begin(), s.end(), ConnectSuccess) != s.end();
    })) << c.name;
    clients.push_back(client);
  }
  // A client made afterwards with a time-out of its own.
  Config other;
  other.Broker = kRefused;
  other.RequestTimeout = 7;
  std::shared_ptr<Client> later;
  ASSERT_FALSE(NewClient("later", &other, nopHandler(), later));

  for (size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    ResMsg r;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(clients[i]->SendSyncRequestMessage("s/o/u1/2", 0, "{}", {}, r).Text(),
              "wait response payload time out")
        << c.name;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.want) << c.name;
    EXPECT_LT(waited, c.want + std::chrono::milliseconds(900)) << c.name;
    clients[i]->Disconnect();
  }
  later->Disconnect();
}

// The group server's broker sees which sequence numbers come next and "answers" them before
// the cloud does: a response counts only on the messaging client that sent the request.
TEST_F(ClientTest, ResponseIsAcceptedOnlyOnTheClientThatSentTheRequest) {
  LogCapture logs;
  RawBroker cloudBroker(std::vector<std::string>{}), groupBroker(std::vector<std::string>{});
  auto cloud = connectedClient(cloudBroker, "school__7");
  auto group = connectedClient(groupBroker, "u1");
  boost::asio::io_context ctx;
  asyncOutcome out;
  cloud->SendCorrelatedRequestAsync("s/o/u1/100", 0, "{}", utils::SomeU32(101), ctx.get_executor(),
                                    out.handler());
  ASSERT_TRUE(testutil::WaitUntil([&] { return cloudBroker.Received() == 1; }));
  // Response heads for the numbers 1 to 3, on the group server's link.
  for (const char* head : {"04000100", "04000200", "04000300"}) {
    groupBroker.Send("s/r/u1/101", std::string(head) + "FORGED-BY-GROUP");
  }
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(logs.WaitFor("msgChan of seqID:" + std::to_string(n) +
                             " has free, drop msg: id:101, code:0, FORGED-BY-GROUP"));
  }
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out.calls, 0);
  cloudBroker.Send("s/r/u1/101", "04000100REAL");
  ASSERT_TRUE(runUntil(ctx, [&] { return out.calls > 0; }));
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.msg.ID, 101u);
  EXPECT_EQ(out.msg.Msg, "REAL");
  EXPECT_EQ(out.thread, std::this_thread::get_id());
  cloud->Disconnect();
  group->Disconnect();
}

// Only an answer under the client's own response topic counts: one on another node's
// response base, or on its input topic, is dropped as unmatched.
TEST_F(ClientTest, AnswerOutsideTheOwnResponseTopicIsDropped) {
  LogCapture logs;
  RawBroker broker(std::vector<std::string>{});
  auto c = connectedClient(broker, "school__7");
  boost::asio::io_context ctx;
  asyncOutcome out;
  c->SendCorrelatedRequestAsync("s/o/u1/100", 0, "{}", utils::SomeU32(101), ctx.get_executor(),
                                out.handler());
  ASSERT_TRUE(testutil::WaitUntil([&] { return broker.Received() == 1; }));
  broker.Send("s/r/u2/101", "04000100OTHER");
  broker.Send("s/i/u1/101", "04000100INPUT");
  ASSERT_TRUE(logs.WaitFor("msgChan of seqID:1 has free, drop msg: id:101, code:0, OTHER"));
  ASSERT_TRUE(logs.WaitFor("msgChan of seqID:1 has free, drop msg: id:101, code:0, INPUT"));
  broker.Send("s/r/u1/101", "04000100MINE");
  ASSERT_TRUE(runUntil(ctx, [&] { return out.calls > 0; }));
  EXPECT_EQ(out.msg.Msg, "MINE");
  c->Disconnect();
}

// A request made as the connection comes up (here from the ConnectSuccess report itself)
// goes out after that connection's SUBSCRIBE and hello: its answer cannot overtake the
// subscription.
TEST_F(ClientTest, RequestMadeWhileTheConnectionComesUpGoesOutAfterTheSubscribe) {
  LogCapture logs;
  RawBroker broker(std::vector<std::string>{});
  boost::asio::io_context ctx;
  asyncOutcome out;
  std::atomic<int> sent{0};
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.ResponseTopic = "s/r/u1/";
  cfg.Subscribes = {{"s/r/u1/#", 2}};
  cfg.RequestTimeout = 1;
  Message hello;
  hello.Topic = "s/o/u1/1";
  hello.Qos = 1;
  hello.Body = "{}";
  cfg.Hellos = {hello};
  auto handler = out.handler();
  cfg.ConnectHandler = [&](Client* c, ConnectState s) {
    if (s != ConnectSuccess || sent++ > 0) return;
    // Called on the client's strand, as the connection comes up: only queues.
    c->SendCorrelatedRequestAsync("s/o/u1/2", 0, "{}", utils::SomeU32(3), ctx.get_executor(),
                                  handler);
  };
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("school__7", &cfg, nopHandler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return broker.Received() == 2; }));
  EXPECT_EQ(broker.Types(), (std::vector<int>{8, 3, 3}));  // SUBSCRIBE, hello, request
  c->Disconnect();
  c.reset();
  ASSERT_TRUE(runUntil(ctx, [&] { return out.calls > 0; }));
  EXPECT_EQ(out.calls, 1);
}

// No answer: the request ends with the time-out on the test's context, its number is free
// again, and the answer that comes after is dropped.
TEST_F(ClientTest, AsyncRequestTimeOutFreesTheNumberAndALateAnswerIsDropped) {
  LogCapture logs;
  RawBroker broker(std::vector<std::string>{});
  auto c = connectedClient(broker, "school__7", 1);
  boost::asio::io_context ctx;
  asyncOutcome out;
  auto start = std::chrono::steady_clock::now();
  c->SendCorrelatedRequestAsync("s/o/u1/100", 0, "{}", utils::SomeU32(101), ctx.get_executor(),
                                out.handler());
  ASSERT_TRUE(runUntil(ctx, [&] { return out.calls > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(out.err.Text(), "wait response payload time out");
  EXPECT_TRUE(logs.Has(log::Level::Warning,
                       "get Msg :1 &{Topic:s/o/u1/100 QoS:0 Retain:false Payload:060001{}} "
                       "response failed"));
  EXPECT_TRUE(logs.Has(log::Level::Debug, "free id :1 now"));
  broker.Send("s/r/u1/101", "04000100LATE");
  ASSERT_TRUE(logs.WaitFor("msgChan of seqID:1 has free, drop msg: id:101, code:0, LATE"));
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out.calls, 1);
  // The pool holds nothing of it: the next numbers are 2 .. 1000, then 1.
  std::vector<uint16_t> order;
  for (int i = 0; i < 1000; ++i) {
    uint16_t seq = 0;
    ASSERT_FALSE(gSequence.getSeqID(false, seq));
    order.push_back(seq);
  }
  EXPECT_EQ(order.front(), 2);
  EXPECT_EQ(order.back(), 1);
  for (uint16_t seq : order) gSequence.freeSeqID(seq);
  c->Disconnect();
}

// Without a connection the request fails at once, but its outcome still comes later, on
// the executor, and the number is given back.
TEST_F(ClientTest, AsyncRequestWithoutConnectionFailsOnTheExecutor) {
  LogCapture logs;
  Config cfg;
  cfg.Broker = kRefused;
  cfg.ResponseTopic = "s/r/u1/";
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("school__7", &cfg, nopHandler(), c));
  boost::asio::io_context ctx;
  asyncOutcome out;
  c->SendCorrelatedRequestAsync("s/o/u1/2", 1, "{}", utils::SomeU32(3), ctx.get_executor(),
                                out.handler());
  EXPECT_EQ(out.calls, 0);
  ctx.run();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.err.Text(), "mq connect is nil");
  EXPECT_TRUE(
      logs.Has(log::Level::Warning,
               "conn is lost, drop Msg :&{Topic:s/o/u1/2 QoS:1 Retain:false Payload:060001{}}"));
  EXPECT_TRUE(logs.Has(log::Level::Debug, "free id :1 now"));
  c->Disconnect();
}

// Topics come from the network: a line break or an escape sequence in one must not start a
// new log line or reach the terminal that shows the log.
TEST_F(ClientTest, TopicsFromTheBrokerStayOnTheirLogLine) {
  LogCapture logs;
  const std::string forgedID = "s/i/u1\r\n2000-01-01 00:00:00 error forged\x1b[2K/4";
  const std::string forgedMsgID = "s/i/u1/4\r\nforged\x1b";
  RawBroker broker(
      std::vector<std::pair<std::string, std::string>>{{forgedID, "060001{}"}, {forgedMsgID, "x"}});
  Config cfg;
  cfg.Broker = broker.URL();
  std::atomic<int> handled{0};
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient(
      "x", &cfg,
      [&](Client*, const topic::Value&, std::string_view,
          const std::optional<PeerInfo>&) -> utils::Error {
        ++handled;
        throw std::runtime_error("bad\nthing");
      },
      c));
  const std::string idShown = "s/i/u1\\x0d\\x0a2000-01-01 00:00:00 error forged\\x1b[2K/4";
  const std::string msgIDShown = "s/i/u1/4\\x0d\\x0aforged\\x1b";
  EXPECT_TRUE(logs.WaitFor("message handler failed, topic:" + idShown + ", err:bad\\x0athing"));
  EXPECT_TRUE(logs.WaitFor("get topic failed, Msg:&{Topic:" + msgIDShown +
                           " QoS:0 Retain:false Payload:x},topic:" + msgIDShown));
  EXPECT_TRUE(logs.Has(log::Level::Warning, "invalid msg id :4\\x0d\\x0aforged\\x1b"));
  EXPECT_EQ(handled.load(), 1);
  c->Disconnect();
  for (const auto& m : logs.Messages()) {
    if (m.find("forged") == std::string::npos) continue;
    EXPECT_EQ(m.find_first_of("\r\n\x1b"), std::string::npos) << m;
  }
}

// Records the requests that reach the handler.
struct requestLog {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::optional<PeerInfo>>> got;
  MessageHandler handler() {
    return [this](Client*, const topic::Value& v, std::string_view,
                  const std::optional<PeerInfo>& peer) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(v.MsgID, peer);
      return utils::Error();
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

bool hasState(stateLog& states, ConnectState want, size_t times = 1) {
  auto s = states.get();
  return static_cast<size_t>(std::count(s.begin(), s.end(), want)) >= times;
}

// A peer that sends its request the moment it sees the school's online hello: the client
// has subscribed by then (SUBSCRIBE before the hellos on every connection), so the request
// is not lost to a broker that keeps no session.
TEST_F(ClientTest, SubscribesBeforeItSaysHello) {
  LogCapture logs;
  RawBroker broker(std::vector<std::string>{},
                   {RawBroker::Publish("s/i/u1/4", "060007{}", std::string("c/r/x/"))});
  requestLog requests;
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.Hellos.push_back({{"s/o/u1/1", 2}, "{\"state\":1}", true});
  cfg.Subscribes.push_back({"s/r/u1/#", 2});
  cfg.SubscribeParam.push_back({"s/i/u1/#", 1});
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, requests.handler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return requests.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(requests.mu);
    EXPECT_EQ(requests.got[0].first, 4u);
    ASSERT_TRUE(requests.got[0].second);
    EXPECT_EQ(requests.got[0].second->responseTopic, "c/r/x/");
    EXPECT_EQ(requests.got[0].second->seqID, 7);
  }
  std::vector<uint8_t> order;
  for (const auto& p : broker.Packets())
    if (p.type == 8 || p.type == 3) order.push_back(p.type);
  EXPECT_EQ(order, (std::vector<uint8_t>{8, 3}));  // SUBSCRIBE, then the hello
  c->Disconnect();
}

// Stopping a client whose link was lost (it is reconnecting) is no failed disconnect: no
// "dis connect err" line, no error.
TEST_F(ClientTest, DisconnectOfALostLinkIsNoFailure) {
  LogCapture logs;
  RawBroker broker(std::vector<std::string>{});
  stateLog states;
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.ConnectHandler = states.handler();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(states, ConnectSuccess); }));
  broker.DropConnection();
  ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(states, Disconnect); }));
  EXPECT_FALSE(c->Disconnect());
  for (const auto& m : logs.Messages())
    EXPECT_EQ(m.find("dis connect err"), std::string::npos) << m;
}

// A PUBLISH above the Maximum Packet Size we announced is dropped before the handler (or any
// copy) sees it, and the connection is ended with reason 0x95 (packet too large); the
// client then connects again.
TEST_F(ClientTest, PacketAboveTheAnnouncedMaximumEndsTheConnectionWith0x95) {
  LogCapture logs;
  const std::string big(kMaxInboundPacket, 'x');  // with its head and topic: above the bound
  RawBroker broker(std::vector<std::string>{
      RawBroker::Publish("s/i/u1/4", "060001" + big, std::string("c/r/x/")),
      RawBroker::Publish("s/i/u1/4", "060002{}", std::string("c/r/x/"))});
  requestLog requests;
  stateLog states;
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.ConnectHandler = states.handler();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, requests.handler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(states, ConnectSuccess, 2); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(requests.size(), 0u);  // neither the large one nor what came behind it on that link
  bool sawTooLarge = false;
  for (const auto& p : broker.Packets())
    if (p.conn == 0 && p.type == 14) sawTooLarge = p.reason == 0x95;
  EXPECT_TRUE(sawTooLarge);
  EXPECT_EQ(logs.CountContaining("above the maximum packet size of 16777216 bytes announced to "
                                 "it; disconnect (0x95 packet too large)"),
            1u);
  EXPECT_TRUE(logs.WaitFor(log::MessageAsWritten("server:" + std::to_string(c->GetClientID()) +
                                                 " request disconnect: packet too large\n")));
  c->Disconnect();
}

TEST(ManagedConn, PacketSizesAreTheSizesOnTheWire) {
  for (size_t payload : {size_t{0}, size_t{100}, size_t{200000}}) {
    const std::string p(payload, 'x');
    const std::string packet = RawBroker::Publish("s/i/u1/4", p, std::string("c/r/x/"));
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(p.data());
    m.payloadlen = static_cast<int>(p.size());
    m.properties.length = 3 + 6;  // the Response Topic property
    EXPECT_EQ(receivedPacketSize(8, &m), packet.size()) << payload;
    publishProps props;
    props.responseTopic = "c/r/x/";
    EXPECT_EQ(publishPacketSize(8, payload, 0, &props), packet.size()) << payload;
  }
}

// A request whose Response Topic cannot take an answer is refused on receipt: an answer to
// it would make the broker end our connection. The connection stays, and the next good
// request is handled. Nor does anything we publish break MQTT's rules.
TEST_F(ClientTest, RequestsWhoseResponseTopicCannotBeAnsweredAreRefused) {
  LogCapture logs;
  const std::pair<std::string, const char*> bad[] = {
      {"hsink/#", "holds a wildcard (+ or #)"},
      {"hsink/+/x/", "holds a wildcard (+ or #)"},
      {"", "is empty"},
      {std::string("a\0b/", 4), "holds a NUL byte"},
      {"r/\xff/", "is not valid UTF-8"},
      // (A Response Topic past 65,525 bytes, which leaves no room for the message ID, is
      // sent by the real broker in tests/e2e/test_mqtt_client.py: Paho 1.3.12 loses some
      // 500 bytes of its own on every PUBLISH that carries one, which LeakSanitizer reports.)
  };
  std::vector<std::string> packets;
  for (const auto& [rt, why] : bad)
    packets.push_back(RawBroker::Publish("s/i/u1/4", "060001{}", rt));
  packets.push_back(RawBroker::Publish("s/i/u1/4", "060002{}", std::string("c/r/x/")));
  packets.push_back(RawBroker::Publish("s/i/u1/4", "060003{}"));  // no Response Topic: no peer
  RawBroker broker(packets);
  requestLog requests;
  stateLog states;
  Config cfg;
  cfg.Broker = broker.URL();
  cfg.ConnectHandler = states.handler();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("x", &cfg, requests.handler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return requests.size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(requests.mu);
    ASSERT_TRUE(requests.got[0].second);
    EXPECT_EQ(requests.got[0].second->seqID, 2);
    EXPECT_FALSE(requests.got[1].second);
  }
  for (const auto& [rt, why] : bad) {
    EXPECT_EQ(logs.CountContaining(std::string(why) + ": no answer is possible"),
              std::string(why) == "holds a wildcard (+ or #)" ? 2u : 1u)
        << why;
  }
  EXPECT_TRUE(logs.Has(log::Level::Warning,
                       "refuse request topic:s/i/u1/4, its response topic \"hsink/#\" holds a "
                       "wildcard (+ or #): no answer is possible"));

  const std::pair<std::string, const char*> topics[] = {
      {"s/o/u1/#", "holds a wildcard (+ or #)"},
      {"", "is empty"},
      {std::string(65536, 't'), "is longer than 65535 bytes"},
  };
  for (const auto& [t, why] : topics) {
    utils::Error err = c->SendRetainMessage(t, "{}");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(why), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().rfind("invalid topic name ", 0), 0u) << err.Text();
  }
  EXPECT_TRUE(c->SendResponseMessage(PeerInfo{std::string(65530, 'r'), 1}, 0, 123456, "{}"));
  EXPECT_FALSE(c->SendRetainMessage("s/o/u1/1", "{}"));  // and the link is still there
  // The retained send that does not wait: its outcome comes once, from the library.
  std::promise<utils::Error> retained;
  c->SendRetainMessageAsync("s/o/u1/1", "{}",
                            [&retained](const utils::Error& err) { retained.set_value(err); });
  auto outcome = retained.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_EQ(states.get(), (std::vector<ConnectState>{Connecting, ConnectSuccess}));
  c->Disconnect();
}

// DisconnectAsync never waits: its outcome comes on the caller's executor (here an
// io_context run by the test thread), the DISCONNECT carries reason 4 as Disconnect's does,
// and a lost link or a client that never connected ends at once without an error.
TEST_F(ClientTest, DisconnectAsyncReportsOnTheGivenExecutor) {
  LogCapture logs;
  struct Case {
    const char* name;
    bool dropFirst;  // the link is lost before the stop
    bool refused;    // no broker at all
  };
  const Case cases[] = {{"up", false, false}, {"lost", true, false}, {"never up", false, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawBroker broker(std::vector<std::string>{});
    // Shared with the handler: a report still running on the client's strand as the client
    // goes may outlive this iteration.
    auto kept = std::make_shared<stateLog>();
    stateLog& states = *kept;
    Config cfg;
    cfg.Broker = tc.refused ? kRefused : broker.URL();
    cfg.ConnectHandler = [kept](Client* c, ConnectState s) { kept->handler()(c, s); };
    std::shared_ptr<Client> c;
    ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
    if (!tc.refused) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(states, ConnectSuccess); }));
    }
    if (tc.dropFirst) {
      broker.DropConnection();
      ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(states, Disconnect); }));
    }
    boost::asio::io_context io;
    std::optional<utils::Error> result;
    c->DisconnectAsync(io.get_executor(), [&](const utils::Error& err) { result = err; });
    EXPECT_FALSE(result);  // only ever on the executor
    for (int i = 0; i < 100 && !result; ++i) io.run_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << result->Text();
    if (!tc.refused && !tc.dropFirst) {
      ASSERT_TRUE(testutil::WaitUntil([&] {
        for (const auto& p : broker.Packets())
          if (p.type == 14) return true;
        return false;
      }));
      for (const auto& p : broker.Packets()) {
        if (p.type == 14) {
          EXPECT_EQ(p.reason, 4);
        }
      }
    }
    EXPECT_EQ(logs.CountContaining("dis connect err"), 0u);
    c.reset();
  }
}

// A client has no thread of its own: its attempts, delays, hellos and subscriptions run on
// the I/O context it is given. Three connected clients take no more threads than one.
TEST_F(ClientTest, ClientsRunOnTheirIOContextWithoutThreadsOfTheirOwn) {
  LogCapture logs;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] {
    utils::ReleaseScope scope;  // as the daemon's I/O thread
    io.run();
  });
  std::vector<std::unique_ptr<RawBroker>> brokers;
  std::vector<std::shared_ptr<stateLog>> states;
  std::vector<std::shared_ptr<Client>> clients;
  size_t withOne = 0;
  for (int i = 0; i < 3; ++i)
    brokers.push_back(std::make_unique<RawBroker>(std::vector<std::string>{}));
  for (int i = 0; i < 3; ++i) {
    states.push_back(std::make_shared<stateLog>());
    Config cfg;
    cfg.Broker = brokers[i]->URL();
    cfg.ConnectHandler = states.back()->handler();
    cfg.Hellos.push_back({{"s/o/u1/1", 1}, "{}", true});
    cfg.Subscribes.push_back({"s/r/u1/#", 2});
    cfg.IO = &io;
    std::shared_ptr<Client> c;
    ASSERT_FALSE(NewClient("x" + std::to_string(i), &cfg, nopHandler(), c));
    ASSERT_TRUE(testutil::WaitUntil([&] { return hasState(*states.back(), ConnectSuccess); }));
    clients.push_back(c);
    if (i == 0) withOne = utils::ProcessThreads().size();
  }
  EXPECT_EQ(utils::ProcessThreads().size(), withOne);
  for (const auto& c : clients) EXPECT_FALSE(c->SendRetainMessage("s/o/u1/300", "{}"));
  for (const auto& c : clients) c->Disconnect();
  clients.clear();
  work.reset();
  runner.join();
}

// The MQTT library's own threads are detached: once the last client is gone they must have
// ended too, or a process that ends right then has them racing its exit (OpenSSL's
// clean-up at exit crashed one of them as it ended).
TEST_F(ClientTest, NoLibraryThreadOutlivesTheLastClient) {
  auto libraryThreads = [] {
    return utils::ThreadsNamed("MQTTAsync_send") + utils::ThreadsNamed("MQTTAsync_rcv");
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawBroker broker(std::vector<std::string>{});
    stateLog states;
    Config cfg;
    cfg.Broker = broker.URL();
    cfg.ConnectHandler = states.handler();
    std::shared_ptr<Client> c;
    ASSERT_FALSE(NewClient("x", &cfg, nopHandler(), c));
    ASSERT_TRUE(testutil::WaitUntil([&] {
      auto s = states.get();
      return std::find(s.begin(), s.end(), ConnectSuccess) != s.end();
    }));
    EXPECT_EQ(libraryThreads(), 2u);  // they are known by these names
    c->Disconnect();
    c.reset();
    EXPECT_EQ(libraryThreads(), 0u);
  }
}

TEST(BrokerURL, OptionsTextNeverShowsThePassword) {
  connOptions o;
  o.broker = parseBrokerURL("tcps://b:1884");
  o.clientID = "school__7";
  o.username = "web";
  o.password = "a-secret-broker-password-1234";
  std::string t = o.Text();
  EXPECT_EQ(t.find("a-secret"), std::string::npos) << t;
  EXPECT_NE(t.find("Password: "), std::string::npos) << t;
  EXPECT_NE(t.find("ClientID:school__7"), std::string::npos) << t;
  EXPECT_NE(t.find("KeepAlive:10"), std::string::npos) << t;
}

}  // namespace
}  // namespace mqlib::mq
