// Round trips of correlated requests through a broker: our messaging client
// (SendSyncRequestMessage) against a bare Paho C client doing the same work (publish at
// QoS 1 with Response Topic and Message Expiry, wait for the PUBACK, wait for the response
// with the same sequence number), sequentially and with 32 requests in flight.
//
//   mqtt_bench --responder tcp://127.0.0.1:1883   echo responder (run as its own process)
//   ORVIX_BENCH_CA=CA.pem mqtt_bench --responder ssl://localhost:1884 [FILTER [SUFFIX]]
//                                                 the same over TLS, verified like the daemon's
//                                                 broker connection (lib/mq/tls.h); FILTER and
//                                                 SUFFIX as described at runResponder
//   ORVIX_BENCH_BROKER=tcp://127.0.0.1:1883 mqtt_bench [benchmark flags]
//
// scripts/bench-mqtt.sh starts mosquitto (with set_tcp_nodelay) and the responder in a
// private network namespace and runs this. The bare clients get TCP_NODELAY like ours. Without
// ORVIX_BENCH_BROKER every benchmark is skipped. The counter "rss_kb" is the resident set size of
// this process (the client side) after the run.

#include <MQTTAsync.h>
#include <MQTTProperties.h>
#include <MQTTSubscribeOpts.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/configure/config.h"
#include "lib/mq/client.h"
#include "lib/mq/managed_conn.h"
#include "lib/mq/sequence.h"
#include "lib/mq/tcp_nodelay.h"
#include "lib/mq/tls.h"
#include "lib/utils/log.h"

namespace {

using namespace std::chrono_literals;

const char* brokerURL() {
  return std::getenv("ORVIX_BENCH_BROKER");
}
// The broker password of user "web" (both clients log in alike).
const char* brokerPassword() {
  const char* p = std::getenv("ORVIX_BENCH_PASSWORD");
  return p ? p : "";
}

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sequence number of a hex-text head ("06ssss..." or "04ssss..."), -1 if unreadable.
int headSeq(const char* p, int len) {
  if (len < 6) return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = hexVal(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

const char* gResponderURL = "";

// A connect/subscribe helper for the bare clients: waits for the callbacks.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  static void success(void* ctx, MQTTAsync_successData5*) {
    static_cast<waiter*>(ctx)->finish(true);
  }
  static void failure(void* ctx, MQTTAsync_failureData5*) {
    static_cast<waiter*>(ctx)->finish(false);
  }
  void finish(bool v) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    ok = v;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [&] { return done; });
    return done && ok;
  }
};

bool bareConnect(MQTTAsync h) {
  waiter w;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
  o.keepAliveInterval = 10;
  o.cleanstart = 1;
  o.username = "web";
  o.password = brokerPassword();
  o.context = &w;
  o.onSuccess5 = &waiter::success;
  o.onFailure5 = &waiter::failure;
  mqlib::mq::TLSConfig tls;
  MQTTAsync_SSLOptions ssl;
  if (const char* ca = std::getenv("ORVIX_BENCH_CA")) {
    tls.TrustStore = ca;
    mqlib::mq::ApplyTLS(tls, ssl);
    o.ssl = &ssl;
  }
  if (MQTTAsync_connect(h, &o) != MQTTASYNC_SUCCESS) return false;
  if (!w.wait()) return false;
  // The same socket option our client sets on its broker connection (see
  // setTCPNoDelayToPort): without it both clients wait for delayed ACKs (~90 ms a round trip).
  mqlib::mq::setTCPNoDelayToPort(mqlib::mq::brokerPort(brokerURL() ? brokerURL() : gResponderURL));
  return true;
}

bool bareSubscribe(MQTTAsync h, const char* filter, int qos) {
  waiter w;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.context = &w;
  r.onSuccess5 = &waiter::success;
  r.onFailure5 = &waiter::failure;
  r.subscribeOptions.noLocal = 1;
  if (MQTTAsync_subscribe(h, filter, qos, &r) != MQTTASYNC_SUCCESS) return false;
  return w.wait();
}

