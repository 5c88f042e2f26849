#include "proxy/system/utils/debug_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/utils/log.h"
#include "lib/utils/task.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/loopback.h"
#include "tests/testutil/wait.h"

namespace proxy::utils {
namespace {

namespace log = mqlib::log;
using namespace std::chrono_literals;

using testutil::ConnectLoopback;
using testutil::LogCapture;

// Sends a raw request and reads the answer to its end (10 s at most).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "<connect failed>";
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out = testutil::ReadToEnd(fd);
  ::close(fd);
  return out;
}

std::string Get(uint16_t port, const std::string& target, const std::string& host = "127.0.0.1") {
  return Exchange(port,
                  "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

std::string Body(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

const BuildInfo kInfo{"1.3.6", "1700000000"};

// An I/O context of the test's own, run by a thread named "dbg-io".
class IoThread {
 public:
  IoThread() : task_("dbg-io", [this] { ioc_.run(); }) {}
  ~IoThread() {
    work_.reset();
    ioc_.stop();
    task_.Join();
  }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  mqlib::utils::Task task_;
};

class Listening : public testing::Test {
 protected:
  void SetUp() override {
    listener_.Start(0, kInfo);
    port_ = listener_.WaitListening(10s);
    ASSERT_NE(port_, 0);
  }
  LogCapture cap_{log::Level::Info};
  IoThread io_;
  DebugListener listener_{io_.ioc()};
  uint16_t port_ = 0;
};

TEST_F(Listening, ServesTheIndex) {
  std::string r = Get(port_, "/");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  for (const char* link : {"/debug/threads", "/debug/memory", "/debug/version"})
    EXPECT_NE(Body(r).find(link), std::string::npos) << r;
  EXPECT_EQ(Get(port_, "/debug/pprof/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Listening, ListsThreadsWithNamesAndStates) {
  // A named thread that sleeps while the page is taken.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  pid_t tid = 0;
  mqlib::utils::Task probe("dbg-probe-task", [&] {
    std::unique_lock<std::mutex> lock(m);
    tid = ::gettid();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return tid != 0; }));
  }
  // Between its last step and the sleep itself the thread still counts as running.
  auto state = [&] {
    std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
    std::string line;
    std::getline(in, line);
    auto paren = line.rfind(") ");
    return paren == std::string::npos ? '?' : line[paren + 2];
  };
  testutil::WaitUntil([&] { return state() == 'S'; });
  std::string r = Get(port_, "/debug/threads");
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  probe.Join();
  std::string body = Body(r);
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/plain"), std::string::npos) << r;
  EXPECT_EQ(body.rfind("threads: ", 0), 0u) << body;
  // The system keeps 15 characters of a name.
  EXPECT_NE(body.find(" dbg-probe-task   S (sleeping)\n"), std::string::npos) << body;
  // The I/O context's thread serves the page: it is running; the listener has no thread of
  // its own.
  EXPECT_NE(body.find(" dbg-io           R (running)\n"), std::string::npos) << body;
  EXPECT_EQ(body.find(" pprof "), std::string::npos) << body;
}

TEST_F(Listening, ShowsMemory) {
  std::string body = Body(Get(port_, "/debug/memory"));
  for (const char* key : {"VmRSS:", "VmHWM:", "Threads:", "uordblks:", "arena:"})
    EXPECT_NE(body.find(key), std::string::npos) << key << "\n" << body;
}

TEST_F(Listening, ShowsVersionAndBuildTime) {
  EXPECT_EQ(Body(Get(port_, "/debug/version")),
            "version: 1.3.6\nbuild time: " + log::FormatLocalTime(1700000000) + " (1700000000)\n");
}

TEST_F(Listening, AnswersOtherRequestsWithErrors) {
  EXPECT_EQ(Get(port_, "/nope").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(Exchange(port_,
                     "POST /debug/threads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0),
            0u);
  // A page of another site reaching us through a rebound DNS name.
  EXPECT_EQ(
      Get(port_, "/debug/threads", "evil.example:19001").rfind("HTTP/1.1 403 Forbidden\r\n", 0),
      0u);
  EXPECT_EQ(Get(port_, "/debug/version", "localhost:19001").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // HEAD: the length of the page, no body.
  std::string head = Exchange(port_, "HEAD /debug/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(Body(head), "");
  // Garbage is dropped without an answer.
  EXPECT_EQ(Exchange(port_, "\x01\x02 not http\r\n\r\n"), "");
}

// Added pages: their status, type and body for GET, the length only for HEAD, the same
// method and Host rules as the built-in pages, listed on the index.
TEST(DebugListenerPages, ServesAddedPagesUnderTheSameRules) {
  LogCapture cap(log::Level::Info);
  IoThread io;
  DebugListener listener(io.ioc());
  int calls = 0;
  listener.Start(0, kInfo,
                 {{"/ready", "readiness",
                   [&calls] {
                     ++calls;
                     return PageResult{503, "application/json", "{\"ready\":false}\n"};
                   }},
                  {"/boom", "throws", []() -> PageResult { throw std::runtime_error("bad"); }}});
  uint16_t port = listener.WaitListening(10s);
  ASSERT_NE(port, 0);

  std::string r = Get(port, "/ready");
  EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "{\"ready\":false}\n");
  std::string head = Exchange(port, "HEAD /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 16\r\n"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "");
  EXPECT_EQ(calls, 2);
  // Refused before the page is made.
  EXPECT_EQ(Exchange(port, "POST /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 405", 0),
            0u);
  EXPECT_EQ(Get(port, "/ready", "evil.example").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(calls, 2);
  // A page that fails answers 500 and the listener goes on.
  EXPECT_EQ(Get(port, "/boom").rfind("HTTP/1.1 500", 0), 0u);
  EXPECT_NE(Body(Get(port, "/")).find("<a href=\"/ready\">/ready</a>: readiness"),
            std::string::npos);
  EXPECT_EQ(Get(port, "/ready/").rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(Listening, ASilentClientDoesNotBlockOthers) {
  int silent = ConnectLoopback(port_);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Get(port_, "/debug/version").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(silent);
}

// Idle connections of another local user cannot blind the listener: beyond the session
// bound each new connection closes the oldest one still waiting for its head, and the pages
// are served.
TEST_F(Listening, IdleConnectionsMakeRoomForNewOnes) {
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    std::string r = Get(port_, "/debug/version");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << round << ": " << r;
  }
  // The oldest were closed to make room, without an answer.
  EXPECT_EQ(testutil::ReadToEnd(idle.front()), "");
  for (int fd : idle) ::close(fd);
}

// A request's head must come within its bound (2 s): one that stops half-way is closed
// well before the answer's own bound of 10 s, without an answer.
TEST_F(Listening, AHeadThatDoesNotComeIsCutOff) {
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string part = "GET /debug/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(testutil::ReadToEnd(fd, 6s), "");
  ::close(fd);
}

TEST_F(Listening, ListensOnLoopbackOnly) {
  // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex IP:port.
  std::ifstream in("/proc/net/tcp");
  std::string line, want = fmt::format(":{:04X}", port_);
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      found = true;
      EXPECT_EQ(local, "0100007F" + want);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Listening, StoppingIsNoFailure) {
  listener_.Stop();
  EXPECT_TRUE(cap_.Lines().empty());
  EXPECT_EQ(ConnectLoopback(port_), -1);
}

TEST(DebugListener, PortInUseIsReportedOnceAndTheCallerGoesOn) {
  // Another program holds the port.
  uint16_t port = 0;
  int holder = testutil::BindLoopback(port, 1);
  ASSERT_GE(holder, 0);

  LogCapture cap(log::Level::Info);
  IoThread io;
  DebugListener listener(io.ioc());
  listener.Start(port, kInfo);
  EXPECT_EQ(listener.WaitListening(10s), 0);
  listener.Stop();
  std::vector<std::string> lines = cap.Written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning init pprof failed");
  ::close(holder);
}

TEST(DebugListener, PortOutOfRangeIsReported) {
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    LogCapture cap(log::Level::Info);
    IoThread io;
    DebugListener listener(io.ioc());
    listener.Start(port, kInfo);
    EXPECT_EQ(listener.WaitListening(10s), 0) << port;
    listener.Stop();
    std::vector<std::string> lines = cap.Written();
    ASSERT_EQ(lines.size(), 1u) << port;
    EXPECT_EQ(lines[0], "warning init pprof failed");
  }
}

TEST(DebugListener, PagesWithoutTheServer) {
  EXPECT_EQ(VersionPage({"1.3.6", "junk"}), "version: 1.3.6\nbuild time: junk (junk)\n");
  EXPECT_NE(ThreadsPage().find("threads: "), std::string::npos);
  EXPECT_NE(MemoryPage().find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace proxy::utils
