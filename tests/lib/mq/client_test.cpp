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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/mq/managed_conn.h"
#include "lib/mq/sequence.h"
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

// A broker stand-in on 127.0.0.1 for texts a real broker refuses: it takes one MQTT 5
// connection, acknowledges it, sends it the given PUBLISH packets (QoS 0) and then answers
// pings until the client goes.
class RawBroker {
 public:
  explicit RawBroker(std::vector<std::pair<std::string, std::string>> publishes) {
    listen_ = testutil::BindLoopback(port_, 1);
    thread_ = std::thread([this, p = std::move(publishes)] { serve(p); });
  }
  ~RawBroker() {
    ::shutdown(listen_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    if (conn_.load() >= 0) ::close(conn_.load());
    ::close(listen_);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // PUBLISH packets received from the client so far.
  int Received() const { return received_.load(); }
  // The type (upper four bits) of every packet after CONNECT, pings left out.
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(sendMu_);
    return types_;
  }
  // Sends the client one more PUBLISH (QoS 0) now.
  void Send(const std::string& topic, const std::string& payload) {
    if (int c = conn_.load(); c >= 0) send(c, publishPacket(topic, payload));
  }

 private:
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
  // One packet: its type (upper four bits of the first byte); the rest is read and dropped.
  static bool readPacket(int fd, uint8_t& type) {
    uint8_t b = 0;
    if (!readAll(fd, &type, 1)) return false;
    size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (!readAll(fd, &b, 1)) return false;
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    std::string rest(len, '\0');
    return len == 0 || readAll(fd, rest.data(), len);
  }
  static std::string publishPacket(const std::string& topic, const std::string& payload) {
    std::string body;
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xff);
    body += topic;
    body += '\0';  // no properties
    body += payload;
    std::string out(1, '\x30');
    for (size_t n = body.size();;) {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out += static_cast<char>(n ? b | 0x80 : b);
      if (!n) break;
    }
    return out + body;
  }
  void send(int fd, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(sendMu_);
    [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
  }
  void serve(const std::vector<std::pair<std::string, std::string>>& publishes) {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    conn_.store(c);
    uint8_t type = 0;
    if (!readPacket(c, type) || (type >> 4) != 1) return;  // CONNECT
    send(c, std::string("\x20\x03\x00\x00\x00", 5));       // CONNACK: accepted, no properties
    for (const auto& [topic, payload] : publishes) send(c, publishPacket(topic, payload));
    while (readPacket(c, type)) {
      if ((type >> 4) == 12) send(c, std::string("\xd0\x00", 2));  // PINGRESP
      if ((type >> 4) == 3) ++received_;
      if ((type >> 4) != 12) {
        std::lock_guard<std::mutex> lock(sendMu_);
        types_.push_back(type >> 4);
      }
    }
  }

  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<int> received_{0};
  std::mutex sendMu_;  // also guards types_
  std::vector<int> types_;
  std::thread thread_;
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
  RawBroker cloudBroker({}), groupBroker({});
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
  RawBroker broker({});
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
// goes out after that connection's hello and SUBSCRIBE: its answer cannot overtake the
// subscription. The stand-in acknowledges neither, so the step lasts its deadlines.
TEST_F(ClientTest, RequestMadeWhileTheConnectionComesUpGoesOutAfterTheSubscribe) {
  LogCapture logs;
  RawBroker broker({});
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
    // Called with the client's lock held: only queues.
    c->SendCorrelatedRequestAsync("s/o/u1/2", 0, "{}", utils::SomeU32(3), ctx.get_executor(),
                                  handler);
  };
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient("school__7", &cfg, nopHandler(), c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return broker.Received() == 2; }));
  EXPECT_EQ(broker.Types(), (std::vector<int>{3, 8, 3}));  // hello, SUBSCRIBE, request
  c->Disconnect();
  c.reset();
  ASSERT_TRUE(runUntil(ctx, [&] { return out.calls > 0; }));
  EXPECT_EQ(out.calls, 1);
}

// No answer: the request ends with the time-out on the test's context, its number is free
// again, and the answer that comes after is dropped.
TEST_F(ClientTest, AsyncRequestTimeOutFreesTheNumberAndALateAnswerIsDropped) {
  LogCapture logs;
  RawBroker broker({});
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
  RawBroker broker({{forgedID, "060001{}"}, {forgedMsgID, "x"}});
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

// The MQTT library's own threads are detached: once the last client is gone they must have
// ended too, or a process that ends right then has them racing its exit (OpenSSL's
// clean-up at exit crashed one of them as it ended).
TEST_F(ClientTest, NoLibraryThreadOutlivesTheLastClient) {
  auto libraryThreads = [] {
    return utils::ThreadsNamed("MQTTAsync_send") + utils::ThreadsNamed("MQTTAsync_rcv");
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawBroker broker({});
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
