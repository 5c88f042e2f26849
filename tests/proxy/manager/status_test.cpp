#include "proxy/manager/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "lib/utils/metrics.h"

namespace proxy::manager::status {
namespace {

using nlohmann::json;

constexpr const char* kToken = "tok-SECRET-4711";

// A fake process: the local link's state and the cloud clients as the pages see them.
struct Fake {
  std::atomic<bool> local{true};
  std::vector<CloudView> clouds;
  bool live = true;

  Fake() {
    Sources s;
    s.localConnected = [this] { return local.load(); };
    s.localQueued = [] { return uint64_t{3}; };
    s.localQueueCapacity = 40;
    s.clouds = [this] { return clouds; };
    s.live = [this] { return live; };
    s.version = "1.3.6";
    SetSources(std::move(s));
  }
  ~Fake() {
    SetSources({});
    SetTunnelStateProvider(nullptr);
    SetDispatchStateProvider(nullptr);
  }
};

CloudView Client(int8_t peer, uint8_t state) {
  CloudView v;
  v.peer = peer;
  v.state = state;
  v.mqClientID = 4;
  v.broker = "tcps://user:pw-SECRET@broker.example:1884/mqtt?password=pw-SECRET";
  v.hasToken = true;
  v.tokenExpire = 7200;
  return v;
}

TEST(StatusPages, ReadyOnlyWhenLocalLinkUpAndEveryCloudClientOnline) {
  Fake f;
  struct Case {
    const char* name;
    bool local;
    std::vector<CloudView> clouds;
    int status;
    std::vector<std::string> reasons;
  };
  linkError(1, "broker connection lost");
  const std::vector<Case> cases = {
      {"no cloud client yet", true, {}, 200, {}},
      {"both online", true, {Client(2, 6), Client(1, 6)}, 200, {}},
      {"group lost its broker",
       true,
       {Client(2, 6), Client(1, 0)},
       503,
       {"group: connect_failed: broker connection lost"}},
      {"local link down", false, {Client(2, 6)}, 503, {"local link: disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.local = c.local;
    f.clouds = c.clouds;
    Page p = ReadyPage();
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.contentType, "application/json");
    json body = json::parse(p.body);
    EXPECT_EQ(body["ready"], c.status == 200);
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      ASSERT_GT(body["reasons"].size(), i);
      EXPECT_EQ(body["reasons"][i].get<std::string>().rfind(c.reasons[i], 0), 0u)
          << body["reasons"][i];
    }
    EXPECT_EQ(body["cloud"].size(), c.clouds.size());
    EXPECT_EQ(body["local_link"]["state"], c.local ? "connected" : "disconnected");
  }
}

TEST(StatusPages, ReadyBodySaysSinceWhen) {
  Fake f;
  linkStateChanged(2, 3);
  f.clouds = {Client(2, 3)};
  json body = json::parse(ReadyPage().body);
  const json& cloud = body["cloud"][0];
  EXPECT_EQ(cloud["peer"], "cloud");
  EXPECT_EQ(cloud["state"], "joining");
  EXPECT_EQ(cloud["state_code"], 3);
  EXPECT_GE(cloud["since"]["age_seconds"].get<double>(), 0);
  EXPECT_LT(cloud["since"]["age_seconds"].get<double>(), 60);
  EXPECT_EQ(cloud["since"]["wall"].get<std::string>().size(), 20u);  // 2024-01-02T03:04:05Z
}

TEST(StatusPages, LiveFollowsTheRounds) {
  Fake f;
  EXPECT_EQ(LivePage().status, 200);
  f.live = false;
  EXPECT_EQ(LivePage().status, 503);
}

TEST(StatusPages, StateShowsEverythingButSecrets) {
  Fake f;
  f.clouds = {Client(2, 6)};
  json before = json::parse(StatePage().body);
  EXPECT_TRUE(before["tunnels"].is_null());  // nothing registered
  EXPECT_TRUE(before["dispatch_queues"].is_null());

  SetTunnelStateProvider([] {
    TunnelView t;
    t.peer = 2;
    t.key = "k1";
    t.state = "open";
    t.ageSeconds = 2.5;
    t.bytesIn = 10;
    return std::vector<TunnelView>{t};
  });
  SetDispatchStateProvider([] { return std::vector<QueueView>{{"requests", 1, 64}}; });
  Page p = StatePage();
  EXPECT_EQ(p.body.find("SECRET"), std::string::npos) << p.body;
  EXPECT_EQ(p.body.find(kToken), std::string::npos);
  json s = json::parse(p.body);
  const json& c = s["cloud_clients"][0];
  EXPECT_EQ(c["broker"], "tcps://broker.example:1884/mqtt");
  EXPECT_EQ(c["token_present"], true);
  EXPECT_EQ(c["token_expire"], 7200);
  EXPECT_EQ(c["mq_client_id"], 4);
  EXPECT_EQ(s["tunnels"][0]["key"], "k1");
  EXPECT_EQ(s["tunnels"][0]["bytes_in"], 10);
  EXPECT_EQ(s["dispatch_queues"][0]["capacity"], 64);
  EXPECT_EQ(s["local_link"]["queued"], 3);
  EXPECT_EQ(s["local_link"]["queue_capacity"], 40);
}

TEST(StatusPages, BrokerWithoutCredentials) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"tcps://broker.example:1884", "tcps://broker.example:1884"},
      {"ssl://u:p@h:1", "ssl://h:1"},
      {"wss://u:p@w@h:1/mqtt?x=1#f", "wss://h:1/mqtt"},
      {"h:1?pw=1", "h:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BrokerWithoutCredentials(c.in), c.want) << c.in;
}

TEST(StatusPages, MetricsPageIsPrometheusText) {
  Fake f;
  Page p = MetricsPage();
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.contentType.rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_NE(p.body.find("\norvix_local_link_queue_depth 3\n"), std::string::npos) << p.body;
}

}  // namespace
}  // namespace proxy::manager::status
