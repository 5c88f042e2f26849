// The inbound path's shares: each peer's relays are decoded on the I/O context in turns,
// so that one peer's flood does not set the other's latency, and a full share answers.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "lib/protocol/school/school.h"
#include "lib/utils/io.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/dispatch.h"
#include "tests/proxy/cloud/fakes.h"

namespace cloudtest {
namespace {

using namespace proxy::cloud;
using mqlib::ws_msg::PeerCloud;
using mqlib::ws_msg::PeerGroup;

// The group server floods relays while the I/O context is busy: its share takes what fits
// and answers the rest with code 5 at once; the cloud's one relay, sent after the whole
// flood, is decoded after at most one of the group's, not behind all of them.
TEST_F(CloudTest, AGroupFloodWaitsBehindItselfOnly) {
  std::mutex mu;
  std::vector<mqlib::ws_msg::PeerType> order;  // the relays as their handler ran
  handlers = ProductHandlers();
  handlers.insert_or_assign(
      mqlib::msg::IDHTTPRequest,
      mqMsgEntry(
          [&](std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
            {
              std::lock_guard<std::mutex> lock(mu);
              order.push_back(req->peerType);
            }
            done(makeReply(mqlib::msg::ReturnSuccess, mqlib::msg::IDHTTPResponse,
                           mqlib::school::HTTPResponse{}));
          },
          runOn::now));
  Start();
  auto cloud = BringCloudOnline();
  ASSERT_TRUE(cloud.c);
  auto group = ConnectGroup();
  ASSERT_TRUE(group.c);

  // The I/O context is held until the flood has arrived.
  std::promise<void> release;
  std::promise<void> held;
  boost::asio::post(mqlib::utils::IO(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  const size_t flood = kRelayDecodeQueue + 40;
  for (size_t i = 0; i < flood; ++i) {
    group.mq->Deliver("s", mqlib::msg::IDHTTPRequest, R"({"path":"/g"})",
                      mq::PeerInfo{"s/r/group/", static_cast<uint16_t>(i)});
  }
  cloud.mq->Deliver("s", mqlib::msg::IDHTTPRequest, R"({"path":"/c"})",
                    mq::PeerInfo{"s/r/cloud/", 1});
  // Past the group's share: refused at once, while the context is still held.
  ASSERT_TRUE(rec.WaitFor([&] { return group.mq->responses.size() == 40; }));
  for (const auto& r : group.mq->responses) {
    EXPECT_EQ(r.code, mqlib::msg::ReturnHTTPReqFailed);
    EXPECT_EQ(r.id, mqlib::msg::IDHTTPResponse);
  }
  EXPECT_TRUE(cloud.mq->responses.empty());
  EXPECT_EQ(logs.Count("relays waiting of peer:1 reached the bound of 256 (33554432 bytes), "
                       "refuse msg:4",
                       log::Level::Warning),
            40u);

  release.set_value();
  ASSERT_TRUE(rec.WaitFor(
      [&] { return group.mq->responses.size() == flood && cloud.mq->responses.size() == 1; }));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(order.size(), kRelayDecodeQueue + 1);
  size_t cloudAt = 0;
  while (cloudAt < order.size() && order[cloudAt] != PeerCloud) ++cloudAt;
  EXPECT_LE(cloudAt, 1u) << "the cloud's relay ran after " << cloudAt << " of the group's";
  EXPECT_EQ(std::count(order.begin(), order.end(), PeerGroup),
            static_cast<long>(kRelayDecodeQueue));
}

}  // namespace
}  // namespace cloudtest
