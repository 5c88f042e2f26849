// The thinnest relay of HTTP requests from the broker to the local server, with the same
// libraries as the daemon and nothing else: the second floor of bench/http_relay_bench.py.
//
//   ORVIX_BENCH_PASSWORD=... bare_relay ssl://localhost:1884 CA.pem UUID
//   [http://127.0.0.1:18089/api2]
//
// One Paho C MQTTAsync client (MQTT 5, TLS verified against CA.pem like the daemon's broker
// connection, TCP_NODELAY, user "web") subscribes s/i/UUID/4 at QoS 1. Each request is
// decoded with the messaging library (payload head, school HTTP request body), handed to
// one worker thread that owns a libcurl multi handle (connections kept alive in its cache,
// easy handles reused, room for 256 idle connections), and its answer is published at QoS 1 on the
// request's Response Topic + "5" with the response head of the library and a Message Expiry of 3 s,
// like the daemon's reply. No bounds, no logging, no registry, no other messages: the cost of the
// job itself. Prints "ready" once subscribed; runs until its input closes.

#include <MQTTAsync.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/mq/managed_conn.h"
#include "lib/mq/payload.h"
#include "lib/mq/tcp_nodelay.h"
#include "lib/mq/tls.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/json_writer.h"

namespace {

struct job {
  uint16_t seq = 0;
  std::string responseTopic;
  std::string url;
  std::string body;
  std::string answer;
};

MQTTAsync gClient = nullptr;
std::string gAPIBase = "http://127.0.0.1:18089/api2";

// Requests handed from Paho's receive thread to the curl worker.
std::mutex gMu;
std::deque<job*> gQueue;
CURLM* gMulti = nullptr;
bool gStop = false;
long gOpened = 0;  // connections opened to the local server (worker only)

size_t onBody(char* p, size_t size, size_t n, void* ctx) {
  static_cast<job*>(ctx)->answer.append(p, size * n);
  return size * n;
}

void publishReply(job& j, uint8_t code) {
  mqlib::school::HTTPResponse r;
  r.Data = std::move(j.answer);
  std::string body;
  r.PackMessage(body);
  std::string data = mqlib::mq::newResponsePayload(code, j.seq).pack(body);
  std::string topic = j.responseTopic + std::to_string(mqlib::msg::IDHTTPResponse);
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = data.data();
  m.payloadlen = static_cast<int>(data.size());
  m.qos = 1;
  MQTTProperty p{};
  p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
  p.value.integer4 = 3;
  MQTTProperties_add(&m.properties, &p);
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  if (int rc = MQTTAsync_sendMessage(gClient, topic.c_str(), &m, &o)) {
    std::fprintf(stderr, "bare_relay: publish failed (rc %d)\n", rc);
  }
  MQTTProperties_free(&m.properties);
}

int arrived(void*, char* topic, int, MQTTAsync_message* m) {
  MQTTProperty* rt = MQTTProperties_getProperty(&m->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC);
  mqlib::mq::payload pl;
  mqlib::school::HTTPRequest req;
  if (rt &&
      !pl.unPack({static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)}) &&
      !req.UnPackMessage(pl.data)) {
    auto* j = new job;
    j->seq = pl.seqID;
    j->responseTopic.assign(rt->value.data.data, static_cast<size_t>(rt->value.data.len));
    j->url = gAPIBase + req.Path + "?access_token=" + req.Token;
    j->body = req.Data.Present ? mqlib::utils::EncodeGenericJson(req.Data.Value) : "null";
    {
      std::lock_guard<std::mutex> lock(gMu);
      gQueue.push_back(j);
    }
    curl_multi_wakeup(gMulti);
  }
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

// The curl worker: adds handed-over requests, drives transfers, publishes the answers.
void worker() {
  std::vector<CURL*> idle;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  std::deque<job*> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gMu);
      if (gStop) break;
      batch.swap(gQueue);
    }
    for (job* j : batch) {
      CURL* h;
      if (idle.empty()) {
        h = curl_easy_init();
      } else {
        h = idle.back();
        idle.pop_back();
      }
      curl_easy_setopt(h, CURLOPT_URL, j->url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, j->body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j->body.size()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, j);
      curl_easy_setopt(h, CURLOPT_PRIVATE, j);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
      curl_multi_add_handle(gMulti, h);
    }
    batch.clear();
    int running = 0;
    curl_multi_perform(gMulti, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(gMulti, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      job* j = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &j);
      CURLcode rc = msg->data.result;
      long opened = 0;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
      gOpened += opened;
      curl_multi_remove_handle(gMulti, h);
      idle.push_back(h);
      if (rc != CURLE_OK) j->answer.clear();
      publishReply(*j,
                   rc == CURLE_OK ? mqlib::msg::ReturnSuccess : mqlib::msg::ReturnHTTPReqFailed);
      delete j;
    }
    curl_multi_poll(gMulti, nullptr, 0, 1000, nullptr);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}

struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 1 ok, -1 failed
  static void success(void* ctx, MQTTAsync_successData5*) { static_cast<waiter*>(ctx)->set(1); }
  static void failure(void* ctx, MQTTAsync_failureData5*) { static_cast<waiter*>(ctx)->set(-1); }
  void set(int v) {
    std::lock_guard<std::mutex> lock(mu);
    state = v;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return state != 0; });
    return state == 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bare_relay BROKER_URL CA_FILE UUID [API_BASE]\n");
    return 2;
  }
  const char* url = argv[1];
  if (argc > 4) gAPIBase = argv[4];
  const char* password = std::getenv("ORVIX_BENCH_PASSWORD");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  gMulti = curl_multi_init();
  // Room in the connection cache for every exchange of a burst: each keeps its connection.
  curl_multi_setopt(gMulti, CURLMOPT_MAXCONNECTS, 256L);

  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
  // Paho counts every publish not yet written against this, connected or not (100 by
  // default): room for every reply in flight.
  co.maxBufferedMessages = 60000;
  if (MQTTAsync_createWithOptions(&gClient, url, "bench-bare-relay", MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr, &co) != MQTTASYNC_SUCCESS) {
    return 1;
  }
  MQTTAsync_setCallbacks(gClient, nullptr, nullptr, &arrived, nullptr);
  std::thread w(worker);

  mqlib::mq::TLSConfig tls;
  tls.TrustStore = argv[2];
  waiter cw;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
  o.keepAliveInterval = 10;
  o.cleanstart = 1;
  o.username = "web";
  o.password = password ? password : "";
  o.context = &cw;
  o.onSuccess5 = &waiter::success;
  o.onFailure5 = &waiter::failure;
  MQTTAsync_SSLOptions ssl;
  mqlib::mq::ApplyTLS(tls, ssl);
  o.ssl = &ssl;
  if (MQTTAsync_connect(gClient, &o) != MQTTASYNC_SUCCESS || !cw.wait()) {
    std::fprintf(stderr, "bare_relay: cannot connect\n");
    return 1;
  }
  // Like the daemon's broker connection: no Nagle delay.
  mqlib::mq::setTCPNoDelayToPort(mqlib::mq::brokerPort(url));
  std::string filter = std::string("s/i/") + argv[3] + "/4";
  waiter sw;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.context = &sw;
  r.onSuccess5 = &waiter::success;
  r.onFailure5 = &waiter::failure;
  r.subscribeOptions.noLocal = 1;
  if (MQTTAsync_subscribe(gClient, filter.c_str(), 1, &r) != MQTTASYNC_SUCCESS || !sw.wait()) {
    std::fprintf(stderr, "bare_relay: cannot subscribe\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (std::fgets(buf, sizeof(buf), stdin)) {
  }
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  MQTTAsync_disconnect(gClient, &d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the DISCONNECT go out
  {
    std::lock_guard<std::mutex> lock(gMu);
    gStop = true;
  }
  curl_multi_wakeup(gMulti);
  w.join();
  std::fprintf(stderr, "bare_relay: %ld connections opened to the local server\n", gOpened);
  MQTTAsync_destroy(&gClient);
  curl_multi_cleanup(gMulti);
  curl_global_cleanup();
  return 0;
}
