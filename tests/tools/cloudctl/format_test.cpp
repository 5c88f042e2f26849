/*
 * Checks the names given to result codes and message numbers, and how printable text is told from
 * bytes that need hex.
 */
#include "tools/cloudctl/format.h"

#include <gtest/gtest.h>

namespace cloudctl {
namespace {

TEST(CloudctlFormat, ResultCodesWithNames) {
  EXPECT_EQ(ResultLine(0), "result 0 ReturnSuccess: done");
  EXPECT_EQ(ResultLine(5),
            "result 5 ReturnHTTPReqFailed: the school's server did not answer the HTTP call");
  EXPECT_EQ(CodeName(13), "ReturnMACValidateFailed");
  // An unlisted code loses its number, while an unlisted message keeps it, as 77 does below.
  EXPECT_EQ(CodeName(14), "unknown");
  EXPECT_EQ(MessageName(1), "IDNodeStatus");
  EXPECT_EQ(MessageName(120), "IDDeleteSchool");
  EXPECT_EQ(MessageName(77), "message 77");
}

TEST(CloudctlFormat, TextOrHex) {
  EXPECT_TRUE(PrintableText("line one\nline two\ttabbed \xc3\xa9"));
  EXPECT_TRUE(PrintableText(""));
  // The length 3 keeps the embedded NUL, which alone makes this text unprintable.
  EXPECT_FALSE(PrintableText(std::string("a\0b", 3)));
  EXPECT_FALSE(PrintableText("\x1b[2m"));
  EXPECT_FALSE(PrintableText("\xff\xfe"));
  EXPECT_FALSE(PrintableText("\xc0\xaf"));  // overlong
  EXPECT_EQ(Hex(std::string("\x00\x7f\xab", 3)), "007fab");
}

}  // namespace
}  // namespace cloudctl