MQTTAsync bareCreate(const char* url, const char* id) {
  MQTTAsync h = nullptr;
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
  // Paho counts every publish not yet written against this, connected or not (100 by
  // default): a responder answering hundreds in flight would lose answers (rc -12).
  co.maxBufferedMessages = 60000;
  if (MQTTAsync_createWithOptions(&h, url, id, MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co) !=
      MQTTASYNC_SUCCESS) {
    return nullptr;
  }
  return h;
}

// ---- the echo responder ------------------------------------------------------------
// Answers every request on FILTER at QoS 1 on its Response Topic + SUFFIX, with a response
// head (same sequence number, code 0) before the request's body. On its input it takes
//   flood RT SEQ SESSIONS N
// and publishes N answers for each of SESSIONS sequence numbers from SEQ on (round robin)
// on RT + SUFFIX as fast as the broker takes them (at most kFloodWindow unacknowledged),
// then prints "flooded".
MQTTAsync gResponder = nullptr;
std::string gSuffix = "3";

void publishAnswer(const std::string& topic, int seq, const char* body, size_t len,
                   MQTTAsync_responseOptions* r) {
  char head[9];
  std::snprintf(head, sizeof(head), "04%04x00", seq & 0xffff);
  std::string data(head, 8);
  data.append(body, len);
  MQTTAsync_message out = MQTTAsync_message_initializer;
  out.payload = data.data();
  out.payloadlen = static_cast<int>(data.size());
  out.qos = 1;
  if (int rc = MQTTAsync_sendMessage(gResponder, topic.c_str(), &out, r)) {
    std::fprintf(stderr, "responder: publish failed (rc %d)\n", rc);
  }
}

