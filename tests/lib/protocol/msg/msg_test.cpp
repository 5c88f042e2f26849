#include "lib/protocol/msg/msg.h"

#include <gtest/gtest.h>

#include "lib/protocol/msg/json_body.h"

namespace mqlib::msg {
namespace {

TEST(Msg, MessageIDs) {
  const std::pair<ID, uint32_t> cases[] = {
      {IDAllMsg, 0},          {IDNodeStatus, 1},       {IDJoinRequest, 2},    {IDJoinResponse, 3},
      {IDHTTPRequest, 4},     {IDHTTPResponse, 5},     {IDWSConnect, 6},      {IDWSConnectRes, 7},
      {IDWSClose, 8},         {IDWSCloseRes, 9},       {IDWSTextMsg, 10},     {IDWSTextMsgRes, 11},
      {IDWSPing, 12},         {IDWSPingRes, 13},       {IDGetNodeStatus, 14}, {IDUpgrade, 15},
      {IDOpenAPIRequest, 16}, {IDOpenAPIResponse, 17}, {IDTokenRequest, 100}, {IDSchoolToken, 101},
      {IDProjectorList, 102}, {IDEnvList, 103},        {IDSensorVendor, 104}, {IDSupportState, 105},
      {IDDeleteSchool, 120},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(id, want);
  static_assert(sizeof(ID) == 4 && ID(-1) > 0);
}

TEST(Msg, ResultCodes) {
  const std::pair<Code, int> cases[] = {
      {ReturnSuccess, 0},         {ReturnFailed, 1},
      {ReturnParamInvalid, 2},    {ReturnRedirect, 3},
      {ReturnUpgradeProxy, 4},    {ReturnHTTPReqFailed, 5},
      {ReturnWSConnectFailed, 6}, {ReturnWSKeyExist, 7},
      {ReturnWSUnConnected, 8},   {ReturnProtocolErr, 9},
      {ReturnNotFindUUID, 10},    {ReturnUUIDIsOnline, 11},
      {ReturnUUIDIsOffline, 12},  {ReturnMACValidateFailed, 13},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(code, want);
  static_assert(sizeof(Code) == 1 && Code(-1) > 0);
  static_assert(StatusOffline == 0 && StatusOnline == 1 && sizeof(OnlineStatus) == 1);
}

TEST(Msg, BareHeadHasNoBody) {
  Head h;
  std::string out = "x";
  EXPECT_FALSE(h.PackMessage(out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(h.UnPackMessage("{\"anything\":1}"));
  const Pack& p = h;
  EXPECT_FALSE(p.PackMessage(out));
}

TEST(Msg, ParseJsonBodyTopLevel) {
  struct Case {
    const char* text;
    bool ok;
    bool isNull;
  };
  const Case cases[] = {
      {"{}", true, false},  {"null", true, true}, {" null ", true, true},
      {"[]", false, false}, {"0", false, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    ParsedBody b;
    bool isNull = false;
    utils::Error err = ParseJsonBody(c.text, "T", b, isNull);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(isNull, c.isNull) << c.text;
    }
  }
  ParsedBody b;
  bool isNull = false;
  utils::Error err = ParseJsonBody("\xef\xbb\xbf{}", "T", b, isNull);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character '\xc3\xaf' looking for beginning of value");
}

TEST(Msg, ReadGeneric) {
  GenericValue v;
  v.Value = 5;
  v.Present = true;
  auto other = nlohmann::json::parse(R"({"other":1})");
  ReadGeneric(other, "data", v);
  EXPECT_TRUE(v.Present);
  EXPECT_EQ(v.Value, 5);
  auto upper = nlohmann::json::parse(R"({"DATA":"x"})");
  ReadGeneric(upper, "data", v);
  EXPECT_TRUE(v.Present);
  EXPECT_EQ(v.Value, "x");
  auto null = nlohmann::json::parse(R"({"data":null})");
  ReadGeneric(null, "data", v);
  EXPECT_FALSE(v.Present);
}

}  // namespace
}  // namespace mqlib::msg
