// The group server address: only an IP literal points the group server client at a
// broker; anything else is refused and the client keeps its address.

#include "proxy/cloud/group_addr.h"

#include <gtest/gtest.h>

#include "tests/proxy/cloud/fakes.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::PeerGroup;

// Addresses that would reach another host or port through "tcps://" + address + ":1884".
const char* const kRefused[] = {
    "h:8883/x",     "10.1.1.9:8883", "10.1.1.9:8883/x", "broker.example",
    "10.1.1.9/x",   "10.1.1.9#",     "10.1.1.9 ",       "[::1]",
    "fe80::1%eth0", "10.1.1",        "user@10.1.1.9",   "10.1.1.9\n2000-01-01 00:00:00 info forged",
};

TEST(GroupServerAddress, OnlyEmptyOrAnIPLiteralIsAccepted) {
  Recorder rec;
  LogCapture logs{log::Level::Debug};
  for (const char* ip : {"", "10.1.1.9", "0.0.0.0", "::1", "2001:db8::7", "::ffff:10.1.1.9"}) {
    EXPECT_TRUE(acceptGroupServerIP(ip)) << ip;
  }
  EXPECT_TRUE(logs.Lines().empty());
  for (const char* ip : kRefused) EXPECT_FALSE(acceptGroupServerIP(ip)) << ip;
  EXPECT_EQ(
      logs.Count("refuse group server address:h:8883/x, not an ip address", log::Level::Warning),
      1u);
  // The reported text stays on its line.
  EXPECT_EQ(logs.Count("refuse group server address:10.1.1.9\\x0a2000-01-01 00:00:00 info "
                       "forged, not an ip address"),
            1u);
}

TEST_F(CloudTest, GroupAddressWithAPortOrPathKeepsTheCurrentGroupServer) {
  Start();
  svc->SchoolInfoChanged("u1", "1");
  ASSERT_TRUE(proto.WaitCall(1));

  // No group server client yet: a refused address creates none.
  svc->UpdateGroupServerInfo("h:8883/x");
  EXPECT_FALSE(svc->getClientByPeer(PeerGroup));
  EXPECT_EQ(logs.CountContaining("can not find peer :1 client"), 0u);

  svc->UpdateGroupServerInfo("10.1.1.1");
  auto gmq = proto.WaitCall(2);
  ASSERT_TRUE(gmq);
  auto group = svc->getClientByPeer(PeerGroup);
  ASSERT_TRUE(group);
  ASSERT_TRUE(WaitOwns(group, gmq));

  // With one: it keeps its address and its connection.
  for (const char* ip : kRefused) svc->UpdateGroupServerInfo(ip);
  EXPECT_EQ(group->getIP(), "10.1.1.1");
  EXPECT_EQ(logs.CountContaining("group ip has changed"), 0u);
  EXPECT_EQ(logs.CountContaining("refuse group server address:"), std::size(kRefused) + 1);
  EXPECT_EQ(proto.CallCount(), 2u);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(gmq->disconnects, 0);
  }

  // An IPv6 literal is an address like any other.
  svc->UpdateGroupServerInfo("2001:db8::7");
  EXPECT_EQ(logs.Count("group ip has changed :2001:db8::7", log::Level::Info), 1u);
  // Applied on the client's strand, together with its reconnection.
  EXPECT_TRUE(rec.WaitUntil([&] { return group->getIP() == "2001:db8::7"; }));
}

}  // namespace
}  // namespace cloudtest
