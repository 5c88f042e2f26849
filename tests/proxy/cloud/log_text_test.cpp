// Texts from the network in the cloud link's own log lines: a tunnel key (it is the peer's
// response topic) with a line break or an escape sequence stays on its line.

#include <gtest/gtest.h>

#include "tests/proxy/cloud/fakes.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;

TEST_F(CloudTest, TunnelKeyInTheTeardownLineIsEscaped) {
  Start();
  auto linked = BringCloudOnline();
  ASSERT_TRUE(linked.c);
  const std::string key = "s/r/x\r\n2000-01-01 00:00:00 error forged\x1b[2K/41";
  auto t = std::make_shared<FakeTunnel>(key);
  linked.c->saveMQWSClient(t->key(), t);

  linked.mq->Fire(mq::Disconnect);
  ASSERT_TRUE(rec.WaitUntil([&] { return t->stops.load() == 1; }));
  EXPECT_EQ(logs.Count("stop ws client:s/r/x\\x0d\\x0a2000-01-01 00:00:00 error "
                       "forged\\x1b[2K/41 of cloud by mqtt client is disconnect"),
            1u);
  for (const auto& l : logs.Messages()) {
    if (l.find("forged") == std::string::npos) continue;
    EXPECT_EQ(l.find_first_of("\r\n\x1b"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace cloudtest
