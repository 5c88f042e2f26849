#include "lib/utils/host_addr.h"
#include "testutil/rerun.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace mqlib::utils {
namespace {

// The namespace tests run in a child process: this test binary re-executed inside a fresh
// network namespace (`unshare --net`), running one DISABLED_ test of the suite below.
constexpr char kInsideEnv[] = "ORVIX_HOSTADDR_NETNS";

// Runs `test` (a DISABLED_ test of HostAddrNetns) in a fresh network namespace; returns its
// exit status and output.
int runInFreshNetns(const std::string& test, std::string& output) {
  auto r = testutil::RerunInNamespaces(kInsideEnv, "--net", "HostAddrNetns." + test);
  output += r.output;
  return r.status;
}

void expectPassesInFreshNetns(const std::string& test) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  std::string out;
  int rc = runInFreshNetns(test, out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

bool sh(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Holds a second network namespace for as long as it lives (the far end of a veth pair
// goes there, so the test namespace has exactly one interface besides loopback).
class PeerNetns {
 public:
  PeerNetns() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      if (write(fds[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char ok = 0;
    if (pid_ > 0 && read(fds[0], &ok, 1) == 1 && ok == '1') ready_ = true;
    close(fds[0]);
  }
  ~PeerNetns() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(HostAddr, HostListsHaveNoLoopbackAndWellFormedMacs) {
  std::vector<std::string> ips, macs;
  ASSERT_FALSE(GetHostIP(ips));
  ASSERT_FALSE(GetHostMac(macs));
  for (const auto& ip : ips) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip, "::1");
  }
  const std::regex mac("[0-9a-f]{2}(:[0-9a-f]{2})*");
  for (const auto& m : macs) {
    EXPECT_TRUE(std::regex_match(m, mac)) << m;
    EXPECT_NE(m, "00:00:00:00:00:00");
  }
}

TEST(HostAddr, OnlyLoopbackGivesEmptyLists) {
  expectPassesInFreshNetns("DISABLED_OnlyLoopback");
}
TEST(HostAddr, OneInterfaceWithIPv4AndLinkLocal) {
  expectPassesInFreshNetns("DISABLED_OneInterfaceWithIPv4AndLinkLocal");
}
TEST(HostAddr, SystemOrderAndTextForms) {
  expectPassesInFreshNetns("DISABLED_SystemOrderAndTextForms");
}

class HostAddrNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(sh("ip link set lo up"));
  }
};

TEST_F(HostAddrNetns, DISABLED_OnlyLoopback) {
  // lo is up, so 127.0.0.1 and ::1 exist; lo's hardware address is all zero.
  std::vector<std::string> ips{"x"}, macs{"x"};
  EXPECT_FALSE(GetHostIP(ips));
  EXPECT_FALSE(GetHostMac(macs));
  EXPECT_EQ(ips, std::vector<std::string>{});
  EXPECT_EQ(macs, std::vector<std::string>{});
}

TEST_F(HostAddrNetns, DISABLED_OneInterfaceWithIPv4AndLinkLocal) {
  PeerNetns peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(sh("ip link add v0 address 02:00:00:aa:bb:cc type veth peer name v1 netns " +
                 std::to_string(peer.pid())));
  // Left down: addresses count all the same, and no address is made automatically.
  ASSERT_TRUE(sh("ip addr add 10.1.2.3/24 dev v0"));
  ASSERT_TRUE(sh("ip -6 addr add fe80::1234/64 dev v0"));
  std::vector<std::string> ips, macs;
  EXPECT_FALSE(GetHostIP(ips));
  EXPECT_FALSE(GetHostMac(macs));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.2.3", "fe80::1234"}));
  EXPECT_EQ(macs, (std::vector<std::string>{"02:00:00:aa:bb:cc"}));
}

TEST_F(HostAddrNetns, DISABLED_SystemOrderAndTextForms) {
  // Both ends of the pair here; the system lists interfaces by index.
  ASSERT_TRUE(
      sh("ip link add v1 address 02:00:00:00:00:01 type veth peer name v0 address "
         "0a:1b:2c:3d:4e:5f"));
  ASSERT_LT(if_nametoindex("v0"), if_nametoindex("v1"));  // the peer is made first
  ASSERT_TRUE(sh("ip addr add 10.1.2.3/24 dev v0"));
  ASSERT_TRUE(sh("ip addr add 10.9.8.7/16 dev v0"));
  ASSERT_TRUE(sh("ip addr add 192.168.77.1/24 dev v1"));
  ASSERT_TRUE(sh("ip -6 addr add fe80::1234/64 dev v0"));
  ASSERT_TRUE(sh("ip -6 addr add 2001:db8:0:0:1:0:0:1/64 dev v0"));
  ASSERT_TRUE(sh("ip -6 addr add 2001:DB8:0:0:0:0:0:AB/64 dev v1"));
  // The system lists IPv4 addresses first (interface by interface, in the order added),
  // then IPv6 (interface by interface, the newest of an interface first).
  std::vector<std::string> ips, macs;
  EXPECT_FALSE(GetHostIP(ips));
  EXPECT_FALSE(GetHostMac(macs));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.2.3", "10.9.8.7", "192.168.77.1",
                                           "2001:db8::1:0:0:1", "fe80::1234", "2001:db8::ab"}));
  EXPECT_EQ(macs, (std::vector<std::string>{"0a:1b:2c:3d:4e:5f", "02:00:00:00:00:01"}));
}

}  // namespace
}  // namespace mqlib::utils
