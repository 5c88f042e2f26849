// Masking of secrets: a fixed mask whatever the secret's length, secret members of JSON
// also inside escaped JSON, headers and password-like members, URLs, and parser errors that
// quote their input.

#include "lib/utils/mask.h"

#include <gtest/gtest.h>

#include "lib/utils/json_read.h"

namespace mqlib::utils {
namespace {

TEST(Mask, SecretIsReplacedByAFixedMask) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("short"), "***");
  // Nothing of a long one is kept.
  EXPECT_EQ(MaskSecret("abcdefghijklmnop"), "***");
}

TEST(Mask, SecretMembersOfJson) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"token", R"({"id":9,"token":"abcdefghijklmnop","state":2})",
       R"({"id":9,"token":"***","state":2})"},
      {"any case, blanks, an escaped quote inside", R"({"Token" : "ab\"cdefghijklmn"})",
       R"({"Token" : "***"})"},
      {"empty stays empty", R"({"token":""})", R"({"token":""})"},
      {"not a string", R"({"token":12,"x":"token"})", R"({"token":12,"x":"token"})"},
      {"escaped JSON inside a string", R"({"data":"{\"token\":\"abcdefghijklmnop\",\"n\":1}"})",
       R"({"data":"{\"token\":\"***\",\"n\":1}"})"},
      {"escaped JSON with an escaped quote in the secret", R"({"data":"{\"token\":\"ab\\\"cd\"}"})",
       R"({"data":"{\"token\":\"***\"}"})"},
      {"twice escaped", R"({"a":"{\"b\":\"{\\\"password\\\":\\\"pw-123456\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"password\\\":\\\"***\\\"}\"}"})"},
      {"relay headers",
       R"({"headers":{"Authorization":"Bearer abc","cookie":"sid=1","Set-Cookie":"s=2",)"
       R"("Proxy-Authorization":"Basic eA==","Accept":"text/html"}})",
       R"({"headers":{"Authorization":"***","cookie":"***","Set-Cookie":"***",)"
       R"("Proxy-Authorization":"***","Accept":"text/html"}})"},
      {"password-like members",
       R"({"data":{"password":"p1","passwd":"p2","secret":"p3","access_token":"p4",)"
       R"("client_secret":"p5","newPassword":"p6","user":"bob"}})",
       R"({"data":{"password":"***","passwd":"***","secret":"***","access_token":"***",)"
       R"("client_secret":"***","newPassword":"***","user":"bob"}})"},
      {"cut short", R"({"token":"abcdef)", R"({"token":"***)"},
      {"not JSON", "token: abc", "token: abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskJsonTokens(c.in), c.want) << c.name;
  }
}

TEST(Mask, SecretQueryParameters) {
  EXPECT_EQ(MaskUrlQuery("http://h/p?a=1&token=abcdefghijklmnop&b=2"),
            "http://h/p?a=1&token=***&b=2");
  EXPECT_EQ(MaskUrlQuery("http://h/p?access_token=t&password=x&page=2"),
            "http://h/p?access_token=***&password=***&page=2");
  EXPECT_EQ(MaskUrlQuery("http://h/p"), "http://h/p");
}

// The JSON reader's errors quote what the parser read last: a secret that breaks the parse
// (a control character inside it, or the text cut in its middle) must not be in the error.
TEST(Mask, ParserErrorsDoNotQuoteASecret) {
  const std::string secret = "htk-0123456789abcdef";
  for (const std::string& text :
       {R"({"token":")" + secret + "\n\"}", R"({"token":")" + secret, R"({"x":")" + secret,
        "{\"data\":\"{\\\"token\\\":\\\"" + secret + "\x01"}) {
    jsonread::Json j;
    Error err = jsonread::Parse(text, j);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text().find("htk-"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("last read: '\"***'"), std::string::npos) << err.Text();
  }
  // Anything else read last is shown, cut to a bound.
  jsonread::Json j;
  Error err = jsonread::Parse("[" + std::string(1000, '1') + "x]", j);
  ASSERT_TRUE(err);
  EXPECT_LT(err.Text().size(), 400u) << err.Text();
  EXPECT_NE(err.Text().find("parsing '1111"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace mqlib::utils
