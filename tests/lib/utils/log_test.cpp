/*
 * Checks level names, the line format, filtering by level and the exit on panic. Level and sink
 * are set through free functions and stay set until changed, so the filtering test puts both back.
 */
#include "lib/utils/log.h"

#include <gtest/gtest.h>

#include <regex>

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

TEST(LogDeathTest, PanicEndsProcessWithNonZeroStatus) {
  EXPECT_EXIT(Panicf("stop {}", "now"), testing::ExitedWithCode(2), "panic stop now");
}

}  // namespace
}  // namespace mqlib::log
