#include "lib/protocol/school/school.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/mq/payload.h"
#include "lib/utils/json_writer.h"

namespace mqlib::school {
namespace {

using namespace std::string_literals;

// Packs a body and returns the text. The string starts as "junk" so that PackMessage has to
// replace the old content: a body that appended to it, or left it alone because there was nothing
// to write, would show up as "junk..." in the comparison. The tests that expect "" depend on this.
std::string Packed(const msg::Pack& p) {
  std::string out = "junk";
  utils::Error err = p.PackMessage(out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// ---------------------------------------------------------------- encoding

TEST(SchoolPack, JoinRequest) {
  // The Present flags separate an empty list from one that could not be obtained. With the flag
  // set and no entries the member is written as [], as in this request.
  JoinRequest none = NewJoinRequest("u1");
  none.Version = "135";
  none.ClientID = 7;
  none.MacListPresent = true;
  none.IPListPresent = true;

  // Neither flag is set here, so both lists are written as null. The other members still appear
  // with their zero values, because a join request leaves nothing out.
  JoinRequest absent = NewJoinRequest("u1");

  JoinRequest full = NewJoinRequest("6f1c-77");
  full.MacList = {"02:42:ac:11:00:02", "00:1a:2b:3c:4d:5e"};
  full.MacListPresent = true;
  full.IPList = {"192.168.1.20", "fe80::1%eth0"};
  full.IPListPresent = true;
  full.BrokerIP = "b";
  full.Version = "1.3.6";
  full.ClientID = -2;

  // The table keeps references to the requests above, which is fine because they live until the
  // end of the test. A temporary must not be put in this column.
  struct Case {
    const char* name;
    const JoinRequest& req;
    const char* want;
  };
  const Case cases[] = {
      {"no host addresses found", none,
       R"({"mac":[],"ip":[],"uuid":"u1","broker":"","version":"135","client_id":7})"},
      {"address lists not readable", absent,
       R"({"mac":null,"ip":null,"uuid":"u1","broker":"","version":"","client_id":0})"},
      {"full", full,
       R"({"mac":["02:42:ac:11:00:02","00:1a:2b:3c:4d:5e"],"ip":["192.168.1.20","fe80::1%eth0"],)"
       R"("uuid":"6f1c-77","broker":"b","version":"1.3.6","client_id":-2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Packed(c.req), c.want) << c.name;
}

// A join response drops each member that is an empty string or zero, so a default one packs to {}.
// An expiry of -1 is not zero and is therefore written.
TEST(SchoolPack, JoinResponseLeavesOutEmptyMembers) {
  JoinResponse empty;
  JoinResponse token;
  token.Token = "tk";
  token.TokenExpire = 3600;
  JoinResponse all;
  all.RedirectIP = "10.0.0.9";
  all.Token = "t";
  all.TokenExpire = -1;
  all.Host = "h";
  EXPECT_EQ(Packed(empty), "{}");
  EXPECT_EQ(Packed(token), R"({"token":"tk","expire":3600})");
  EXPECT_EQ(Packed(all), R"({"redirect_ip":"10.0.0.9","token":"t","expire":-1,"host":"h"})");
}

// In contrast to the join response, both members are written even when empty or zero, so the
// reader can tell "no token" from the text alone.
TEST(SchoolPack, TokenInfoAlwaysHasBothMembers) {
  TokenInfo t;
  EXPECT_EQ(Packed(t), R"({"token":"","expire":0})");
  t.Token = "abc";
  t.Expire = 1700000000;
  EXPECT_EQ(Packed(t), R"({"token":"abc","expire":1700000000})");
}

// Bodies without content must pack to an empty string, not to {} or null. The UUID given to
// NewTokenRequest does not appear in the body either.
TEST(SchoolPack, EmptyBodies) {
  EXPECT_EQ(Packed(NewTokenRequest("u1")), "");
  EXPECT_EQ(Packed(NewWSConnectResponse()), "");
  EXPECT_EQ(Packed(NewWSPingResponse()), "");
  EXPECT_EQ(Packed(NewWSCloseResponse()), "");
  EXPECT_EQ(Packed(msg::Head()), "");
  EXPECT_EQ(Packed(NewHTTPResponse()), "");
  EXPECT_EQ(Packed(NewOpenAPIResponse()), "");
}

// With an empty body the packed payload is just the head. The sequence number 258 is 1 * 256 + 2,
// so it appears as the digits 0102, high byte first. Two different bytes were chosen so that a
// swapped order would fail.
TEST(SchoolPack, TokenRequestPayloadIsTheHeadAlone) {
  mq::payload p;
  p.isReq = true;
  p.seqID = 258;
  std::string body;
  ASSERT_FALSE(NewTokenRequest("u1").PackMessage(body));
  EXPECT_EQ(p.pack(body), "060102");
}

TEST(SchoolPack, RawResponsesAreSentByteForByte) {
  // The s suffix matters: it builds the string from the full literal length. Without it the text
  // would end at the first zero byte and the test would no longer cover binary data.
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"s;
  HTTPResponse h = NewHTTPResponse();
  h.Data = png;
  EXPECT_EQ(Packed(h), png);
  // The response head takes the sequence number 258 as 0102 and the return code as the closing 00,
  // and the raw bytes follow directly, neither escaped nor re-encoded. The last check of this test
  // has number 1 and another code, which gives 0001 and 05.
  EXPECT_EQ(mq::newResponsePayload(msg::ReturnSuccess, 258).pack(Packed(h)), "04010200" + png);

  OpenAPIResponse o = NewOpenAPIResponse();
  // The data is deliberately broken JSON: packing does not parse or validate a raw response, it
  // only passes it on.
  o.Data = "not json {";
  EXPECT_EQ(Packed(o), "not json {");
  EXPECT_EQ(mq::newResponsePayload(msg::ReturnHTTPReqFailed, 1).pack(""), "04000105");
}

// Empty members are left out, so a default request is {}. Headers and data keys come out in byte
// order, whatever order they were given in: "Content-Type" precedes "a" because capitals sort
// before small letters. The characters < and > are escaped inside header values and data as well.
TEST(SchoolPack, HTTPRequest) {
  HTTPRequest empty;
  HTTPRequest full;
  full.Method = "GET";
  full.Token = "t";
  full.Path = "/list?page=2";
  full.SubSystem = "sys";
  full.Headers = {{"x-b", "2"}, {"Content-Type", "application/json"}, {"a", "<1>"}};
  full.Data.Value = nlohmann::json::parse(R"({"b":1,"a":"<"})");
  full.Data.Present = true;
  // Present alone is not enough to get a data member written: a null value is dropped too. The
  // path is set to show that the rest of the body is unaffected.
  HTTPRequest nullData;
  nullData.Path = "/p";
  nullData.Data.Present = true;  // null: nothing to write
  // Only a null at the top of the data is dropped. The null inside this array keeps its place,
  // since removing it would shift the elements after it.
  HTTPRequest array;
  array.Data.Value = nlohmann::json::parse(R"([1.5,true,null,"x"])");
  array.Data.Present = true;
  EXPECT_EQ(Packed(empty), "{}");
  EXPECT_EQ(Packed(full),
            R"({"method":"GET","token":"t","path":"/list?page=2","system":"sys",)"
            R"("headers":{"Content-Type":"application/json","a":"\u003c1\u003e","x-b":"2"},)"
            R"("data":{"a":"\u003c","b":1}})");
  EXPECT_EQ(Packed(nullData), R"({"path":"/p"})");
  EXPECT_EQ(Packed(array), R"({"data":[1.5,true,null,"x"]})");
}

// Token and path are written even when empty, while method, headers and data are left out. That
// differs from HTTPRequest, whose default packs to {}, so the two types can't share one rule for
// omission.
TEST(SchoolPack, OpenAPIRequest) {
  OpenAPIRequest empty;
  OpenAPIRequest full;
  full.Method = "PUT";
  full.Token = "t&";
  full.Path = "/items/list";
  full.Headers = {{"k", "v"}};
  // Data may be a bare number; it needs no object or array around it.
  full.Data.Value = 3;
  full.Data.Present = true;
  EXPECT_EQ(Packed(empty), R"({"token":"","path":""})");
  EXPECT_EQ(
      Packed(full),
      R"({"method":"PUT","token":"t\u0026","path":"/items/list","headers":{"k":"v"},"data":3})");
}

// The online status and the will must agree in everything but the state. The common tail is kept
// in one string and used for both, so a difference in another member can't slip in. The MAC list
// has an entry, while the IP list is present but empty and becomes [].
TEST(SchoolPack, NodeStatusHelloAndWill) {
  Status s = NewNodeStatus("u1");
  s.ClientID = 7;
  s.BrokerIP = "tcps://mq.example.org:1884";
  s.Info.ClientType = mq::SchoolClient;
  s.Info.ClientName = "school";
  s.Info.MacAddr = {"02:42:ac:11:00:02"};
  s.Info.MacAddrPresent = true;
  s.Info.IPAddrPresent = true;
  s.Info.Protocol = 1;
  s.Info.Version = "1.3.6";
  const std::string rest =
      R"("broker":"tcps://mq.example.org:1884","type":2,"name":"school","uuid":"u1",)"
      R"("mac_addr":["02:42:ac:11:00:02"],"ip":[],"protocol":1,"version":"1.3.6"})";
  EXPECT_EQ(Packed(s), R"({"client_id":7,"state":1,)" + rest);
  // The copy is taken after the members are filled in, so that only the state goes from 1 to 0.
  Status will = s;
  will.State = msg::StatusOffline;
  EXPECT_EQ(Packed(will), R"({"client_id":7,"state":0,)" + rest);
  EXPECT_EQ(Packed(NewNodeStatus("u2")),
            R"({"client_id":0,"state":1,"broker":"","type":0,"name":"","uuid":"u2",)"
            R"("mac_addr":null,"ip":null,"protocol":0,"version":""})");
  // Default construction gives state 0, whereas NewNodeStatus starts at 1. The values below check
  // that the protocol is signed and that the type 255 is written as a number rather than as a
  // character.
  Status neg;
  neg.Info.Protocol = -1;
  neg.Info.ClientType = 255;
  EXPECT_EQ(Packed(neg), R"({"client_id":0,"state":0,"broker":"","type":255,"name":"","uuid":"",)"
                         R"("mac_addr":null,"ip":null,"protocol":-1,"version":""})");
}

TEST(SchoolPack, TextValuesAreEscapedForHtmlAndRepairedUtf8) {
  JoinRequest r = NewJoinRequest("a<b>&c");
  r.Version = "\xff\"\\\n\x01\xe2\x80\xa8\xc3\xa9";
  r.MacListPresent = r.IPListPresent = true;
  EXPECT_EQ(Packed(r), R"({"mac":[],"ip":[],"uuid":"a\u003cb\u003e\u0026c","broker":"",)"
                       R"("version":"\ufffd\"\\\n\u0001\u2028é","client_id":0})");
}

// ---------------------------------------------------------------- decoding

TEST(SchoolUnPack, JoinResponse) {
  // The body is a std::string and its result columns hold the decoded values. Cases that leave out
  // a member expect its zero value, so a missing key is not an error.
  struct Case {
    const char* name;
    std::string body;
    const char* token;
    int64_t expire;
  };
  const Case cases[] = {
      {"plain", R"({"token":"abc","expire":3600})", "abc", 3600},
      {"key in capitals, unknown key", R"({"TOKEN":"abc","expire":3600,"extra":{"x":[1]}})", "abc",
       3600},
      {"mixed case keys", R"({"Token":"abc","EXPIRE":-5})", "abc", -5},
      {"exact key preferred", R"({"Token":"no","token":"yes"})", "yes", 0},
      {"nulls leave zero", R"({"token":null,"expire":null})", "", 0},
      {"missing keys", R"({})", "", 0},
      {"null body", "null", "", 0},
      {"white space", " \n{ \"token\" : \"a\" }\t", "a", 0},
      {"largest expire", R"({"expire":9223372036854775807})", "", INT64_MAX},
      {"smallest expire", R"({"expire":-9223372036854775808})", "", INT64_MIN},
      {"escapes", R"({"token":"a\u00e9\/\"b"})", "a\xc3\xa9/\"b", 0},
      {"invalid UTF-8 repaired",
       "{\"token\":\"a\xff"
       "b\"}",
       "a\xef\xbf\xbd"
       "b",
       0},
      {"lone surrogate repaired", R"({"token":"\ud800x"})", "\xef\xbf\xbdx", 0},
      {"lone low surrogate repaired", R"({"token":"\udc00"})", "\xef\xbf\xbd", 0},
      {"surrogate pair", R"({"token":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", 0},
      {"high then other escape", R"({"token":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A",
       0},
      {"duplicate key: last wins", R"({"token":"a","token":"b"})", "b", 0},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh response, so a value left from the previous case can't hide a member
    // that was not set.
    JoinResponse r;
    utils::Error err = r.UnPackMessage(c.body);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(r.Token, c.token) << c.name;
    EXPECT_EQ(r.TokenExpire, c.expire) << c.name;
  }
}

// Bodies that must be refused as a whole, for every JSON body type.
const char* const kInvalidBodies[] = {
    "",
    " ",
    "{",
    "{\"token\":\"a\"",
    "{\"token\":\"a\"} x",
    "[]",
    "\"text\"",
    "1",
    "true",
    "{'token':'a'}",
    "{\"token\":\"a\",}",
    "{\"token\":\"a\x01\"}",
    "\xef\xbb\xbf{}",
    "{\"a\":1e400}",
    "{\"a\":01}",
    "{\"a\":-}",
    "{\"a\":nul}",
    "{\"a\":\"\\x\"}",
    "{\"a\":\"\\u12\"}",
    "{\"a\":[}",
    "/**/{}",
};

// Runs the whole list of invalid bodies against one type. prime stores a value in a new object and
// unchanged checks that it is still there after the refusal, so a decoder that writes members
// while it is still parsing fails here. T must be named by the caller: it can't be deduced from a
// lambda that is passed as std::function.
template <typename T>
void ExpectRefused(const std::string& name, std::function<void(T&)> prime,
                   std::function<void(const T&)> unchanged) {
  for (const char* body : kInvalidBodies) {
    T r;
    prime(r);
    utils::Error err = r.UnPackMessage(body);
    EXPECT_TRUE(err) << name << " accepted: " << body;
    unchanged(r);
  }
}

TEST(SchoolUnPack, MalformedBodiesAreRefused) {
  // One member per type is enough as a marker. It has a value different from its default, so a
  // reset would be noticed as well as an overwrite.
  ExpectRefused<JoinResponse>(
      "JoinResponse", [](JoinResponse& r) { r.Token = "keep"; },
      [](const JoinResponse& r) { EXPECT_EQ(r.Token, "keep"); });
  ExpectRefused<TokenInfo>(
      "TokenInfo", [](TokenInfo& r) { r.Expire = 9; },
      [](const TokenInfo& r) { EXPECT_EQ(r.Expire, 9); });
  ExpectRefused<HTTPRequest>(
      "HTTPRequest", [](HTTPRequest& r) { r.Path = "keep"; },
      [](const HTTPRequest& r) { EXPECT_EQ(r.Path, "keep"); });
  ExpectRefused<OpenAPIRequest>(
      "OpenAPIRequest", [](OpenAPIRequest& r) { r.Path = "keep"; },
      [](const OpenAPIRequest& r) { EXPECT_EQ(r.Path, "keep"); });
  ExpectRefused<JoinRequest>(
      "JoinRequest", [](JoinRequest& r) { r.UUID = "keep"; },
      [](const JoinRequest& r) { EXPECT_EQ(r.UUID, "keep"); });
  ExpectRefused<Status>(
      "Status", [](Status& r) { r.Info.UUID = "keep"; },
      [](const Status& r) { EXPECT_EQ(r.Info.UUID, "keep"); });
}

// Decoding is all or nothing: one member of the wrong type discards the others, even those already
// read correctly, such as the valid token before a bad expiry.
TEST(SchoolUnPack, WrongTypesMakeTheWholeBodyInvalid) {
  struct Case {
    const char* name;
    const char* body;
  };
  // Integers are judged by how they are written, not by their value: 1.0 and 1e3 are whole numbers
  // but are refused. 9223372036854775808 is one more than the largest signed 64-bit value. The key
  // TOKEN with a bool shows that a name matched in another letter case is type-checked too.
  const Case joinCases[] = {
      {"expire as text", R"({"token":"abc","expire":"3600"})"},
      {"expire as fraction", R"({"token":"abc","expire":1.5})"},
      {"expire whole but written as fraction", R"({"token":"abc","expire":1.0})"},
      {"expire in exponent form", R"({"token":"abc","expire":1e3})"},
      {"expire too large", R"({"token":"abc","expire":9223372036854775808})"},
      {"expire bool", R"({"token":"abc","expire":true})"},
      {"token as number", R"({"token":5})"},
      {"token as object", R"({"token":{}})"},
      {"token as array", R"({"token":["a"]})"},
      {"token as bool", R"({"TOKEN":false})"},
      {"host as number", R"({"token":"a","host":1})"},
  };
  for (const auto& c : joinCases) {
    JoinResponse r;
    r.Token = "keep";
    EXPECT_TRUE(r.UnPackMessage(c.body)) << c.name;
    EXPECT_EQ(r.Token, "keep") << c.name;
    EXPECT_EQ(r.TokenExpire, 0) << c.name;
  }
  const Case httpCases[] = {
      {"header value not text", R"({"path":"/p","headers":{"a":1}})"},
      {"headers not an object", R"({"path":"/p","headers":["a"]})"},
      {"method not text", R"({"method":1})"},
      {"system not text", R"({"system":true})"},
      {"path not text", R"({"path":{}})"},
      {"token not text", R"({"token":2})"},
  };
  for (const auto& c : httpCases) {
    HTTPRequest h;
    EXPECT_TRUE(h.UnPackMessage(c.body)) << c.name;
    OpenAPIRequest o;
    // The system case is exempt because OpenAPIRequest has no such member and treats it as an
    // unknown key, whose type does not matter. The other cases must be refused by both types.
    EXPECT_TRUE(o.UnPackMessage(c.body) || std::string(c.name) == "system not text") << c.name;
  }
}

// The error of a refused body, as it is logged and answered: it names the record and the
// member, and the first member that fails in the order the record reads them wins.
template <typename T>
std::string UnPackError(std::string_view body) {
  T r;
  return r.UnPackMessage(body).Text();
}

TEST(SchoolUnPack, ErrorTextsOfRefusedBodies) {
  struct Case {
    const char* name;
    std::string (*unpack)(std::string_view);
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"join request not an object", UnPackError<JoinRequest>, "[]",
       "json: cannot unmarshal array into value of type JoinRequest"},
      {"join request list not a list", UnPackError<JoinRequest>, R"({"mac":"a"})",
       "json: cannot unmarshal string into field mac of type []string"},
      {"join request list item not text", UnPackError<JoinRequest>, R"({"ip":[1]})",
       "json: cannot unmarshal number into field ip of type string"},
      {"join request client id text", UnPackError<JoinRequest>, R"({"client_id":"7"})",
       "json: cannot unmarshal string into field client_id of type int"},
      {"join request first member wins", UnPackError<JoinRequest>,
       R"({"client_id":"7","uuid":1,"ip":2})",
       "json: cannot unmarshal number into field ip of type []string"},
      {"join response not an object", UnPackError<JoinResponse>, "1",
       "json: cannot unmarshal number into value of type JoinResponse"},
      {"join response expire text", UnPackError<JoinResponse>, R"({"expire":"1"})",
       "json: cannot unmarshal string into field expire of type int"},
      {"join response first member wins", UnPackError<JoinResponse>, R"({"host":1,"token":2})",
       "json: cannot unmarshal number into field token of type string"},
      {"token info not an object", UnPackError<TokenInfo>, R"("x")",
       "json: cannot unmarshal string into value of type TokenInfo"},
      {"token info expire fraction", UnPackError<TokenInfo>, R"({"expire":1.5})",
       "json: cannot unmarshal number 1.5 into field expire of type int"},
      {"HTTP request not an object", UnPackError<HTTPRequest>, "true",
       "json: cannot unmarshal bool into value of type HTTPRequest"},
      {"HTTP request header not text", UnPackError<HTTPRequest>, R"({"headers":{"a":1}})",
       "json: cannot unmarshal number into field headers of type string"},
      {"HTTP request headers a list", UnPackError<HTTPRequest>, R"({"headers":[]})",
       "json: cannot unmarshal array into field headers of type map[string]string"},
      {"HTTP request first member wins", UnPackError<HTTPRequest>,
       R"({"headers":1,"system":2,"method":3})",
       "json: cannot unmarshal number into field method of type string"},
      {"open-API request not an object", UnPackError<OpenAPIRequest>, "[1]",
       "json: cannot unmarshal array into value of type OpenAPIRequest"},
      {"open-API request path not text", UnPackError<OpenAPIRequest>, R"({"path":[]})",
       "json: cannot unmarshal array into field path of type string"},
      {"open-API request first member wins", UnPackError<OpenAPIRequest>,
       R"({"headers":1,"token":2})",
       "json: cannot unmarshal number into field token of type string"},
      {"status not an object", UnPackError<Status>, "[]",
       "json: cannot unmarshal array into value of type Status"},
      {"status state out of range", UnPackError<Status>, R"({"state":256})",
       "json: cannot unmarshal number 256 into field state: out of range"},
      {"status list not a list", UnPackError<Status>, R"({"mac_addr":{}})",
       "json: cannot unmarshal object into field mac_addr of type []string"},
      {"status first member wins", UnPackError<Status>, R"({"version":1,"protocol":"1"})",
       "json: cannot unmarshal string into field protocol of type int"},
      {"byte-order mark", UnPackError<OpenAPIRequest>, "\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"too deep", UnPackError<JoinRequest>,
       std::string(msg::kMaxJsonDepth + 1, '[') + std::string(msg::kMaxJsonDepth + 1, ']'),
       "exceeded max depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.unpack(c.body), c.want) << c.name;
}

// A member that fails after others were read leaves those as they were too.
TEST(SchoolUnPack, LaterMemberFailingLeavesTheRecordAsItWas) {
  HTTPRequest h;
  h.Path = "keep";
  h.Data.Value = 1;
  h.Data.Present = true;
  EXPECT_TRUE(h.UnPackMessage(R"({"path":"/new","data":2,"headers":{"a":1}})"));
  EXPECT_EQ(h.Path, "keep");
  EXPECT_EQ(h.Data.Value, 1);
  OpenAPIRequest o;
  o.Method = "keep";
  EXPECT_TRUE(o.UnPackMessage(R"({"method":"GET","headers":[]})"));
  EXPECT_EQ(o.Method, "keep");
  JoinRequest j;
  j.MacList = {"keep"};
  EXPECT_TRUE(j.UnPackMessage(R"({"mac":["new"],"client_id":"7"})"));
  EXPECT_EQ(j.MacList, std::vector<std::string>{"keep"});
  Status s;
  s.ClientID = 9;
  EXPECT_TRUE(s.UnPackMessage(R"({"client_id":1,"version":2})"));
  EXPECT_EQ(s.ClientID, 9);
}

// Headers are merged into those the request holds; null empties them.
TEST(SchoolUnPack, HeadersMergeAndNullEmpties) {
  for (auto unpack : {+[](std::string_view body) {
                        HTTPRequest r;
                        r.Headers = {{"a", "1"}, {"b", "2"}};
                        EXPECT_FALSE(r.UnPackMessage(body)) << body;
                        return r.Headers;
                      },
                      +[](std::string_view body) {
                        OpenAPIRequest r;
                        r.Headers = {{"a", "1"}, {"b", "2"}};
                        EXPECT_FALSE(r.UnPackMessage(body)) << body;
                        return r.Headers;
                      }}) {
    using Headers = std::map<std::string, std::string>;
    EXPECT_EQ(unpack(R"({"headers":{"b":"3","c":"4"}})"),
              (Headers{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
    EXPECT_EQ(unpack(R"({"headers":null})"), Headers{});
    EXPECT_EQ(unpack(R"({"path":"/p"})"), (Headers{{"a", "1"}, {"b", "2"}}));
  }
}

TEST(SchoolUnPack, TokenInfo) {
  TokenInfo t;
  ASSERT_FALSE(t.UnPackMessage(R"({"Token":"new","Expire":7200,"uuid":"u1"})"));
  EXPECT_EQ(t.Token, "new");
  EXPECT_EQ(t.Expire, 7200);
  // The same object is decoded again on purpose: the body fails on its expiry, and the token from
  // the first, successful decode has to stay.
  EXPECT_TRUE(t.UnPackMessage(R"({"token":"x","expire":"7200"})"));
  EXPECT_EQ(t.Token, "new");
}

// Member names ignore letter case, but header names do not: content-type and Content-Type stay two
// entries. A null header value becomes an empty string. The method is kept as sent, without being
// turned into capitals.
TEST(SchoolUnPack, HTTPRequestMembers) {
  HTTPRequest r;
  ASSERT_FALSE(r.UnPackMessage(
      R"({"Method":"get","token":"t","PATH":"/status","system":"x",)"
      R"("headers":{"content-type":"a/b","Content-Type":"c/d","x":null},"data":{"b":1,"a":"<"},"more":1})"));
  EXPECT_EQ(r.Method, "get");
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(r.Path, "/status");
  EXPECT_EQ(r.SubSystem, "x");
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{
                           {"Content-Type", "c/d"}, {"content-type", "a/b"}, {"x", ""}}));
  // Presence is asserted before the value is encoded, since an absent value would make the next
  // comparison meaningless. The encoded form has sorted keys and an escaped <, unlike the input.
  ASSERT_TRUE(r.Data.Present);
  EXPECT_EQ(utils::EncodeGenericJson(r.Data.Value), R"({"a":"\u003c","b":1})");

  // A missing data member and an explicit null both end with Present false, so later code can't
  // tell them apart and doesn't have to.
  HTTPRequest absent;
  ASSERT_FALSE(absent.UnPackMessage(R"({"path":"/p"})"));
  EXPECT_FALSE(absent.Data.Present);
  EXPECT_TRUE(absent.Headers.empty());

  HTTPRequest null;
  ASSERT_FALSE(null.UnPackMessage(R"({"path":"/p","data":null,"headers":null})"));
  EXPECT_FALSE(null.Data.Present);
}

// An empty method is accepted and stays empty; choosing a default is not the decoder's job. The
// unknown system key is skipped without an error, and array elements keep their order.
TEST(SchoolUnPack, OpenAPIRequestMembers) {
  OpenAPIRequest r;
  ASSERT_FALSE(r.UnPackMessage(
      R"({"method":"","token":"t","path":"/items/list","headers":{"X-A":"1"},"data":[1,"a"],"system":"ignored"})"));
  EXPECT_EQ(r.Method, "");
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(r.Path, "/items/list");
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  ASSERT_TRUE(r.Data.Present);
  EXPECT_EQ(utils::EncodeGenericJson(r.Data.Value), R"([1,"a"])");
}

// The request data is written out again in the normalised form the local server receives.
TEST(SchoolUnPack, RequestDataIsReEncodedNormalised) {
  // The data text is inserted into the body unquoted, so text values in the table bring their own
  // quotes.
  struct Case {
    const char* data;
    const char* want;
  };
  // Numbers go through a double: 9007199254740993 is 2^53 + 1, has no exact double and comes back
  // as ...992. Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that
  // range, so 1e20 is spelled out but 1e21 becomes 1e+21. Values too small for a double become
  // zero and keep their sign. Object keys are sorted, and the last of two equal keys wins.
  const Case cases[] = {
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {R"({"z":2,"A":3,"é":1,"a":{"y":[],"x":{}}})", R"({"A":3,"a":{"x":{},"y":[]},"z":2,"é":1})"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678", "123456789012345680"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1E+2", "100"},
      {"-1.25e-10", "-1.25e-10"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"100", "100"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"[-0,1e-0,-0.0,-0e1,-0.5]", "[-0,1,-0,-0,-0.5]"},
      {R"({"a":-0})", R"({"a":-0})"},
      {R"("-0")", R"("-0")"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("\b\f\u0000\u001f")", R"("\u0008\u000c\u0000\u001f")"},
      {R"("\u007f é \/ \t")", "\"\x7f \xc3\xa9 / \\t\""},
      {R"("\ud800")", R"("�")"},
      {"[true,false,null]", "[true,false,null]"},
      {" { \"k\" : [ 1 , 2 ] } ", R"({"k":[1,2]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"path":"/x","data":)") + c.data + "}";
    HTTPRequest r;
    utils::Error err = r.UnPackMessage(body);
    ASSERT_FALSE(err) << c.data << ": " << err.Text();
    ASSERT_TRUE(r.Data.Present) << c.data;
    EXPECT_EQ(utils::EncodeGenericJson(r.Data.Value), c.want) << c.data;
    // The same body goes through the second request type, because both must give the local server
    // identical data.
    OpenAPIRequest o;
    ASSERT_FALSE(o.UnPackMessage(body)) << c.data;
    EXPECT_EQ(utils::EncodeGenericJson(o.Data.Value), c.want) << c.data;
  }
}

// In data the minus sign of -0 survives, but the expiry is an integer, where -0 is just 0. Text
// that looks like -0, in a token or a path, must not be touched by that handling.
TEST(SchoolUnPack, NegativeZeroOutsideDataStaysAnInteger) {
  JoinResponse r;
  ASSERT_FALSE(r.UnPackMessage(R"({"expire":-0,"token":"-0"})"));
  EXPECT_EQ(r.TokenExpire, 0);
  EXPECT_EQ(r.Token, "-0");
  HTTPRequest h;
  ASSERT_FALSE(h.UnPackMessage(R"({"path":"-0","data":{"n":-0}})"));
  EXPECT_EQ(h.Path, "-0");
  EXPECT_EQ(utils::EncodeGenericJson(h.Data.Value), R"({"n":-0})");
}

TEST(SchoolUnPack, NestingIsBounded) {
  // Builds a body with exactly the given depth. The outer object counts as one level, so one array
  // fewer is added: nested(3) gives {"data":[[]]}. The depth must be at least 1, because depth - 1
  // is unsigned.
  auto nested = [](size_t depth) {
    return std::string(R"({"data":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  HTTPRequest ok;
  ASSERT_FALSE(ok.UnPackMessage(nested(msg::kMaxJsonDepth)));
  EXPECT_TRUE(ok.Data.Present);
  const size_t levels = msg::kMaxJsonDepth - 1;
  EXPECT_EQ(utils::EncodeGenericJson(ok.Data.Value),
            std::string(levels, '[') + std::string(levels, ']'));
  HTTPRequest deep;
  // One level above the limit is refused, one at the limit was accepted, which pins the bound from
  // both sides. The error text is checked as well, so another parse error would not pass for this
  // one.
  utils::Error err = deep.UnPackMessage(nested(msg::kMaxJsonDepth + 1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exceeded max depth");
  // Brackets inside text values do not count.
  HTTPRequest text;
  ASSERT_FALSE(text.UnPackMessage(R"({"path":")" + std::string(20000, '[') + R"("})"));
  EXPECT_EQ(text.Path.size(), 20000u);
}

// Reading and writing out the deepest allowed data needs no deep stack (no recursion): it
// runs on a thread with a small stack.
TEST(SchoolUnPack, DeepDataNeedsNoDeepStack) {
  std::string body = R"({"path":"/p","data":)";
  // Alternates objects and arrays so that both kinds of nesting are covered. With a limit of 4 the
  // data would be {"k":[{"k":-0}]}, three levels inside the outer object. The closing loop counts
  // down with the same parity test, so each bracket closes its own opening one.
  for (size_t i = 1; i < msg::kMaxJsonDepth; ++i) body += i % 2 ? R"({"k":)" : "[";
  body += "-0";
  for (size_t i = msg::kMaxJsonDepth - 1; i >= 1; --i) body += i % 2 ? "}" : "]";
  body += "}";
  // Carries the input to the thread and the results back. The assertions are made on the main
  // thread after the join.
  struct Job {
    const std::string* body;
    bool ok = false;
    size_t size = 0;
  } job{&body};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The stack is 512 KiB. The attribute must be set before pthread_create, since a running
  // thread's stack size is fixed.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  // The request is created and destroyed on this thread, so freeing the nested
                  // value has to fit in the small stack too, not only reading and writing it.
                  HTTPRequest r;
                  j->ok = !r.UnPackMessage(*j->body) && r.Data.Present;
                  j->size = utils::EncodeGenericJson(r.Data.Value).size();
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job is read and before this function returns, because the thread
  // writes to job on this stack frame.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
  // The data is already in normalised form, so writing it out must give the same length: the body
  // without its prefix and without the final brace.
  EXPECT_EQ(job.size, body.size() - std::string(R"({"path":"/p","data":)").size() - 1);
}

// The IP list is left absent, so it travels as null and must come back with its flag unset.
// Packing the decoded object again and comparing the text also covers members that are not checked
// one by one.
TEST(SchoolUnPack, JoinRequestAndStatusRoundTrip) {
  JoinRequest j = NewJoinRequest("u1");
  j.MacList = {"aa"};
  j.MacListPresent = true;
  j.Version = "135";
  j.ClientID = 7;
  std::string body = Packed(j);
  JoinRequest back;
  ASSERT_FALSE(back.UnPackMessage(body));
  EXPECT_EQ(back.MacList, j.MacList);
  EXPECT_TRUE(back.MacListPresent);
  EXPECT_FALSE(back.IPListPresent);
  EXPECT_EQ(back.UUID, "u1");
  EXPECT_EQ(back.Version, "135");
  EXPECT_EQ(back.ClientID, 7);
  EXPECT_EQ(Packed(back), body);

  Status s = NewNodeStatus("u1");
  s.ClientID = 7;
  s.Info.ClientType = 2;
  s.Info.IPAddr = {"10.0.0.1"};
  s.Info.IPAddrPresent = true;
  s.Info.Protocol = 1;
  body = Packed(s);
  Status sb;
  ASSERT_FALSE(sb.UnPackMessage(body));
  EXPECT_EQ(Packed(sb), body);
  // Each value lies just outside its range: 256 is above the largest unsigned byte, -129 is below
  // the smallest signed byte, and the state can't be negative. They must be refused rather than
  // wrapped, as 256 would otherwise turn into 0.
  Status bad;
  EXPECT_TRUE(bad.UnPackMessage(R"({"type":256})"));
  EXPECT_TRUE(bad.UnPackMessage(R"({"protocol":-129})"));
  EXPECT_TRUE(bad.UnPackMessage(R"({"state":-1})"));
}

TEST(SchoolUnPack, RawBodiesAreCopied) {
  std::string in = "\x00\x01 raw"s;
  HTTPResponse h;
  ASSERT_FALSE(h.UnPackMessage(in));
  // Changing the input after decoding shows that the response owns its bytes. The first byte is a
  // zero, so a copy made as a C string would come out empty.
  in[0] = 'x';
  EXPECT_EQ(h.Data, "\x00\x01 raw"s);
  OpenAPIResponse o;
  ASSERT_FALSE(o.UnPackMessage("abc"));
  EXPECT_EQ(o.Data, "abc");
  // A ping response has no content, and whatever arrives as its body is accepted.
  WSPingResponse p;
  EXPECT_FALSE(p.UnPackMessage("anything"));
}

// ---------------------------------------------------------------- topics

TEST(SchoolTopic, InputAndOutputTopics) {
  struct Case {
    std::string got;
    const char* want;
  };
  // The number 0 stands for "any message" and becomes the wildcard #. When the UUID itself is #,
  // the number is dropped, because MQTT allows # only as the last level: GetInputTopic("#", 4) is
  // s/i/#, not s/i/#/4. 4294967295 checks that numbers are printed as unsigned.
  const Case cases[] = {
      {GetInputTopic("u1", 0), "s/i/u1/#"},
      {GetInputTopic("all", 0), "s/i/all/#"},
      {GetInputTopic("u1", 4), "s/i/u1/4"},
      {GetInputTopic("u1", 4294967295u), "s/i/u1/4294967295"},
      {GetInputTopic("#", 4), "s/i/#"},
      {GetOutputTopic("U", msg::IDJoinRequest), "s/o/U/2"},
      {GetOutputTopic("U", msg::IDNodeStatus), "s/o/U/1"},
      {GetOutputTopic("U", msg::IDTokenRequest), "s/o/U/100"},
      {GetOutputTopic("U", 0), "s/o/U/#"},
      {GetOutputTopic("#", 3), "s/o/#"},
      {GetOutputTopic("U", 4294967295u), "s/o/U/4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace mqlib::school
