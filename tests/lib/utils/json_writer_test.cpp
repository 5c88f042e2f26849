/*
 * Pins down the exact JSON text the writer produces, then checks Base64 and the reading helpers.
 * Texts are compared byte for byte, so key order, escapes and number forms are all part of what is
 * tested. The Append functions add to the string they are given, so each case starts with an empty
 * one.
 */
#include "lib/utils/json_writer.h"

#include <gtest/gtest.h>

#include "lib/utils/base64.h"
#include "lib/utils/json_read.h"

namespace mqlib::utils {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWriter, StringEscapes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, ObjectsKeepKeyOrderAndWriteEveryKind) {
  JsonWriter w;
  w.BeginObject()
      .Field("id", 1)
      .Field("z", "x")
      .Key("data")
      .Bytes("hi")
      .Key("none")
      .StringList({}, false)
      .Key("empty")
      .StringList({})
      .Key("list")
      .StringList({"a", "b"})
      .Key("obj")
      .BeginObject()
      .Key("n")
      .Uint(18446744073709551615ull)
      .EndObject()
      .Key("t")
      .Bool(true)
      .EndObject();
  // The false flag turns an empty list into null, which readers can tell from []. The number is
  // the largest 64-bit unsigned value and would not fit a signed one.
  EXPECT_EQ(w.Str(), R"({"id":1,"z":"x","data":"aGk=","none":null,"empty":[],"list":["a","b"],)"
                     R"("obj":{"n":18446744073709551615},"t":true})");
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  // Exponents start at 1e21 and below 1e-6. The last case keeps the 17 digits needed to read the
  // same double back and fills up with zeros.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789012, "123456789012"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendJsonDouble(out, v);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, GenericValueSortsKeysAndWritesNumbersAsFloats) {
  auto v = nlohmann::json::parse(R"({"b":[1,2.50,true,null],"a":{"y":"<","x":1e3},"B":-0.0})");
  // Keys sort by byte, so "B" comes before "a".
  EXPECT_EQ(EncodeGenericJson(v), R"({"B":-0,"a":{"x":1000,"y":"\u003c"},"b":[1,2.5,true,null]})");
}

TEST(Base64, RoundTripAndRejectsMalformed) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Decode("Zm9vYg=="), "foob");
  // Line breaks inside the text are skipped, but a space is refused, as the last bad case shows.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmE="), "fooba");
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zg=a", "====", "Zm 9v"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(JsonRead, MatchesKeysWithoutCaseAndChecksTypes) {
  nlohmann::json obj;
  // The reading helpers return an error, so EXPECT_FALSE means success.
  ASSERT_FALSE(jsonread::Parse(R"({"Token":"a","token":"b","PEER":3,"n":1.5,"big":300})", obj));
  std::string s;
  EXPECT_FALSE(jsonread::ReadString(obj, "token", s));
  EXPECT_EQ(s, "b");  // the exact match wins
  int8_t peer = 0;
  EXPECT_FALSE(jsonread::ReadInt(obj, "peer", peer));
  EXPECT_EQ(peer, 3);
  int n = 7;
  EXPECT_TRUE(jsonread::ReadInt(obj, "n", n));
  // A failed read leaves the target untouched: 1.5 is no integer, so n keeps 7.
  EXPECT_EQ(n, 7);
  int8_t big = 0;
  EXPECT_TRUE(jsonread::ReadInt(obj, "big", big));
  uint32_t u = 0;
  ASSERT_FALSE(jsonread::Parse(R"({"u":-1})", obj));
  EXPECT_TRUE(jsonread::ReadInt(obj, "u", u));
  ASSERT_FALSE(jsonread::Parse(R"({"s":null,"d":null})", obj));
  s = "keep";
  // For a string, null counts as absent and the old value stays; for bytes, null empties the
  // target.
  EXPECT_FALSE(jsonread::ReadString(obj, "s", s));
  EXPECT_EQ(s, "keep");
  std::string d = "x";
  EXPECT_FALSE(jsonread::ReadBytes(obj, "d", d));
  EXPECT_EQ(d, "");
  EXPECT_TRUE(jsonread::Parse("{bad", obj));
}

}  // namespace
}  // namespace mqlib::utils