int responderArrived(void*, char* topic, int, MQTTAsync_message* m) {
  MQTTProperty* rt = MQTTProperties_getProperty(&m->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC);
  int seq = headSeq(static_cast<const char*>(m->payload), m->payloadlen);
  if (rt && seq >= 0) {
    std::string t(rt->value.data.data, static_cast<size_t>(rt->value.data.len));
    t += gSuffix;
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    publishAnswer(t, seq, static_cast<const char*>(m->payload) + 6,
                  static_cast<size_t>(m->payloadlen - 6), &r);
  }
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

// Unacknowledged publishes of a flood: Paho refuses to buffer beyond about a hundred.
constexpr int kFloodWindow = 64;
std::mutex gFloodMu;
std::condition_variable gFloodCv;
int gFloodOut = 0;

void floodDone(void*, MQTTAsync_successData5*) {
  std::lock_guard<std::mutex> lock(gFloodMu);
  --gFloodOut;
  gFloodCv.notify_all();
}
void floodFailed(void*, MQTTAsync_failureData5*) {
  floodDone(nullptr, nullptr);
}

void flood(const std::string& rt, int seq, int sessions, int n) {
  std::string topic = rt + gSuffix;
  for (int i = 0; i < n; ++i) {
    for (int s = 0; s < sessions; ++s) {
      {
        std::unique_lock<std::mutex> lock(gFloodMu);
        gFloodCv.wait(lock, [] { return gFloodOut < kFloodWindow; });
        ++gFloodOut;
      }
      char body[32];
      int len = std::snprintf(body, sizeof(body), "f-%d", i);
      MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
      r.onSuccess5 = &floodDone;
      r.onFailure5 = &floodFailed;
      publishAnswer(topic, seq + s, body, static_cast<size_t>(len), &r);
    }
  }
  std::unique_lock<std::mutex> lock(gFloodMu);
  gFloodCv.wait(lock, [] { return gFloodOut == 0; });
}

int runResponder(const char* url, const char* filter, const char* suffix) {
  gResponderURL = url;
  gSuffix = suffix;
  gResponder = bareCreate(url, "bench-responder");
  if (!gResponder) return 1;
  MQTTAsync_setCallbacks(gResponder, nullptr, nullptr, &responderArrived, nullptr);
  if (!bareConnect(gResponder) || !bareSubscribe(gResponder, filter, 1)) {
    std::fprintf(stderr, "responder: cannot connect or subscribe\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Runs until the input closes (the script ends it).
  char buf[512];
  while (std::fgets(buf, sizeof(buf), stdin)) {
    char rt[256];
    int seq = 0, sessions = 0, n = 0;
    if (std::sscanf(buf, "flood %255s %d %d %d", rt, &seq, &sessions, &n) == 4) {
      flood(rt, seq, sessions, n);
      std::printf("flooded\n");
      std::fflush(stdout);
    }
  }
  MQTTAsync_destroy(&gResponder);
  return 0;
}

// ---- the bare Paho requester -----------------------------------------------------------
struct bareRequester {
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    bool acked = false;
    bool failed = false;
    bool answered = false;
  };

  MQTTAsync h = nullptr;
  std::mutex mu;
  std::map<int, slot*> waiting;
  std::atomic<uint32_t> next{0};

  bool start(const char* url) {
    h = bareCreate(url, "bench-bare");
    if (!h) return false;
    MQTTAsync_setCallbacks(h, this, nullptr, &bareRequester::arrived, nullptr);
    return bareConnect(h) && bareSubscribe(h, "s/r/bare/#", 2);
  }
  void stop() {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
    MQTTAsync_disconnect(h, &d);
    std::this_thread::sleep_for(100ms);  // let the DISCONNECT go out before the handle goes
    MQTTAsync_destroy(&h);
  }

  static int arrived(void* ctx, char* topic, int, MQTTAsync_message* m) {
    auto* self = static_cast<bareRequester*>(ctx);
    int seq = headSeq(static_cast<const char*>(m->payload), m->payloadlen);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      auto it = self->waiting.find(seq);
      if (it != self->waiting.end()) {
        std::lock_guard<std::mutex> l2(it->second->mu);
        it->second->answered = true;
        it->second->cv.notify_all();
      }
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }
  static void acked(void* ctx, MQTTAsync_successData5*) {
    auto* s = static_cast<slot*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->acked = true;
    s->cv.notify_all();
  }
  static void notAcked(void* ctx, MQTTAsync_failureData5*) {
    auto* s = static_cast<slot*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->failed = true;
    s->cv.notify_all();
  }

  bool request(const std::string& body) {
    int seq = static_cast<int>(next.fetch_add(1) % 65534) + 1;
    slot s;
    {
      std::lock_guard<std::mutex> lock(mu);
      waiting[seq] = &s;
    }
    char head[7];
    std::snprintf(head, sizeof(head), "06%04x", seq);
    std::string payload = std::string(head, 6) + body;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 1;
    MQTTProperty p;
    std::memset(&p, 0, sizeof(p));
    p.identifier = MQTTPROPERTY_CODE_RESPONSE_TOPIC;
    p.value.data.data = const_cast<char*>("s/r/bare/");
    p.value.data.len = 9;
    MQTTProperties_add(&m.properties, &p);
    std::memset(&p, 0, sizeof(p));
    p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
    p.value.integer4 = 3;
    MQTTProperties_add(&m.properties, &p);
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.context = &s;
    r.onSuccess5 = &bareRequester::acked;
    r.onFailure5 = &bareRequester::notAcked;
    int rc = MQTTAsync_sendMessage(h, "s/o/bench/2", &m, &r);
    MQTTProperties_free(&m.properties);
    bool ok = false;
    if (rc == MQTTASYNC_SUCCESS) {
      std::unique_lock<std::mutex> lock(s.mu);
      // The ack callback uses `s`: wait for it (bounded generously) before `s` goes away.
      s.cv.wait_for(lock, 10s, [&] { return s.acked || s.failed; });
      if (s.acked) ok = s.cv.wait_for(lock, 3s, [&] { return s.answered; });
    }
    std::lock_guard<std::mutex> lock(mu);
    waiting.erase(seq);
    return ok;
  }
};

// ---- our client ----------------------------------------------------------------------
std::shared_ptr<mqlib::mq::Client> ourClient() {
  static std::once_flag once;
  static std::shared_ptr<mqlib::mq::Client> client;
  std::call_once(once, [] {
    mqlib::log::SetLevel(mqlib::log::Level::Error);
    mqlib::mq::Init(1000, 0);
    mqlib::mq::Config cfg;
    cfg.BrokerPassword = brokerPassword();
    cfg.BrokerCAFile = mqlib::configure::Global().CloudServer.BrokerCaFile;
    cfg.Broker = brokerURL();
    cfg.ResponseTopic = "s/r/bench/";
    cfg.Subscribes.push_back({"s/r/bench/#", 2});
    auto up = std::make_shared<std::atomic<bool>>(false);
    cfg.ConnectHandler = [up](mqlib::mq::Client*, mqlib::mq::ConnectState s) {
      if (s == mqlib::mq::ConnectSuccess) up->store(true);
    };
    auto handler = [](mqlib::mq::Client*, const mqlib::topic::Value&, std::string_view,
                      const std::optional<mqlib::mq::PeerInfo>&) { return mqlib::utils::Error(); };
    if (mqlib::mq::NewClient("bench-ours", &cfg, handler, client)) return;
    // The subscription is made while the connection-up step runs; wait for a round trip.
    for (int i = 0; i < 100 && !up->load(); ++i) std::this_thread::sleep_for(50ms);
    mqlib::mq::ResMsg r;
    for (int i = 0; i < 50; ++i) {
      if (!client->SendSyncRequestMessage("s/o/bench/2", 1, "warm-up", mqlib::utils::SomeU32(3), r))
        break;
    }
  });
  return client;
}

bareRequester* bareClient() {
  static std::once_flag once;
  static bareRequester* bare = nullptr;
  std::call_once(once, [] {
    auto* b = new bareRequester;
    if (b->start(brokerURL())) bare = b;
  });
  return bare;
}

const std::string kBody = R"({"uuid":"0b8f6c3e-bench","version":"135","client_id":7})";

void BM_OurClientRoundTrip(benchmark::State& state) {
  if (!brokerURL()) {
    state.SkipWithError("ORVIX_BENCH_BROKER not set");
    return;
  }
  auto c = ourClient();
  if (!c) {
    state.SkipWithError("client not created");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    mqlib::mq::ResMsg r;
    if (c->SendSyncRequestMessage("s/o/bench/2", 1, kBody, mqlib::utils::SomeU32(3), r)) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreadsRate);
  if (state.thread_index() == 0) state.counters["rss_kb"] = static_cast<double>(rssKB());
}

void BM_BarePahoRoundTrip(benchmark::State& state) {
  if (!brokerURL()) {
    state.SkipWithError("ORVIX_BENCH_BROKER not set");
    return;
  }
  bareRequester* b = bareClient();
  if (!b) {
    state.SkipWithError("bare client not connected");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    if (!b->request(kBody)) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreadsRate);
  if (state.thread_index() == 0) state.counters["rss_kb"] = static_cast<double>(rssKB());
}

BENCHMARK(BM_BarePahoRoundTrip)->Name("BarePaho/sequential")->UseRealTime()->MinTime(3);
BENCHMARK(BM_OurClientRoundTrip)->Name("OurClient/sequential")->UseRealTime()->MinTime(3);
BENCHMARK(BM_BarePahoRoundTrip)
    ->Name("BarePaho/inflight32")
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_OurClientRoundTrip)
    ->Name("OurClient/inflight32")
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--responder") == 0) {
    return runResponder(argv[2], argc >= 4 ? argv[3] : "s/o/+/2", argc >= 5 ? argv[4] : "3");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (brokerURL()) {
    if (auto c = ourClient()) c->Disconnect();
  }
  return 0;
}
