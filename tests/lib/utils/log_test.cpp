#include "lib/utils/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace mqlib::log {
namespace {

TEST(Log, ParsesLevelNamesWithoutCase) {
  const std::pair<const char*, Level> cases[] = {
      {"panic", Level::Panic},  {"FATAL", Level::Fatal},     {"Error", Level::Error},
      {"warn", Level::Warning}, {"WARNING", Level::Warning}, {"info", Level::Info},
      {"DEBUG", Level::Debug},  {"trace", Level::Trace},     {"verbose", Level::Info},
      {"", Level::Info},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
}

TEST(Log, LineHasLocalTimestampLevelAndMessage) {
  // Only the shape of the time is matched, because the local time of second 0 depends on the time
  // zone.
  std::string line = FormatLine(0, Level::Warning, "hello 1");
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d warning hello 1)")))
      << line;
}

TEST(Log, ThresholdFiltersAndSinkCaptures) {
  std::vector<std::string> lines;
  SetSink([&](Level, std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::Warning);
  Infof("dropped {}", 1);
  Warnf("kept {}", 2);
  Errorf("kept {}", 3);
  // Restored before the ASSERT, which may leave the test early; the sink refers to the local
  // vector.
  SetLevel(Level::Info);
  ResetSink();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" warning kept 2"), std::string::npos);
  EXPECT_NE(lines[1].find(" error kept 3"), std::string::npos);
}

// Whatever a message holds, the journal gets one line of bounded length with its time stamp
// and level in front: a program's output of many lines, a raw control byte, bytes that are
// not UTF-8, a message of megabytes.
TEST(Log, EveryMessageIsOneBoundedLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"E: one\nE: two\n", "E: one\\x0aE: two"},  // the last line break is the line's end
      {"run()\n", "run()"},
      {"body \x7f\x01 end", "body \\x7f\\x01 end"},
      {"cut \xe5\xad", "cut \\xe5\\xad"},
      {"\xe5\xad\xa6\xe6\xa0\xa1 kept", "\xe5\xad\xa6\xe6\xa0\xa1 kept"},
      {"already escaped \\x0a stays", "already escaped \\x0a stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageAsWritten(c.in), c.want) << c.in;
    EXPECT_EQ(FormatLine(0, Level::Info, c.in).substr(20), "info " + c.want);
  }
  const std::string big(7 << 20, 'r');
  const std::string line = FormatLine(0, Level::Warning, big);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.substr(20), "warning " + std::string(kMaxMessageBytes, 'r') + "...(" +
                                 std::to_string(big.size() - kMaxMessageBytes) + " more bytes)");
}

long long gNow = 1000;
long long testNow() {
  return gNow;
}

// A warning repeated from one call site: kRepeatsPerMinute lines a minute, then one summary
// of the rest, written with the site's next line after the minute (or by FlushRepeats).
// Other sites and the debug level are not held back.
TEST(Log, RepeatedLinesOfOneSiteAreSummedUpOncePerMinute) {
  std::vector<std::string> lines;
  SetSink([&](Level, std::string_view l) { lines.emplace_back(l.substr(20)); });
  SetRepeatClockForTest(testNow);
  ResetRepeatsForTest();
  LimitRepeats(kRepeatsPerMinute);
  auto flood = [](int i) { Warnf("bad msg:{}", i); };
  for (int i = 0; i < 100; ++i) flood(i);
  Warnf("other site");
  SetLevel(Level::Debug);
  for (int i = 0; i < 30; ++i) Debugf("debug line {}", i);
  SetLevel(Level::Info);
  ASSERT_EQ(lines.size(), kRepeatsPerMinute + 1 + 30);
  EXPECT_EQ(lines[0], "warning bad msg:0");
  EXPECT_EQ(lines[kRepeatsPerMinute - 1], "warning bad msg:19");
  EXPECT_EQ(lines[kRepeatsPerMinute], "warning other site");

  lines.clear();
  gNow += 30;  // within the minute: still held back, no summary yet
  flood(100);
  FlushRepeats();
  EXPECT_TRUE(lines.empty());

  gNow += 31;  // the minute is over: the summary comes with the next line of the site
  flood(101);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning 81 more like this in 61 s: bad msg:{}");
  EXPECT_EQ(lines[1], "warning bad msg:101");

  // ... or with any other line once the minute is over.
  lines.clear();
  for (int i = 0; i < 25; ++i) flood(i);
  gNow += 60;
  Errorf("unrelated");
  ASSERT_EQ(lines.size(), kRepeatsPerMinute - 1 + 2);
  EXPECT_EQ(lines[kRepeatsPerMinute - 1], "warning 6 more like this in 60 s: bad msg:{}");
  EXPECT_EQ(lines.back(), "error unrelated");

  // ... or by FlushRepeats.
  lines.clear();
  for (int i = 0; i < 25; ++i) flood(i);
  gNow += 60;
  FlushRepeats();
  ASSERT_EQ(lines.size(), kRepeatsPerMinute + 1);
  EXPECT_EQ(lines.back(), "warning 5 more like this in 60 s: bad msg:{}");

  LimitRepeats(0);
  SetRepeatClockForTest(nullptr);
  ResetRepeatsForTest();
  ResetSink();
}

TEST(LogDeathTest, PanicEndsProcessWithNonZeroStatus) {
  EXPECT_EXIT(Panicf("stop {}", "now"), testing::ExitedWithCode(2), "panic stop now");
}

}  // namespace
}  // namespace mqlib::log
