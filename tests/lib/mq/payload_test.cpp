/*
 * Checks the head that stands in front of a message body, in both directions. pack turns the
 * fields into lower-case hex text followed by the body, and unPack reads either that text or a
 * head of raw bytes back into the fields. Tables of cases drive both, and the last test joins them
 * in a round trip. After a successful unPack the payload's data is a view into the input, so the
 * input has to outlive it; after a failed one the fields stay as they were.
 */
#include "lib/mq/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/log_capture.h"

namespace mqlib::mq {
namespace {

using namespace std::string_literals;
using log::Level;

// The code is part of the wire text only when isReq is false; a request may carry one here to show
// that pack drops it.
struct PackCase {
  const char* name;
  bool isReq;
  uint16_t seq;
  uint8_t code;
  std::string body;
  std::string want;
};

// The first head byte is the version shifted left by two, plus 2 for a request: version 1 gives 06
// for a request and 04 for a response. The sequence number follows with its high byte first, then
// the code in a response. 258 is 0x0102, so a response with code 9 becomes 04 0102 09.
TEST(Payload, PackWritesLowerCaseHexHeadThenBody) {
  const PackCase cases[] = {
      {"request 258", true, 258, 0, "{}", "060102{}"},
      {"request ignores code", true, 258, 9, "", "060102"},
      {"request 0", true, 0, 0, "", "060000"},
      {"response 258 code 9", false, 258, 9, "", "04010209"},
      {"response all ones", false, 65535, 255, "x", "04ffffffx"},
      {"response 43981 code 171", false, 0xabcd, 0xab, "", "04abcdab"},
      {"binary body", true, 1, 0, "\x00\xff\x06"s, "060001\x00\xff\x06"s},
  };
  for (const auto& c : cases) {
    payload p;
    p.isReq = c.isReq;
    p.seqID = c.seq;
    p.retCode = c.code;
    EXPECT_EQ(p.pack(c.body), c.want) << c.name;
  }
}

// An unsolicited message is a request head with sequence number 65535, hence "06ffff", and the
// body follows unchanged.
TEST(Payload, UnsolicitedAndResponseBuilders) {
  EXPECT_EQ(addPayloadHead(""), "06ffff");
  EXPECT_EQ(addPayloadHead("{\"state\":1}"), "06ffff{\"state\":1}");

  // The code comes first and the sequence number second. Both are integers, so swapped arguments
  // would still compile; different values for the two catch that.
  payload r = newResponsePayload(9, 258);
  EXPECT_EQ(r.version, 1);
  EXPECT_FALSE(r.isReq);
  EXPECT_EQ(r.seqID, 258);
  EXPECT_EQ(r.retCode, 9);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.pack(""), "04010209");
  EXPECT_EQ(newResponsePayload(0, 7).pack("ok"), "04000700ok");
}

// A raw head takes 3 bytes for a request and 4 for a response; the hex form takes twice that, 6 or
// 8. bodyAt is therefore also the length of the head.
struct UnPackOk {
  const char* name;
  std::string in;
  bool isReq;
  uint16_t seq;
  uint8_t code;
  size_t bodyAt;  // where the body starts in `in`
};

// In "\x06\x01\x02x" the first byte 0x06 gives version 6 >> 2 = 1, its bit 1 marks a request, and
// the number is 1 * 256 + 2 = 258, so the body starts at 3. In hex the same head is "060102" and
// the body starts at 6.
TEST(Payload, UnPackReadsRawAndHexHeads) {
  const UnPackOk cases[] = {
      {"raw request", "\x06\x01\x02x"s, true, 258, 0, 3},
      {"hex request", "060102x", true, 258, 0, 6},
      {"hex response upper case", "04ABCD09", false, 43981, 9, 8},
      {"hex response with body", "04abcd09{\"a\":1}", false, 43981, 9, 8},
      {"raw response", "\x04\x01\x02\x09rest"s, false, 258, 9, 4},
      {"raw response, bit 0 ignored", "\x05\x00\x01\x02"s, false, 1, 2, 4},
      {"raw request, bit 0 ignored", "\x07\x00\x01"s, true, 1, 0, 3},
      {"hex request, bit 0 ignored", "07000a", true, 10, 0, 6},
      {"hex response, bit 0 ignored", "05000a0b", false, 10, 11, 8},
      {"unsolicited", "06ffff", true, 65535, 0, 6},
      {"raw request with binary body", "\x06\x00\x01\x00\xff"s, true, 1, 0, 3},
      {"hex request, mixed case", "06aBcD", true, 0xabcd, 0, 6},
      {"raw response with zero head bytes", "\x04\x00\x00\x00"s, false, 0, 0, 4},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the log lines of one case out of the next one's check.
    testutil::LogCapture logs;
    payload p;
    ASSERT_FALSE(p.unPack(c.in)) << c.name;
    EXPECT_EQ(p.version, 1) << c.name;
    EXPECT_EQ(p.isReq, c.isReq) << c.name;
    EXPECT_EQ(p.seqID, c.seq) << c.name;
    // A request head has no code byte, so there is nothing in the input to compare retCode with.
    if (!c.isReq) {
      EXPECT_EQ(p.retCode, c.code) << c.name;
    }
    EXPECT_EQ(p.data, std::string_view(c.in).substr(c.bodyAt)) << c.name;
    // The body is not copied: it points into the message.
    EXPECT_EQ(p.data.data(), c.in.data() + c.bodyAt) << c.name;
    EXPECT_TRUE(logs.Lines().empty()) << c.name;
  }
}

// A wrong length or version is only returned as an error; a character that is not hex is also
// logged, and `warning` is the full text of that one line.
struct UnPackErr {
  const char* name;
  std::string in;
  const char* err;
  const char* warning;  // nullptr: nothing is logged
};

// The cases also fix the order of the checks. "0a" is too short as well, but its version is
// reported first: 0x0a >> 2 = 2. "0401020" lacks one character and fails on length, while
// "0401020g" has all 8 and fails on its last digit.
TEST(Payload, UnPackRejectsMalformedHeads) {
  const UnPackErr cases[] = {
      {"empty", "", "payload len is invalid, len=0", nullptr},
      {"one hex char", "0", "payload len is invalid, len=1", nullptr},
      {"one non-hex byte", "z", "payload len is invalid, len=1", nullptr},
      {"response needs 8 chars", "0401", "payload len is invalid", nullptr},
      {"response with 7 chars", "0401020", "payload len is invalid", nullptr},
      {"request needs 6 chars", "06", "payload len is invalid", nullptr},
      {"request with 5 chars", "06010", "payload len is invalid", nullptr},
      {"raw request too short", "\x06\x01"s, "payload len is invalid", nullptr},
      {"raw response too short", "\x04\x01\x02"s, "payload len is invalid", nullptr},
      {"raw response of one byte", "\x04"s, "payload len is invalid", nullptr},
      {"raw request of one byte", "\x07"s, "payload len is invalid", nullptr},
      {"version 2", "0a0102", "can not process version 2", nullptr},
      {"version 2 before length", "0a", "can not process version 2", nullptr},
      {"version 0", "000102", "can not process version 0", nullptr},
      {"version 63", "fc0102", "can not process version 63", nullptr},
      {"bad first char", "zz0102", "payload is invalid",
       "invalid msg:zz0102 err:encoding/hex: invalid byte: U+007A 'z'"},
      {"bad second char", "0z0102", "payload is invalid",
       "invalid msg:0z0102 err:encoding/hex: invalid byte: U+007A 'z'"},
      {"bad sequence number", "06zz02", "payload is invalid",
       "invalid msg:06zz02 err:encoding/hex: invalid byte: U+007A 'z'"},
      {"bad code", "0401020g", "payload is invalid",
       "invalid msg:0401020g err:encoding/hex: invalid byte: U+0067 'g'"},
      {"first bad char reported", "060x0y", "payload is invalid",
       "invalid msg:060x0y err:encoding/hex: invalid byte: U+0078 'x'"},
      {"raw head of version 2 is read as hex", "\x0a\x01\x02"s, "payload is invalid",
       "invalid msg:\\x0a\\x01\\x02 err:encoding/hex: invalid byte: U+000A"},  // one line
      {"space is shown", "0 0102", "payload is invalid",
       "invalid msg:0 0102 err:encoding/hex: invalid byte: U+0020 ' '"},
      {"high byte escaped",
       "\xe9"
       "00102"s,
       "payload is invalid",
       "invalid msg:\\xe900102 err:encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"control byte escaped",
       "\x85"
       "00102"s,
       "payload is invalid", "invalid msg:\\x8500102 err:encoding/hex: invalid byte: U+0085"},
      {"no-break space escaped",
       "\xa0"
       "00102"s,
       "payload is invalid", "invalid msg:\\xa000102 err:encoding/hex: invalid byte: U+00A0"},
      {"token masked in the warning", "0x{\"token\":\"abcdefghijklmnop\"}", "payload is invalid",
       "invalid msg:0x{\"token\":\"***\"} err:encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    payload p;
    // These values are set beforehand so that a head decoded halfway would show: "0401" is a
    // response, and writing isReq before the length check would turn it to false.
    p.isReq = true;
    p.seqID = 77;
    p.retCode = 5;
    std::string_view before = "keep";
    p.data = before;
    utils::Error err = p.unPack(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.err) << c.name;
    // No partial result.
    EXPECT_TRUE(p.isReq) << c.name;
    EXPECT_EQ(p.seqID, 77) << c.name;
    EXPECT_EQ(p.retCode, 5) << c.name;
    EXPECT_EQ(p.data.data(), before.data()) << c.name;
    auto lines = logs.Lines();
    if (c.warning) {
      // This has to be an ASSERT: with no line captured, reading lines[0] below would be out of
      // bounds.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].first, Level::Warning) << c.name;
      EXPECT_EQ(lines[0].second, c.warning) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(Payload, PackThenUnPackRoundTrips) {
  for (bool req : {true, false}) {
    // 255 and 256 are 00ff and 0100 in hex, so a swap of the two bytes on only one side would show
    // here.
    for (uint32_t seq : {0u, 1u, 255u, 256u, 65534u, 65535u}) {
      payload p;
      p.isReq = req;
      p.seqID = static_cast<uint16_t>(seq);
      // A request head cannot carry a code, so a value other than 0 would be lost on the way and
      // the comparison of retCode would fail.
      p.retCode = req ? 0 : 13;
      // The wire text needs a variable of its own: q.data points into it, and a temporary would be
      // gone before the checks.
      std::string wire = p.pack("body");
      payload q;
      ASSERT_FALSE(q.unPack(wire));
      EXPECT_EQ(q.isReq, req);
      EXPECT_EQ(q.seqID, seq);
      EXPECT_EQ(q.retCode, p.retCode);
      EXPECT_EQ(q.data, "body");
    }
  }
}

}  // namespace
}  // namespace mqlib::mq
