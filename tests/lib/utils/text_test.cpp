#include "lib/utils/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mqlib::utils::PrintableForLog;

TEST(PrintableForLog, KeepsTextAndEscapesWhatWouldBreakALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text {\"a\":1}", "plain text {\"a\":1}"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"back\\slash", "back\\\\slash"},
      {"\xe5\xad\xa6\xe6\xa0\xa1 ok", "\xe5\xad\xa6\xe6\xa0\xa1 ok"},  // valid UTF-8 stays
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe5\xad", "\\xe5\\xad"},           // a cut sequence
      {"\xc0\x80", "\\xc0\\x80"},           // an overlong form
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},  // an overlong form of three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\x7f", "\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableForLog(c.in), c.want) << c.in;
}

TEST(PrintableForLog, BoundsTheLength) {
  EXPECT_EQ(PrintableForLog(std::string(10, 'a'), 4), "aaaa...(6 more bytes)");
  EXPECT_EQ(PrintableForLog("abcd", 4), "abcd");
  // A sequence cut by the bound is escaped, never half written.
  EXPECT_EQ(PrintableForLog("a\xe5\xad\xa6", 3), "a\\xe5\\xad...(1 more bytes)");
}

// A caller that asks for the whole text (a relay's path, a forwarded record) still gets a
// piece of the fixed bound: a line of megabytes would reach the journal otherwise.
TEST(PrintableForLog, NoCallerGoesPastTheBound) {
  const std::string big(7 << 20, 'p');
  const std::string out = PrintableForLog(big, big.size());
  EXPECT_EQ(out, std::string(mqlib::utils::kMaxLoggedText, 'p') + "...(" +
                     std::to_string(big.size() - mqlib::utils::kMaxLoggedText) + " more bytes)");
}

}  // namespace
