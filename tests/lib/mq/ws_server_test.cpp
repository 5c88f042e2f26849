#include "lib/mq/ws_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mqlib;

// Records the response sends; the asynchronous one reports `result`.
class RecordingClient : public mq::Client {
 public:
  struct Sent {
    std::optional<mq::PeerInfo> peer;
    uint8_t code;
    uint32_t id;
    std::string body;
  };
  utils::Error SendSyncRequestMessage(const std::string&, uint8_t, std::string_view, utils::U32,
                                      mq::ResMsg&) override {
    return {};
  }
  utils::Error SendRequestMessage(const std::string&, uint8_t, std::string_view) override {
    return {};
  }
  utils::Error SendResponseMessage(const std::optional<mq::PeerInfo>& peer, uint8_t code,
                                   uint32_t id, std::string_view body) override {
    sent.push_back({peer, code, id, std::string(body)});
    return result;
  }
  utils::Error SendRetainMessage(const std::string&, std::string_view) override { return {}; }
  utils::Error Disconnect() override { return {}; }
  uint32_t GetClientID() const override { return 1; }
  int64_t GetLoadBalanceClientID() const override { return 0; }
  const mq::Config& GetConfig() const override { return cfg; }

  std::vector<Sent> sent;
  utils::Error result;
  mq::Config cfg;
};

TEST(WSServer, WritesUnderTheConversationOfTheConnectRequest) {
  auto c = std::make_shared<RecordingClient>();
  auto w = mq::NewWSServer(c, mq::PeerInfo{"s/r/cloud/", 513});
  EXPECT_EQ(w->peerTopic, "s/r/cloud/");
  EXPECT_EQ(w->payloadM.seqID, 513);
  EXPECT_FALSE(w->payloadM.isReq);

  std::vector<std::string> outcomes;
  auto record = [&](const utils::Error& e) { outcomes.push_back(e ? e.Text() : "ok"); };
  EXPECT_FALSE(w->Write(0, 11, std::string("a\0b", 3), record));
  c->result = utils::Error("publish failed");
  EXPECT_FALSE(w->Write(3, 9, "", record));  // the send's own failure goes to the callback
  ASSERT_EQ(c->sent.size(), 2u);
  EXPECT_EQ(c->sent[0].peer->responseTopic, "s/r/cloud/");
  EXPECT_EQ(c->sent[0].peer->seqID, 513);
  EXPECT_EQ(c->sent[0].code, 0);
  EXPECT_EQ(c->sent[0].id, 11u);
  EXPECT_EQ(c->sent[0].body, std::string("a\0b", 3));
  EXPECT_EQ(c->sent[1].code, 3);
  EXPECT_EQ(c->sent[1].id, 9u);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "publish failed"}));
}

TEST(WSServer, FailsBeforeSendingWithoutClientOrTopic) {
  auto c = std::make_shared<RecordingClient>();
  auto noTopic = mq::NewWSServer(c, mq::PeerInfo{"", 1});
  EXPECT_EQ(noTopic->Write(0, 11, "x").Text(), "no peer info");
  auto w = mq::NewWSServer(c, mq::PeerInfo{"s/r/cloud/", 1});
  c.reset();  // its owner let go of the client
  EXPECT_EQ(w->Write(0, 11, "x").Text(), "peer is nil");
}

}  // namespace
