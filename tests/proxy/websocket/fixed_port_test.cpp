// The client with its fixed parameters (port 18086, one-second retries) against the Python
// stand-in of the local server, tests/e2e/sandbox/local_server.py. The port is fixed, so the
// test runs in a fresh network namespace: this binary re-executed under `unshare --net`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/json_read.h"
#include "lib/utils/task.h"
#include "proxy/configure/config.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/client.h"
#include "proxy/websocket/config_cache.h"
#include "proxy/websocket/service.h"
#include "test_support.h"
#include "testutil/rerun.h"
#include "testutil/wait.h"

namespace testws {
namespace {

namespace jr = mqlib::utils::jsonread;
namespace ws_msg = mqlib::ws_msg;

constexpr char kInsideEnv[] = "ORVIX_WS_FIXED_PORT_NETNS";

// The Python script in the source tree (whose path the build gives; __FILE__ may be
// relative, e.g. when a compiler cache rewrites paths).
std::string scriptPath() {
  return std::string(ORVIX_SOURCE_DIR) + "/tests/e2e/sandbox/local_server.py";
}

// The Python server as a child process: commands go to its standard input, events come
// from its standard output, one JSON object per line.
class PyServer {
 public:
  explicit PyServer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> all = {"/usr/bin/python3", scriptPath()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PyServer() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Command(const std::string& json) {
    std::string line = json + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next event line (parsed), or null after the time limit.
  jr::Json NextEvent(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = testutil::ReadLine(out_, buf_, std::max(left, std::chrono::milliseconds(0)));
      if (!line) return jr::Json();
      if (const char* echo = getenv("ORVIX_TEST_LOGS"); echo && *echo == '1') {
        fprintf(stderr, "server: %s\n", line->c_str());
      }
      jr::Json j;
      if (jr::Parse(*line, j)) continue;
      return j;
    }
  }
  // The next event of that kind (others skipped).
  jr::Json Next(const std::string& event, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return jr::Json();
      jr::Json e = NextEvent(left);
      if (e.is_null()) return e;
      if (e.value("event", "") == event) return e;
    }
  }
  // The data of the next received message.
  std::string NextRecv(std::chrono::milliseconds limit = 10s) {
    jr::Json e = Next("recv", limit);
    return e.is_null() ? std::string() : e.value("data", "");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(FixedPort, ProductParametersAgainstPythonServer) {
  if (getenv(kInsideEnv)) GTEST_SKIP() << "already inside";
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  auto [status, out] = testutil::RerunInNamespaces(
      kInsideEnv, "--net", "FixedPortNetns.DISABLED_ProductParameters", /*loopbackUp=*/true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(FixedPortNetns, DISABLED_ProductParameters) {
  ASSERT_TRUE(getenv(kInsideEnv)) << "run through FixedPort.ProductParametersAgainstPythonServer";
  testutil::LogCapture logs{mqlib::log::Level::Debug};
  proxy::configure::Global().CloudServer.Host = "cloud.example";
  auto cloud = std::make_shared<FakeCloud>();
  cloud->SetStates({proxy::manager::CloudInfo{"", ws_msg::PeerCloud, ws_msg::ConnectSuccess,
                                              "token-of-the-cloud"}});
  proxy::manager::RegisterSrvCloud(cloud);

  // The local server is not there yet: the service keeps dialling, once a second.
  std::shared_ptr<proxy::websocket::service> svc;
  std::atomic<bool> initialized{false};
  mqlib::utils::Task init("test-init", [&] {
    svc = proxy::websocket::Initialize();  // the product's parameters
    initialized = true;
  });
  const std::string refused =
      "init websocket client failed, err:dial ws://127.0.0.1:18086/wss: Connection refused, "
      "retry";
  ASSERT_TRUE(logs.WaitFor(refused, 2));
  EXPECT_FALSE(initialized);

  PyServer server({"--port", "18086"});
  jr::Json listening = server.Next("listening");
  ASSERT_FALSE(listening.is_null()) << "the Python server did not start";
  init.Join();
  ASSERT_TRUE(initialized);
  svc->Run();

  jr::Json h = server.Next("handshake");
  ASSERT_FALSE(h.is_null());
  EXPECT_EQ(h.value("path", ""), "/wss");
  EXPECT_EQ(h.value("origin", ""), "http://127.0.0.1:18086/wss");
  EXPECT_EQ(h.value("protocol", "x"), "");
  EXPECT_EQ(h.value("version", ""), "13");
  EXPECT_TRUE(h.value("accepted", false));

  // Each message is one whole text frame.
  const std::vector<std::string> greeting = {
      R"({"id":1,"cloud_domain":"cloud.example","cloud_state":0,"token":""})",
      R"({"id":18,"cloud_state":0,"token":""})", R"({"id":4})"};
  std::vector<jr::Json> frames;
  std::vector<std::string> received;
  while (received.size() < greeting.size()) {
    jr::Json e = server.NextEvent();
    ASSERT_FALSE(e.is_null()) << "greeting incomplete";
    if (e.value("event", "") == "frame") frames.push_back(e);
    if (e.value("event", "") == "recv") received.push_back(e.value("data", ""));
  }
  EXPECT_EQ(received, greeting);
  ASSERT_EQ(frames.size(), greeting.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].value("opcode", ""), "text");
    EXPECT_TRUE(frames[i].value("fin", false));
    EXPECT_EQ(frames[i].value("len", 0), static_cast<int>(greeting[i].size()));
  }

  server.Command(R"({"cmd":"server_info","uuid":"school-1","version":"3.1"})");
  EXPECT_EQ(cloud->NextCall(), "SchoolInfoChanged(school-1,3.1)");
  EXPECT_EQ(cloud->NextCall(), "GetCloudState()");
  EXPECT_EQ(
      server.NextRecv(),
      R"({"id":1,"cloud_domain":"cloud.example","cloud_state":2,"token":"token-of-the-cloud"})");

  server.Command(R"({"cmd":"fragments","parts":["{\"id\":15,","\"ip\":\"10.2.3.4\"}"]})");
  EXPECT_EQ(cloud->NextCall(), "UpdateGroupServerInfo(10.2.3.4)");
  server.Command(R"({"cmd":"forward","cloud_id":9,"peer":2,"data":"hello"})");
  EXPECT_EQ(cloud->NextCall(), "ForwardMsgToCloud(9,hello,2)");
  server.Command(R"({"cmd":"ping","data":"p"})");
  EXPECT_FALSE(server.Next("pong").is_null());

  // The server ends the connection: after one second the client dials again and greets.
  server.Command(R"({"cmd":"drop"})");
  ASSERT_TRUE(logs.WaitFor("ws is closed, reinit next second"));
  EXPECT_EQ(logs.Count("new frame reader err EOF, websocket is closed"), 1u);
  jr::Json h2 = server.Next("handshake");
  ASSERT_FALSE(h2.is_null());
  EXPECT_EQ(h2.value("conn", 0), 2);
  EXPECT_EQ(server.NextRecv(),
            R"({"id":1,"cloud_domain":"cloud.example","cloud_state":0,"token":""})");
  EXPECT_EQ(server.NextRecv(), R"({"id":18,"cloud_state":0,"token":""})");
  EXPECT_EQ(server.NextRecv(), R"({"id":4})");
  for (auto& l : logs.Messages()) {
    EXPECT_EQ(l.find("token-of-the-cloud"), std::string::npos) << l;
  }

  svc->stop();
  svc.reset();
  proxy::websocket::gService.reset();
  proxy::manager::ResetServices();
}

}  // namespace
}  // namespace testws
