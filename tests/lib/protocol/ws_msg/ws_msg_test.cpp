/*
 * Checks the JSON form of the ws_msg records in both directions. One table fixes the exact bytes
 * PackMessage writes, key order and escapes included, and a second lists texts that UnPackMessage
 * must refuse. Between them, single tests pin the numeric constants and the decoding rules: how
 * keys are matched, what null or a missing key does to a member, depth and number limits, and that
 * a failed read changes nothing. Both calls return an error object that is true on failure, so
 * ASSERT_FALSE on a decode means it succeeded.
 */
#include "lib/protocol/ws_msg/ws_msg.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mqlib::ws_msg {
namespace {

// Shared by the encode table and the round trip. The check is EXPECT and not ASSERT because ASSERT
// returns from a void function only; after a failure whatever is in `out` still goes back, so the
// caller's comparison runs too.
std::string Packed(const Pack& m) {
  std::string out;
  auto err = m.PackMessage(out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

struct EncodeCase {
  std::string name;
  // A function and not a ready string, so the record is built while its own test runs. A packing
  // error inside Packed is then reported under that case and not while the table is being set up.
  std::function<std::string()> encode;
  std::string want;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, ExactBytes) {
  EXPECT_EQ(GetParam().encode(), GetParam().want);
}

// The last argument turns each case's name into the end of the test name, such as
// Records/Encode.ExactBytes/GetToken. Names must therefore be unique in the table and hold
// letters, digits or underscores only, with no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Records, Encode,
    ::testing::Values(
        EncodeCase{"GetServerInfo", [] { return Packed(NewGetServerInfo()); }, R"({"id":4})"},
        EncodeCase{"ConnectInitDataDown",
                   [] {
                     // Only the domain is set, yet the state and token are expected as 0 and "":
                     // members at their default value are written, not left out.
                     auto m = NewConnectInitData();
                     m.CloudDomain = "cloud.orvix.net";
                     return Packed(m);
                   },
                   R"({"id":1,"cloud_domain":"cloud.orvix.net","cloud_state":0,"token":""})"},
        EncodeCase{"ConnectInitDataOnline",
                   [] {
                     auto m = NewConnectInitData();
                     m.CloudDomain = "c.example";
                     m.CloudConnectState = ConnectSuccess;
                     m.CloudToken = "tok-1";
                     return Packed(m);
                   },
                   R"({"id":1,"cloud_domain":"c.example","cloud_state":2,"token":"tok-1"})"},
        EncodeCase{"ServerInfo",
                   [] {
                     // A record declared directly starts with ID 0, so the ID has to be assigned
                     // before packing; the New functions do that themselves.
                     ServerInfo m;
                     m.ID = IDServerInfo;
                     m.UUID = "u-1";
                     m.Version = "2.0";
                     return Packed(m);
                   },
                   R"({"id":5,"uuid":"u-1","version":"2.0"})"},
        EncodeCase{"CloudInfoHtmlEscapes",
                   [] {
                     auto m = NewCloudInfo();
                     m.Token = "a<b>&c";
                     m.State = Reconnect;
                     return Packed(m);
                   },
                   R"({"id":9,"token":"a\u003cb\u003e\u0026c","state":1})"},
        EncodeCase{"CloudInfoEmpty", [] { return Packed(NewCloudInfo()); },
                   R"({"id":9,"token":"","state":0})"},
        EncodeCase{"GetToken",
                   [] {
                     GetToken m;
                     m.ID = IDGetToken;
                     m.Peer = PeerGroup;
                     return Packed(m);
                   },
                   R"({"id":10,"peer":1})"},
        EncodeCase{"ConfigListEmptyBody", [] { return Packed(NewCommonConfigList(IDEnvList)); },
                   R"({"id":12,"data":""})"},
        EncodeCase{"ConfigListBody",
                   [] {
                     // Data is written as base64, not as nested JSON. These 9 bytes make exactly
                     // 12 characters, so no '=' follows; the 2 bytes of the next case need one,
                     // giving "YWI=".
                     auto m = NewCommonConfigList(IDProjectorList);
                     m.Data = R"([{"a":1}])";
                     return Packed(m);
                   },
                   R"({"id":11,"data":"W3siYSI6MX1d"})"},
        EncodeCase{"ConfigListPadding",
                   [] {
                     auto m = NewCommonConfigList(IDSensorVendor);
                     m.Data = "ab";
                     return Packed(m);
                   },
                   R"({"id":13,"data":"YWI="})"},
        EncodeCase{"SupportStateCapitalKey",
                   [] {
                     // This record's key is "State" with a capital, unlike the "state" of
                     // CloudInfo. Making the two alike would change the bytes sent.
                     auto m = NewSupportState();
                     m.State = SupportOnState;
                     return Packed(m);
                   },
                   R"({"id":14,"State":1})"},
        EncodeCase{"GroupServerInfo",
                   [] {
                     GroupServerInfo m;
                     m.ID = IDGroupServerInfo;
                     m.IP = "10.0.0.7";
                     return Packed(m);
                   },
                   R"({"id":15,"ip":"10.0.0.7"})"},
        EncodeCase{"ForwardCloudMsgKeyOrder",
                   [] {
                     // Here cloud_id comes before peer, while CloudRequestMsg writes peer first,
                     // so the two layouts can't be merged without changing the output. 4000000000
                     // lies above the signed 32-bit limit of 2147483647 and would come out
                     // negative if the value passed through an int.
                     ForwardCloudMsg m;
                     m.ID = IDForwardCloudMsg;
                     m.CloudMsgID = 4000000000u;
                     m.Peer = PeerCloud;
                     // The explicit length 2 is needed: the first byte is zero, and a plain C
                     // string would end there and leave Data empty.
                     m.Data = std::string("\x00\xff", 2);
                     return Packed(m);
                   },
                   R"({"id":16,"cloud_id":4000000000,"peer":2,"data":"AP8="})"},
        EncodeCase{"GroupServerState",
                   [] {
                     auto m = NewGroupServerConnectData();
                     m.CloudConnectState = Reconnect;
                     m.CloudToken = "g";
                     return Packed(m);
                   },
                   R"({"id":18,"cloud_state":1,"token":"g"})"},
        EncodeCase{"SetGroupServerIPEmpty", [] { return Packed(NewSetGroupServerIP()); },
                   R"({"id":19,"ip":""})"},
        EncodeCase{"CloudRequestMsgKeyOrder",
                   [] {
                     auto m = NewCloudRequestMsg(1234);
                     m.Peer = PeerGroup;
                     m.Data = "{}";
                     return Packed(m);
                   },
                   R"({"id":20,"peer":1,"cloud_id":1234,"data":"e30="})"},
        EncodeCase{"NegativePeer",
                   [] {
                     // Peer is signed and is printed as a number. Going through an unsigned byte
                     // would give 253 instead of -3.
                     GetToken m;
                     m.ID = IDGetToken;
                     m.Peer = static_cast<PeerType>(-3);
                     return Packed(m);
                   },
                   R"({"id":10,"peer":-3})"},
        EncodeCase{"StringEscapes",
                   [] {
                     GroupServerInfo m;
                     m.ID = IDGroupServerInfo;
                     m.IP = std::string("\"\\/\n\r\t\x01\x1f") + "\xe2\x80\xa8\xe2\x80\xa9" +
                            "\xff" + "\xc3\xa9";
                     return Packed(m);
                   },
                   "{\"id\":15,\"ip\":\"\\\"\\\\/\\n\\r\\t\\u0001\\u001f\\u2028\\u2029\\ufffd"
                   "\xc3\xa9\"}"}),
    [](const auto& info) { return info.param.name; });

// The expected IDs are plain numbers and not the ID constants, so renumbering a constant fails
// here instead of changing both sides together.
TEST(Constructors, SetTheirIDs) {
  EXPECT_EQ(NewConnectInitData().GetMsgID(), 1);
  EXPECT_EQ(NewGetServerInfo().GetMsgID(), 4);
  EXPECT_EQ(NewCloudInfo().GetMsgID(), 9);
  EXPECT_EQ(NewCommonConfigList(IDProjectorList).GetMsgID(), 11);
  EXPECT_EQ(NewCommonConfigList(IDEnvList).GetMsgID(), 12);
  EXPECT_EQ(NewCommonConfigList(IDSensorVendor).GetMsgID(), 13);
  EXPECT_EQ(NewSupportState().GetMsgID(), 14);
  EXPECT_EQ(NewGroupServerConnectData().GetMsgID(), 18);
  EXPECT_EQ(NewSetGroupServerIP().GetMsgID(), 19);
  auto r = NewCloudRequestMsg(77);
  EXPECT_EQ(r.GetMsgID(), 20);
  EXPECT_EQ(r.CloudMsgID, 77u);
  EXPECT_EQ(r.Peer, PeerLocal);
  EXPECT_TRUE(r.Data.empty());
}

TEST(IDs, Table) {
  const std::vector<ID> ids = {
      IDStart,        IDKeepAlive,        IDSyncUser,         IDGetServerInfo,
      IDServerInfo,   IDDeviceListen,     IDDeviceStatistic,  IDDeviceStatus,
      IDCloudInfo,    IDGetToken,         IDProjectorList,    IDEnvList,
      IDSensorVendor, IDSupportState,     IDGroupServerInfo,  IDForwardCloudMsg,
      IDSpaceStatus,  IDGroupServerState, IDSetGroupServerIP, IDCloudRequset};
  // The list must stay in numeric order without gaps, because the position gives the expected
  // value: IDStart at index 0 is 1, and IDCloudRequset at index 19 is 20.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<ID>(i + 1));
  EXPECT_EQ(PeerLocal, 0);
  EXPECT_EQ(PeerAll, 10);
  EXPECT_EQ(SupportStopState, 2);
}

TEST(Decode, KeysWithoutRegardToCase) {
  ForwardCloudMsg m;
  ASSERT_FALSE(m.UnPackMessage(R"({"ID":16,"CLOUD_ID":5,"Peer":2,"DATA":"aGk="})"));
  EXPECT_EQ(m.ID, 16);
  EXPECT_EQ(m.CloudMsgID, 5u);
  EXPECT_EQ(m.Peer, PeerCloud);
  EXPECT_EQ(m.Data, "hi");
}

TEST(Decode, ExactKeyWins) {
  SupportState s;
  ASSERT_FALSE(s.UnPackMessage(R"({"state":1,"State":2})"));
  EXPECT_EQ(s.State, SupportStopState);
  SupportState lower;
  ASSERT_FALSE(lower.UnPackMessage(R"({"id":14,"state":1})"));
  EXPECT_EQ(lower.State, SupportOnState);
  CloudInfo c;
  ASSERT_FALSE(c.UnPackMessage(R"({"State":1,"state":2})"));
  EXPECT_EQ(c.State, ConnectSuccess);
}

TEST(Decode, UnknownKeysIgnoredMissingKeysKept) {
  ServerInfo m;
  m.Version = "keep";
  // The unknown values are an array holding an object and a fraction, so the reader has to step
  // over a whole nested value and not just one token.
  ASSERT_FALSE(m.UnPackMessage(R"({"id":5,"uuid":"u","extra":[1,{"x":null}],"n":1.5})"));
  EXPECT_EQ(m.UUID, "u");
  EXPECT_EQ(m.Version, "keep");
}

TEST(Decode, NullKeepsScalarsAndEmptiesBytes) {
  // Every member starts with a value other than its default; otherwise a null that reset it could
  // not be told from one that left it alone. Bytes and text differ here: null empties Data but
  // keeps UUID.
  ForwardCloudMsg m;
  m.ID = 3;
  m.CloudMsgID = 9;
  m.Peer = PeerGroup;
  m.Data = "old";
  ASSERT_FALSE(m.UnPackMessage(R"({"id":null,"cloud_id":null,"peer":null,"data":null})"));
  EXPECT_EQ(m.ID, 3);
  EXPECT_EQ(m.CloudMsgID, 9u);
  EXPECT_EQ(m.Peer, PeerGroup);
  EXPECT_TRUE(m.Data.empty());

  ServerInfo s;
  s.UUID = "keep";
  ASSERT_FALSE(s.UnPackMessage(R"({"uuid":null})"));
  EXPECT_EQ(s.UUID, "keep");
}

// A record is read whole or not at all: an error in a later member leaves the members
// before it as they were (the records are read by the cloud bodies' member tables).
TEST(Decode, AnErrorLeavesTheRecordAsItWas) {
  ForwardCloudMsg m;
  m.ID = 3;
  m.CloudMsgID = 9;
  m.Peer = PeerGroup;
  m.Data = "old";
  // The three members before the bad one are valid and differ from the starting values, 16 against
  // 3 for the ID, so writing them as they are read would show.
  ASSERT_TRUE(m.UnPackMessage(R"({"id":16,"cloud_id":5,"peer":2,"data":"not base64!"})"));
  EXPECT_EQ(m.ID, 3);
  EXPECT_EQ(m.CloudMsgID, 9u);
  EXPECT_EQ(m.Peer, PeerGroup);
  EXPECT_EQ(m.Data, "old");
}

TEST(Decode, ForwardWithOnlyID) {
  ForwardCloudMsg m;
  ASSERT_FALSE(m.UnPackMessage(R"({"id":16})"));
  EXPECT_EQ(m.ID, 16);
  EXPECT_EQ(m.CloudMsgID, 0u);
  EXPECT_EQ(m.Peer, PeerLocal);
  EXPECT_TRUE(m.Data.empty());
}

TEST(Decode, NestingIsBoundedAsInCloudBodies) {
  // One level within the bound is read; one past it is refused before it is built.
  auto nested = [](size_t depth) {
    // The outer object counts as one level, hence depth - 1 brackets: nested(3) gives
    // {"id":15,"ip":[[]]}. With 10000 the text sits exactly on the bound and fails only for its
    // type.
    return R"({"id":15,"ip":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  GroupServerInfo ok;
  auto err = ok.UnPackMessage(nested(10000));
  ASSERT_TRUE(err);  // an array is not a string
  EXPECT_NE(err.Text(), "exceeded max depth");
  GroupServerInfo deep;
  err = deep.UnPackMessage(nested(10001));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exceeded max depth");
  Head head;
  // About a million opening brackets and no closing one. The depth error must come first, before
  // the reader gets to the missing end.
  err = head.UnPackMessage(std::string(1u << 20, '['));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exceeded max depth");
}

TEST(Decode, InvalidUtf8InTextBecomesReplacementCharacter) {
  ServerInfo info;
  // 0xc3 opens a two-byte sequence, but a quote follows. The quote must still end the string and
  // not be swallowed as the second byte; the lone 0xc3 becomes U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_FALSE(info.UnPackMessage("{\"id\":5,\"uuid\":\"u\xff\",\"version\":\"1\xc3\"}"));
  EXPECT_EQ(info.UUID, "u\xef\xbf\xbd");
  EXPECT_EQ(info.Version, "1\xef\xbf\xbd");
}

TEST(Decode, BareNullKeepsRecord) {
  Head h;
  ASSERT_FALSE(h.UnPackMessage("null"));
  EXPECT_EQ(h.GetMsgID(), 0);
  ServerInfo s;
  s.UUID = "u";
  // Spaces around the value are accepted, and a bare null counts as success without touching the
  // record. Other top-level values that are not objects are errors, as the Top cases of the table
  // below show.
  ASSERT_FALSE(s.UnPackMessage(" null "));
  EXPECT_EQ(s.ID, 0);
  EXPECT_EQ(s.UUID, "u");
}

// Takes the outermost values that fit: -128 to 127 for a peer, 255 for a state, 4294967295 for a
// cloud ID. The values one step outside, such as -129, 256 and 4294967296, are in the error table.
TEST(Decode, RangeLimits) {
  GetToken t;
  ASSERT_FALSE(t.UnPackMessage(R"({"peer":127})"));
  EXPECT_EQ(t.Peer, 127);
  ASSERT_FALSE(t.UnPackMessage(R"({"peer":-128})"));
  EXPECT_EQ(t.Peer, -128);
  ForwardCloudMsg f;
  ASSERT_FALSE(f.UnPackMessage(R"({"cloud_id":4294967295})"));
  EXPECT_EQ(f.CloudMsgID, 4294967295u);
  GroupServerState g;
  ASSERT_FALSE(g.UnPackMessage(R"({"cloud_state":255})"));
  EXPECT_EQ(g.CloudConnectState, 255);
  Head h;
  // The digits without the sign are one more than INT64_MAX, so reading them as a positive number
  // and negating afterwards would overflow. The same digits without a minus are refused in
  // IDTooLarge.
  ASSERT_FALSE(h.UnPackMessage(R"({"id":-9223372036854775808})"));
  EXPECT_EQ(h.ID, INT64_MIN);
}

struct BadCase {
  std::string name;
  // A factory, since gtest copies its parameters and a unique_ptr can't be copied. It also gives
  // each run a fresh record.
  std::function<std::unique_ptr<Pack>()> make;
  std::string text;
};

class DecodeError : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeError, IsReported) {
  auto m = GetParam().make();
  auto err = m->UnPackMessage(GetParam().text);
  EXPECT_TRUE(err) << GetParam().text;
  EXPECT_FALSE(err.Text().empty());
}

// T must derive from Pack: the lambda returns a unique_ptr<T>, which std::function converts to
// unique_ptr<Pack>. That lets one test body drive every record type through the base class.
template <typename T>
std::function<std::unique_ptr<Pack>()> Make() {
  return [] { return std::make_unique<T>(); };
}

// Besides values out of range, the cases cover wrong types, wrong top-level values and broken
// text. An integer must be written as one: 1e2 is refused although it equals 100. Base64 needs its
// padding, so "aGk" fails where "aGk=" reads as "hi". A complete record followed by an extra
// character is an error too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeError,
    ::testing::Values(
        BadCase{"PeerTooLarge", Make<ForwardCloudMsg>(), R"({"id":16,"peer":300})"},
        BadCase{"PeerTooSmall", Make<GetToken>(), R"({"id":10,"peer":-129})"},
        BadCase{"NegativeCloudID", Make<ForwardCloudMsg>(), R"({"id":16,"cloud_id":-1})"},
        BadCase{"CloudIDTooLarge", Make<CloudRequestMsg>(), R"({"cloud_id":4294967296})"},
        BadCase{"StateTooLarge", Make<CloudInfo>(), R"({"state":256})"},
        BadCase{"NegativeState", Make<GroupServerState>(), R"({"cloud_state":-1})"},
        BadCase{"IDTooLarge", Make<Head>(), R"({"id":9223372036854775808})"},
        BadCase{"IDAsString", Make<Head>(), R"({"id":"5"})"},
        BadCase{"IDFraction", Make<Head>(), R"({"id":1.5})"},
        BadCase{"IDExponent", Make<Head>(), R"({"id":1e2})"},
        BadCase{"IDBool", Make<Head>(), R"({"id":true})"},
        BadCase{"UUIDNumber", Make<ServerInfo>(), R"({"id":5,"uuid":5})"},
        BadCase{"IPObject", Make<GroupServerInfo>(), R"({"id":15,"ip":{}})"},
        BadCase{"TokenArray", Make<ConnectInitData>(), R"({"token":[]})"},
        BadCase{"DataNotBase64", Make<ForwardCloudMsg>(), R"({"id":16,"data":"not base64!"})"},
        BadCase{"DataBadLength", Make<ForwardCloudMsg>(), R"({"id":16,"data":"aGk"})"},
        BadCase{"DataNumber", Make<CommonConfigList>(), R"({"id":11,"data":5})"},
        BadCase{"SupportStateString", Make<SupportState>(), R"({"State":"1"})"},
        BadCase{"TopArray", Make<Head>(), R"([{"id":4}])"},
        BadCase{"TopString", Make<ServerInfo>(), R"("id")"},
        BadCase{"TopNumber", Make<Head>(), "5"}, BadCase{"TopBool", Make<GetToken>(), "true"},
        BadCase{"NotJson", Make<Head>(), "hello"}, BadCase{"Truncated", Make<Head>(), R"({"id":4)"},
        BadCase{"Empty", Make<Head>(), ""},
        BadCase{"TrailingGarbage", Make<Head>(), R"({"id":4}x)"}),
    [](const auto& info) { return info.param.name; });

TEST(RoundTrip, EveryRecord) {
  auto fwd = ForwardCloudMsg{};
  fwd.ID = IDForwardCloudMsg;
  fwd.CloudMsgID = 12;
  fwd.Peer = PeerCloud;
  // The length 8 counts the three control bytes, the space and "body"; without it the leading zero
  // byte would leave an empty string and the trip would prove nothing about binary data.
  fwd.Data = std::string("\0\1\2 body", 8);
  std::string bytes = Packed(fwd);
  ForwardCloudMsg back;
  ASSERT_FALSE(back.UnPackMessage(bytes));
  EXPECT_EQ(back.ID, fwd.ID);
  EXPECT_EQ(back.CloudMsgID, fwd.CloudMsgID);
  EXPECT_EQ(back.Peer, fwd.Peer);
  EXPECT_EQ(back.Data, fwd.Data);

  auto init = NewConnectInitData();
  init.CloudDomain = "d";
  init.CloudConnectState = ConnectSuccess;
  init.CloudToken = "t<>";
  ConnectInitData init2;
  ASSERT_FALSE(init2.UnPackMessage(Packed(init)));
  EXPECT_EQ(init2.CloudDomain, "d");
  EXPECT_EQ(init2.CloudConnectState, ConnectSuccess);
  EXPECT_EQ(init2.CloudToken, "t<>");
}

TEST(Head, ReadsOnlyTheID) {
  Head h;
  // The data here is not base64 and would make a ForwardCloudMsg fail. Head passes over members it
  // does not have, so the ID can be read before the rest is known to be valid.
  ASSERT_FALSE(h.UnPackMessage(R"({"id":16,"cloud_id":"not looked at","data":"!!"})"));
  EXPECT_EQ(h.GetMsgID(), 16);
}

}  // namespace
}  // namespace mqlib::ws_msg
