#include "lib/protocol/app/app.h"

#include <gtest/gtest.h>

namespace mqlib::app {
namespace {

TEST(App, NodeStatusHasTheSchoolNodeStatusKeys) {
  Status s = NewNodeStatus("a-1");
  s.ClientID = 12;
  s.BrokerIP = "tcp://b:1883";
  s.Info.ClientType = mq::APPClient;
  s.Info.ClientName = "app";
  s.Info.MacAddrPresent = true;
  s.Info.IPAddr = {"10.1.2.3", "::1"};
  s.Info.IPAddrPresent = true;
  s.Info.Protocol = 1;
  s.Info.Version = "2.0";
  std::string out;
  ASSERT_FALSE(s.PackMessage(out));
  EXPECT_EQ(
      out,
      R"({"client_id":12,"state":1,"broker":"tcp://b:1883","type":1,"name":"app","uuid":"a-1",)"
      R"("mac_addr":[],"ip":["10.1.2.3","::1"],"protocol":1,"version":"2.0"})");
  s.State = msg::StatusOffline;
  ASSERT_FALSE(s.PackMessage(out));
  EXPECT_EQ(out.substr(0, 27), R"({"client_id":12,"state":0,")");
}

TEST(App, OutputTopic) {
  EXPECT_EQ(GetOutputTopic("a-1", msg::IDNodeStatus), "a/o/a-1/1");
  EXPECT_EQ(GetOutputTopic("a-1", 0), "a/o/a-1/#");
  EXPECT_EQ(GetOutputTopic("#", 1), "a/o/#");
}

}  // namespace
}  // namespace mqlib::app
