#include "lib/mq/topic/topic.h"

#include <gtest/gtest.h>

#include "testutil/log_capture.h"

namespace mqlib::topic {
namespace {

using log::Level;

TEST(Topic, OutputTopic) {
  struct Case {
    const char* type;
    const char* id;
    int64_t msg;
    const char* want;
  };
  const Case cases[] = {
      {"s", "#", 5, "s/o/#"},       {"s", "#", 0, "s/o/#"},
      {"s", "u1", 0, "s/o/u1/#"},   {"s", "u1", 100, "s/o/u1/100"},
      {"s", "u1", 1, "s/o/u1/1"},   {"a", "u1", 2, "a/o/u1/2"},
      {"s", "u1", -3, "s/o/u1/-3"}, {"s", "u1", 4294967295, "s/o/u1/4294967295"},
      {"s", "", 7, "s/o//7"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOutputTopic(c.type, c.id, c.msg), c.want) << c.want;
}

TEST(Topic, InputTopicGoesByValidity) {
  struct Case {
    const char* type;
    const char* id;
    utils::Int msg;
    const char* want;
  };
  const Case cases[] = {
      {"s", "u1", utils::SomeInt(0), "s/i/u1/0"},
      {"s", "u1", utils::SomeInt(4), "s/i/u1/4"},
      {"s", "u1", utils::Int{7, false}, "s/i/u1/#"},
      {"s", "u1", utils::Int{}, "s/i/u1/#"},
      {"s", "#", utils::SomeInt(4), "s/i/#"},
      {"s", "all", utils::SomeInt(101), "s/i/all/101"},
      {"a", "u1", utils::SomeInt(-1), "a/i/u1/-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInputTopic(c.type, c.id, c.msg), c.want) << c.want;
}

TEST(Topic, ResponseTopicBaseEndsWithSlash) {
  EXPECT_EQ(GetResponseTopicBase("s", "U"), "s/r/U/");
  EXPECT_EQ(GetResponseTopicBase("a", "6f1c"), "a/r/6f1c/");
  EXPECT_EQ(GetResponseTopicBase("s", ""), "s/r//");
}

TEST(Topic, ParsesValidTopics) {
  struct Case {
    const char* topic;
    const char* client;
    const char* dir;
    const char* id;
    uint32_t msg;
  };
  const Case cases[] = {
      {"s/i/abc/4/extra", "s", "i", "abc", 4},
      {"s/i/abc/4", "s", "i", "abc", 4},
      {"s/r/u1/101", "s", "r", "u1", 101},
      {"a/o/all/0", "a", "o", "all", 0},
      {"s/i/u/+5", "s", "i", "u", 5},
      {"s/i/u/007", "s", "i", "u", 7},
      {"s/i/u/4294967295", "s", "i", "u", 4294967295u},
      {"s/i/u/-0", "s", "i", "u", 0},
      {"///7", "", "", "", 7},
      {"s/i/u/12/", "s", "i", "u", 12},
      {"s/i/u/12//x/#", "s", "i", "u", 12},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    auto v = GetTopicValue(c.topic);
    ASSERT_TRUE(v.has_value()) << c.topic;
    EXPECT_EQ(v->Client, c.client) << c.topic;
    EXPECT_EQ(v->Direction_, c.dir) << c.topic;
    EXPECT_EQ(v->ClientID, c.id) << c.topic;
    EXPECT_EQ(v->MsgID, c.msg) << c.topic;
    EXPECT_TRUE(logs.Lines().empty()) << c.topic;
  }
}

TEST(Topic, RejectsMalformedTopics) {
  struct Case {
    std::string topic;
    const char* warning;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"s/i/abc", nullptr},
      {"", nullptr},
      {"s", nullptr},
      {"//", nullptr},
      {"s/i/abc/x", "invalid msg id :x"},
      {"s/i/abc/", "invalid msg id :"},
      {"///", "invalid msg id :"},
      {"s/i/u/#", "invalid msg id :#"},
      {"s/i/u/ 4", "invalid msg id : 4"},
      {"s/i/u/4 ", "invalid msg id :4 "},
      {"s/i/u/0x10", "invalid msg id :0x10"},
      {"s/i/u/1_0", "invalid msg id :1_0"},
      {"s/i/u/1.0", "invalid msg id :1.0"},
      {"s/i/u/+", "invalid msg id :+"},
      {"s/i/u/-", "invalid msg id :-"},
      {"s/i/u/+-1", "invalid msg id :+-1"},
      {"s/i/u/--1", "invalid msg id :--1"},
      // Past 32 bits, or negative: no message ID (not taken modulo 2^32, which made
      // 4294967300 the HTTP request 4).
      {"s/i/u/4294967300", "invalid msg id :4294967300"},
      {"s/i/u/4294967296", "invalid msg id :4294967296"},
      {"s/i/u/9223372036854775807", "invalid msg id :9223372036854775807"},
      {"s/i/u/-1", "invalid msg id :-1"},
      {"s/i/u/-9223372036854775808", "invalid msg id :-9223372036854775808"},
      {"s/i/u/9223372036854775808", "invalid msg id :9223372036854775808"},
      {"s/i/u/-9223372036854775809", "invalid msg id :-9223372036854775809"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    EXPECT_FALSE(GetTopicValue(c.topic).has_value()) << c.topic;
    auto lines = logs.Lines();
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u) << c.topic;
      EXPECT_EQ(lines[0].first, Level::Warning);
      EXPECT_EQ(lines[0].second, c.warning);
    } else {
      EXPECT_TRUE(lines.empty()) << c.topic;
    }
  }
}

// What MQTT allows as the topic of a PUBLISH: a broker ends the connection of a client that
// sends anything else.
TEST(Topic, TopicNamesFollowMQTTsRules) {
  const std::pair<std::string, const char*> cases[] = {
      {"s/r/u1/101", nullptr},
      {"s/r/\xc3\xa9t\xc3\xa9/", nullptr},
      {std::string(kMaxTopicLen, 'a'), nullptr},
      {"", "is empty"},
      {std::string(kMaxTopicLen + 1, 'a'), "is longer than 65535 bytes"},
      {"hsink/#", "holds a wildcard (+ or #)"},
      {"hsink/+/x/", "holds a wildcard (+ or #)"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"a\xff", "is not valid UTF-8"},
      {"a\xc3", "is not valid UTF-8"},
      {"\xed\xa0\x80", "is not valid UTF-8"},  // a surrogate
  };
  for (const auto& [name, want] : cases) {
    auto got = TopicNameProblem(name);
    if (!want) {
      EXPECT_FALSE(got) << name.substr(0, 40);
    } else {
      ASSERT_TRUE(got) << name.substr(0, 40);
      EXPECT_EQ(*got, want) << name.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace mqlib::topic
