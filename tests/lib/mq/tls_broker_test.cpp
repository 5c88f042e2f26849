// The broker TLS settings against a real mosquitto with TLS: which certificates Paho
// accepts for which broker host with the options of ApplyTLS. Runs in a fresh network and
// mount namespace (this binary re-executed under `unshare`), with its own test CA.

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/mq/tls.h"
#include "testutil/rerun.h"
#include "testutil/wait.h"

namespace mqlib::mq {
namespace {

// Set for the copy of this binary that runs inside the namespaces; the inner test refuses to run
// without it, so it cannot touch the host's network.
constexpr char kInsideEnv[] = "ORVIX_TLS_BROKER_NETNS";
// A fixed port is fine because the new network namespace has no other listeners.
constexpr int kPort = 8883;

// True only if the command ran and exited with 0; a shell that could not be started or a death by
// signal counts as failure. Arguments reach the shell unquoted, so paths must not contain spaces.
bool sh(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(TlsBroker, PahoChecksChainAndHostWithOurOptions) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto missing";
  auto [status, out] = testutil::RerunInNamespaces(kInsideEnv, "--net --mount", "TlsBrokerNetns.*");
  EXPECT_EQ(status, 0) << out;
  // The exit status alone is not enough: a run whose filter matches no test also ends with 0. This
  // makes sure that the inner test, disabled by its name in ordinary runs, was really executed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Test PKI made with the openssl command line: a CA, another CA nobody trusts, and server
// certificates naming hosts in different ways.
class Pki {
 public:
  explicit Pki(const std::string& dir) : dir_(dir) {}

  // Creates a self-signed CA as name.key and name.pem, with the name also used as its CN. The key
  // is not encrypted (-nodes), so later commands can sign without asking for a passphrase.
  bool MakeCa(const std::string& name) {
    return sh("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
              path(name + ".key") + " -out " + path(name + ".pem") +
              " -days 30 -subj '/CN=" + name +
              "' -addext basicConstraints=critical,CA:TRUE -addext "
              "keyUsage=critical,keyCertSign,cRLSign");
  }
  // `san` empty: no subjectAltName at all.
  bool MakeCert(const std::string& name, const std::string& ca, const std::string& cn,
                const std::string& san) {
    std::ofstream ext(path(name + ".ext"));
    ext << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
    if (!san.empty()) ext << "subjectAltName=" << san << "\n";
    // Closed before openssl starts, because text still in the stream's buffer would be missing
    // from the file it reads.
    ext.close();
    // Makes a key and a request, then signs the request with the CA, and stops at the first step
    // that fails. The extensions come from the .ext file at signing time. The serial number goes
    // up with each certificate, so one CA does not issue the same number twice.
    return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
              path(name + ".key") + " -out " + path(name + ".csr") + " -subj '/CN=" + cn + "'") &&
           sh("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") +
              " -CAkey " + path(ca + ".key") + " -set_serial " + std::to_string(++serial_) +
              " -days 30 -extfile " + path(name + ".ext") + " -out " + path(name + ".pem")) &&
           sh("chmod 644 " + path(name + ".key"));  // mosquitto drops root for its own user
  }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  std::string dir_;
  int serial_ = 0;
};

class Mosquitto {
 public:
  Mosquitto(const Pki& pki, const std::string& cert) {
    std::string conf = pki.path("mosquitto.conf");
    std::ofstream f(conf);
    f << "listener " << kPort << "\ncertfile " << pki.path(cert + ".pem") << "\nkeyfile "
      << pki.path(cert + ".key") << "\nallow_anonymous true\npersistence false\n";
    // The configuration has to be on disk before the fork, since the broker reads it as soon as it
    // starts.
    f.close();
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit ends the child at once, without running the exit
      // handlers and buffered output it shares with the test process.
      _exit(127);
    }
  }
  ~Mosquitto() {
    // pid_ is -1 if the fork failed, and kill(-1, ...) would signal every process it may reach.
    // Waiting after the kill makes sure that the broker is gone and its port is free for the next
    // one.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) until the listener accepts TCP connections.
  bool WaitReady() const {
    return testutil::WaitUntil([] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    });
  }

 private:
  pid_t pid_ = -1;
};

