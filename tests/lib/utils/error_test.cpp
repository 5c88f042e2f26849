#include "lib/utils/error.h"

#include <gtest/gtest.h>

#include <string>

namespace mqlib::utils {
namespace {

// The one quoter of error texts: what a pid file or an HTTP request held comes out as one
// line that cannot close the quotes early, with valid UTF-8 kept and any other byte escaped.
TEST(QuoteForError, EscapesWhatWouldBreakTheQuoteOrTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"GE T", R"("GE T")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\r\ny", R"("x\x0d\x0ay")"},
      {std::string("1\0\t\x7f", 4), R"("1\x00\x09\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xc3", R"("\xff\xc3")"},  // not UTF-8; a sequence cut at the end
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteForError(in), want) << in;
}

}  // namespace
}  // namespace mqlib::utils
