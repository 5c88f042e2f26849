// What one broker connection leaves behind in the MQTT library and OpenSSL: connects a
// Paho C client to a broker over TLS, then disconnects it (or has the broker killed by the
// driver), N times, and prints malloc's bytes in use every `every` connections. Run by
// bench/reconnect_memory.py, which starts the broker in a namespace of its own; standing
// alone:
//
//   reconnect_residue URI CAFILE USER PASSWORD new|reuse COUNT EVERY [--lost]
//
// "new" creates a handle per connection, as the daemon's reconnection does (a new messaging
// client each time); "reuse" connects one handle again and again. With --lost, the program
// waits for the connection's loss after each connect (the driver kills and restarts the
// broker when told on standard output: "connected N") instead of disconnecting.
// A second handle stays connected throughout, so that the library's own threads live on
// between connections, as in the daemon.

#include <MQTTAsync.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> gState{0};  // 0 waiting, 1 connected, 2 failed, 3 disconnected
std::atomic<bool> gLost{false};

struct Options {
  const char* uri;
  const char* ca;
  const char* user;
  const char* password;
};

int onMessage(void*, char* topic, int, MQTTAsync_message* m) {
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

MQTTAsync create(const Options& o, const std::string& id) {
  MQTTAsync h = nullptr;
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
  if (MQTTAsync_createWithOptions(&h, o.uri, id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                  &co) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "create failed\n");
    std::exit(2);
  }
  MQTTAsync_setCallbacks(
      h, nullptr, [](void*, char*) { gLost = true; }, onMessage, nullptr);
  return h;
}

bool waitFor(int want, int ms) {
  for (int i = 0; i < ms && gState.load() == 0; ++i) usleep(1000);
  return gState.load() == want;
}

bool connect(MQTTAsync h, const Options& o) {
  MQTTAsync_connectOptions c = MQTTAsync_connectOptions_initializer5;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.trustStore = o.ca;
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;
  c.ssl = &ssl;
  c.keepAliveInterval = 10;
  c.cleanstart = 0;
  c.username = o.user;
  c.password = o.password;
  c.onSuccess5 = [](void*, MQTTAsync_successData5*) { gState = 1; };
  c.onFailure5 = [](void*, MQTTAsync_failureData5*) { gState = 2; };
  gState = 0;
  gLost = false;
  if (MQTTAsync_connect(h, &c) != MQTTASYNC_SUCCESS) return false;
  return waitFor(1, 10000);
}

void disconnect(MQTTAsync h) {
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  d.onSuccess5 = [](void*, MQTTAsync_successData5*) { gState = 3; };
  d.onFailure5 = [](void*, MQTTAsync_failureData5*) { gState = 3; };
  gState = 0;
  if (MQTTAsync_disconnect(h, &d) == MQTTASYNC_SUCCESS) waitFor(3, 5000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s URI CAFILE USER PASSWORD new|reuse COUNT EVERY [--lost]\n",
                 argv[0]);
    return 2;
  }
  Options o{argv[1], argv[2], argv[3], argv[4]};
  const bool reuse = std::strcmp(argv[5], "reuse") == 0;
  const int count = std::atoi(argv[6]);
  const int every = std::atoi(argv[7]);
  const bool lost = argc > 8 && std::strcmp(argv[8], "--lost") == 0;

  MQTTAsync keeper = create(o, "residue-keeper");
  if (!connect(keeper, o)) {
    std::fprintf(stderr, "the keeper could not connect\n");
    return 1;
  }
  MQTTAsync h = reuse ? create(o, "residue") : nullptr;
  int failed = 0;
  for (int i = 1; i <= count; ++i) {
    if (!reuse) h = create(o, "residue-" + std::to_string(i));
    bool up = false;
    for (int attempt = 0; attempt < 50 && !(up = connect(h, o)); ++attempt) usleep(100000);
    if (!up) ++failed;
    if (lost) {
      std::printf("connected %d\n", i);
      std::fflush(stdout);
      for (int k = 0; k < 10000 && !gLost.load(); ++k) usleep(1000);
    } else {
      disconnect(h);
    }
    if (!reuse) MQTTAsync_destroy(&h);
    if (i % every == 0) {
      struct mallinfo2 mi = mallinfo2();
      std::printf("after %d: in use %zu bytes, failed %d\n", i, mi.uordblks, failed);
      std::fflush(stdout);
    }
  }
  if (reuse) MQTTAsync_destroy(&h);
  disconnect(keeper);
  MQTTAsync_destroy(&keeper);
  return failed ? 1 : 0;
}