// One connection attempt with the library's TLS options: true when the broker accepted it.
class Attempt {
 public:
  // Paho reports through callbacks on its own threads, so this starts each step and then blocks in
  // Wait until Done was called or the time is up. The Attempt on the stack is the context of the
  // callbacks; the client is destroyed before it goes out of scope.
  static bool Connect(const std::string& url, const std::string& caFile) {
    Attempt a;
    MQTTAsync client = nullptr;
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    if (MQTTAsync_createWithOptions(&client, url.c_str(), "tls-probe", MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &co) != MQTTASYNC_SUCCESS)
      return false;
    TLSConfig tls;
    if (defaultTLSConfig(caFile, tls)) {
      MQTTAsync_destroy(&client);
      return false;
    }
    MQTTAsync_SSLOptions ssl;
    ApplyTLS(tls, ssl);
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5;
    opts.ssl = &ssl;
    opts.connectTimeout = 5;
    opts.cleanstart = 1;
    opts.context = &a;
    // Paho takes plain C function pointers, so the lambda captures nothing and gets the Attempt
    // through the context pointer.
    opts.onSuccess5 = [](void* ctx, MQTTAsync_successData5*) {
      static_cast<Attempt*>(ctx)->Done(1);
    };
    opts.onFailure5 = [](void* ctx, MQTTAsync_failureData5*) {
      static_cast<Attempt*>(ctx)->Done(2);
    };
    // Stays 2, a failure, when Paho refuses to start the connection, because then no callback is
    // to be waited for.
    int result = 2;
    if (MQTTAsync_connect(client, &opts) == MQTTASYNC_SUCCESS) result = a.Wait();
    if (result == 1) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
      d.timeout = 1000;
      d.context = &a;
      // Without this reset the 1 left by the connect would let the Wait for the disconnect return
      // at once. The outcome of the disconnect is not used; the local `result` keeps that of the
      // connect.
      a.result_ = 0;
      d.onSuccess5 = [](void* ctx, MQTTAsync_successData5*) {
        static_cast<Attempt*>(ctx)->Done(1);
      };
      d.onFailure5 = [](void* ctx, MQTTAsync_failureData5*) {
        static_cast<Attempt*>(ctx)->Done(2);
      };
      if (MQTTAsync_disconnect(client, &d) == MQTTASYNC_SUCCESS) a.Wait();
    }
    MQTTAsync_destroy(&client);
    return result == 1;
  }

 private:
  // 1 stands for success and 2 for failure, while 0 means that nothing has been reported yet.
  void Done(int r) {
    std::lock_guard<std::mutex> lk(mu_);
    result_ = r;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The limit of 15 seconds lies well above the connect timeout of 5, so a slow failure is
    // normally still reported by Paho. When the time runs out this returns 0, which Connect also
    // treats as not accepted.
    cv_.wait_for(lk, std::chrono::seconds(15), [&] { return result_ != 0; });
    return result_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int result_ = 0;
};

TEST(TlsBrokerNetns, DISABLED_Matrix) {
  ASSERT_TRUE(std::getenv(kInsideEnv));
  ASSERT_TRUE(sh("ip link set lo up"));
  char tmpl[] = "/tmp/tls-broker-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // mkdtemp creates the directory for its owner only, but the broker gives up root and then still
  // has to reach its certificate and key.
  ASSERT_TRUE(sh("chmod 755 " + dir));
  Pki pki(dir);
  ASSERT_TRUE(pki.MakeCa("ca"));
  ASSERT_TRUE(pki.MakeCa("other"));
  ASSERT_TRUE(pki.MakeCert("both", "ca", "broker", "DNS:localhost,IP:127.0.0.1,IP:::1"));
  ASSERT_TRUE(pki.MakeCert("ip_only", "ca", "broker", "IP:127.0.0.1"));
  ASSERT_TRUE(pki.MakeCert("name_only", "ca", "localhost", "DNS:localhost"));
  ASSERT_TRUE(pki.MakeCert("other_ip", "ca", "broker", "IP:127.0.0.2"));
  ASSERT_TRUE(pki.MakeCert("cn_ip", "ca", "127.0.0.1", ""));
  // Names the same hosts as an accepted certificate, so only the issuing CA can be the reason for
  // a refusal.
  ASSERT_TRUE(pki.MakeCert("untrusted", "other", "broker", "DNS:localhost,IP:127.0.0.1"));

  const std::string caFile = pki.path("ca.pem");
  const std::string ip4 = "ssl://127.0.0.1:" + std::to_string(kPort);
  const std::string name = "ssl://localhost:" + std::to_string(kPort);
  const std::string ip6 = "ssl://[::1]:" + std::to_string(kPort);
  struct Case {
    const char* cert;
    std::string url;
    bool accepted;
  } cases[] = {
      {"both", ip4, true},
      {"both", name, true},
      // An IPv6 address host never passes Paho's host check, even when named.
      {"both", ip6, false},
      {"ip_only", ip4, true},  // IP address host: matched against the IP subjectAltName
      {"ip_only", name, false},
      {"name_only", ip4, false},
      {"name_only", name, true},
      {"other_ip", ip4, false},
      // Paho tries the address as a DNS name first, so a subject CN holding the address
      // (no subjectAltName) passes as well.
      {"cn_ip", ip4, true},
      {"untrusted", ip4, false},  // only the configured CA is trusted
      {"untrusted", name, false},
  };
  std::string current;
  std::unique_ptr<Mosquitto> broker;
  for (const auto& c : cases) {
    // Cases with the same certificate stand next to each other, so one broker serves them all and
    // is restarted only when the certificate changes.
    if (current != c.cert) {
      // The old broker has to go first. The assignment alone would start the new one while the old
      // one still holds the port.
      broker.reset();
      broker = std::make_unique<Mosquitto>(pki, c.cert);
      ASSERT_TRUE(broker->WaitReady()) << c.cert;
      current = c.cert;
    }
    EXPECT_EQ(Attempt::Connect(c.url, caFile), c.accepted) << c.cert << " " << c.url;
  }
  // Stops the broker before its configuration and certificates are deleted.
  broker.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mqlib::mq
