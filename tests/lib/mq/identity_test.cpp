#include "lib/mq/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/host_addr.h"
#include "lib/utils/http_pool.h"
#include "tests/testutil/loopback.h"
#include "testutil/log_capture.h"

namespace mqlib::mq {
namespace {

using log::Level;

// Both salts are distinctive texts, because the last test searches the log lines for them; a short
// or common word could turn up there by chance.
constexpr char kReqSalt[] = "ab12cd34ef56";           // 12 characters
constexpr char kRespSalt[] = "resp-salt-0123456789";  // 20 characters

class IdentityTest : public ::testing::Test {
 protected:
  // Host, request salt and response salt, in that order. Googletest builds a new fixture for each
  // test, so a test may change the salt or the host without touching the next one.
  AuthSettings settings{"", kReqSalt, kRespSalt};

  // Leaves the address lists and their Present flags at their defaults. The request sign does not
  // depend on them: it covers UUID, salt, name and time.
  static ClientInfo Info(std::string uuid = "U-1234", std::string name = "school") {
    ClientInfo info;
    info.ClientType = SchoolClient;
    info.ClientName = std::move(name);
    info.UUID = std::move(uuid);
    info.Protocol = 1;
    info.Version = "1.3.6";
    return info;
  }
};

// Expected values: printf 'U-1234,ab12cd34ef56,school,1700000000' | md5sum, and so on.
TEST_F(IdentityTest, RequestSignIsMd5OfUuidSaltNameAndTimestamp) {
  // Rows two to four each change one character of one input of the first row, so an input left out
  // of the hash would repeat the first digest. A negative time is hashed with its minus sign, and
  // empty texts keep their commas: the last row hashes ",ab12cd34ef56,,0".
  struct Case {
    const char* uuid;
    const char* name;
    int64_t now;
    const char* want;
  } cases[] = {
      {"U-1234", "school", 1700000000, "f0bcc74858a642ecdf60bb219358ae8a"},
      {"U-1235", "school", 1700000000, "76d03a0f28691282e955e4ad84d5a89f"},
      {"U-1234", "schoo1", 1700000000, "dba84ef9e57ac75e42232ff35fbc48b5"},
      {"U-1234", "school", 1700000001, "fbac3437ebec49924942d8355817b145"},
      {"U-1234", "school", -5, "c04f22facd7f6a1b420654d8c374d9d2"},
      {"", "", 0, "0176af09e25b0d3d58e4b858b5635b7c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.name + " " + std::to_string(c.now));
    EXPECT_EQ(GetAuthReqSign(settings, Info(c.uuid, c.name), c.now), c.want);
    // The same input gives the same sign on every call.
    EXPECT_EQ(GetAuthReqSign(settings, Info(c.uuid, c.name), c.now), c.want);
  }
}

// Same client and time as the first row above, with the salt's last character changed from 6 to 7.
// The digest has to differ from that row's, or the salt would not be part of the hash.
TEST_F(IdentityTest, RequestSignChangesWithTheSalt) {
  settings.RequestSalt = "ab12cd34ef57";
  EXPECT_EQ(GetAuthReqSign(settings, Info(), 1700000000), "c47eff57f4fd43d5eb3cfdeab5ee0329");
}

// The sign for 1700000100 is the one that the good answers below carry. The sign for time 0 comes
// back in AnswerCases as well: an answer without data leaves the time at 0, so that digest is what
// the check computes and logs.
TEST_F(IdentityTest, ResponseSignUsesTheAnswerSalt) {
  EXPECT_EQ(GetAuthResponseSign(settings, Info(), 1700000100), "ef323a2a3401af52e1ef47b6d104db54");
  EXPECT_EQ(GetAuthResponseSign(settings, Info(), 0), "3f406e7a0f8009dff8c0b654adc33213");
}

TEST_F(IdentityTest, RequestJsonHasFieldOrderEscapesAndListForms) {
  ClientAuth auth;
  auth.Info = Info("u<1>&\"", "school");
  auth.Info.MacAddr = {"02:00:00:aa:bb:cc", "02:00:00:aa:bb:cd"};
  auth.Info.MacAddrPresent = true;
  auth.Info.IPAddrPresent = false;  // could not be read: null
  auth.Timestamp = 1700000000;
  auth.Sign = "f0bcc74858a642ecdf60bb219358ae8a";
  EXPECT_EQ(
      EncodeClientAuth(auth),
      R"({"info":{"type":2,"name":"school","uuid":"u\u003c1\u003e\u0026\"",)"
      R"("mac_addr":["02:00:00:aa:bb:cc","02:00:00:aa:bb:cd"],"ip":null,"protocol":1,)"
      R"("version":"1.3.6"},"timestamp":1700000000,"sign":"f0bcc74858a642ecdf60bb219358ae8a"})");

  // MacAddrPresent is still true from above, so the emptied list is written as [] and not as null.
  // The sign is copied as given and not computed again for the new timestamp.
  auth.Info.MacAddr.clear();
  auth.Info.IPAddrPresent = true;  // read, but empty: []
  auth.Timestamp = -1;
  EXPECT_EQ(EncodeClientAuth(auth),
            R"({"info":{"type":2,"name":"school","uuid":"u\u003c1\u003e\u0026\"",)"
            R"("mac_addr":[],"ip":[],"protocol":1,)"
            R"("version":"1.3.6"},"timestamp":-1,"sign":"f0bcc74858a642ecdf60bb219358ae8a"})");
}

TEST_F(IdentityTest, UrlDropsEveryTrailingSlash) {
  // Slashes go from the end only: the one inside lb.example.com/base/ stays, and a port is left
  // alone. Without the trimming, "lb.example.com/" would give a double slash before lb/node.
  const std::pair<const char*, const char*> cases[] = {
      {"lb.example.com", "https://lb.example.com/lb/node/get-client-id"},
      {"lb.example.com/", "https://lb.example.com/lb/node/get-client-id"},
      {"lb.example.com///", "https://lb.example.com/lb/node/get-client-id"},
      {"127.0.0.1:8443//", "https://127.0.0.1:8443/lb/node/get-client-id"},
      {"lb.example.com/base/", "https://lb.example.com/base/lb/node/get-client-id"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(getAuthURL(host), want) << host;
}

TEST_F(IdentityTest, NewClientInfoFillsIdentityAndAddressLists) {
  ClientInfo info = NewClientInfo("U-9", "school", SchoolClient, "1.3.6");
  EXPECT_EQ(info.ClientType, 2);
  EXPECT_EQ(info.ClientName, "school");
  EXPECT_EQ(info.UUID, "U-9");
  EXPECT_EQ(info.Protocol, 1);
  EXPECT_EQ(info.Version, "1.3.6");
  // The expected addresses are read from the machine again, since they differ from host to host.
  // The comparison includes their order and assumes that no interface changes between the two
  // readings.
  std::vector<std::string> ips, macs;
  ASSERT_FALSE(utils::GetHostIP(ips));
  ASSERT_FALSE(utils::GetHostMac(macs));
  EXPECT_TRUE(info.IPAddrPresent);
  EXPECT_TRUE(info.MacAddrPresent);
  EXPECT_EQ(info.IPAddr, ips);
  EXPECT_EQ(info.MacAddr, macs);
}

// The answer cases: body -> error text ("" = accepted) and the warning logged.
TEST_F(IdentityTest, AnswerCases) {
  const std::string good = "ef323a2a3401af52e1ef47b6d104db54";  // U-1234/school/1700000100
  // A body that does not have the expected JSON types fails with "get auth ret failed", and this
  // comes before the status: status 1 with a numeric message is reported as unreadable. A non-zero
  // status then fails with the answer's message. Status 0 goes on to the sign check, which also
  // turns away an answer without data.
  struct Case {
    std::string name;
    std::string body;
    std::string wantErr;
    std::string wantWarn;  // exact warning, or a prefix when it ends with "*"
  } cases[] = {
      {"good",
       R"({"status":0,"message":"ok","data":{"id":7,"broker":"tcps://b.example:1884","sign":")" +
           good + R"(","time":1700000100}})",
       "", ""},
      {"keys in any case, unknown keys ignored",
       R"({"STATUS":0,"Extra":[1,2],"Data":{"ID":7,"Broker":"tcps://b.example:1884","Sign":")" +
           good + R"(","TIME":1700000100,"more":{}}})",
       "", ""},
      {"status 2 with message", R"({"status":2,"message":"school is online"})",
       "get client id failed, message:school is online",
       R"(get client id failed, msg:{"status":2,"message":"school is online"}, status:2, message:school is online)"},
      {"status 3 without message", R"({"status":3})", "get client id failed, message:",
       R"(get client id failed, msg:{"status":3}, status:3, message:)"},
      {"status 0 without data", R"({"status":0,"message":"ok"})", "sign failed",
       "get invalid sign: new:3f406e7a0f8009dff8c0b654adc33213"},
      {"null answer", "null", "sign failed",
       "get invalid sign: new:3f406e7a0f8009dff8c0b654adc33213"},
      {"upper-case sign",
       R"({"status":0,"data":{"id":7,"broker":"b","sign":"EF323A2A3401AF52E1EF47B6D104DB54","time":1700000100}})",
       "sign failed", "get invalid sign:EF323A2A3401AF52E1EF47B6D104DB54 new:" + good},
      {"sign for another time",
       R"({"status":0,"data":{"id":7,"broker":"b","sign":")" + good + R"(","time":1700000101}})",
       "sign failed", "get invalid sign:" + good + " new:*"},
      {"not JSON", "<html>bad gateway</html>", "get auth ret failed", "get auth ret failed, err:*"},
      {"empty body", "", "get auth ret failed", "get auth ret failed, err:*"},
      {"trailing garbage", R"({"status":0} x)", "get auth ret failed",
       "get auth ret failed, err:*"},
      {"array", "[1]", "get auth ret failed", "get auth ret failed, err:*"},
      {"status as text", R"({"status":"0"})", "get auth ret failed", "get auth ret failed, err:*"},
      {"status as fraction", R"({"status":0.5})", "get auth ret failed",
       "get auth ret failed, err:*"},
      {"data as list", R"({"status":0,"data":[]})", "get auth ret failed",
       "get auth ret failed, err:*"},
      {"id as text",
       R"({"status":0,"data":{"id":"7","broker":"b","sign":")" + good + R"(","time":1700000100}})",
       "get auth ret failed", "get auth ret failed, err:*"},
      {"time as text",
       R"({"status":0,"data":{"id":7,"broker":"b","sign":")" + good + R"(","time":"1700000100"}})",
       "get auth ret failed", "get auth ret failed, err:*"},
      {"message as number", R"({"status":1,"message":5})", "get auth ret failed",
       "get auth ret failed, err:*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new capture and a new ret, so the line count and the id checked below can't
    // be left over from the case before.
    testutil::LogCapture logs;
    ClientAuthRet ret;
    utils::Error err = checkAuthAnswer(settings, c.body, Info(), ret);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(static_cast<bool>(err), !c.wantErr.empty());
    auto lines = logs.Lines();
    // An empty wantWarn marks an accepted answer, which must fill ret and log nothing. The
    // continue is also needed because back() below must not be called on an empty string.
    if (c.wantWarn.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(ret.ID, 7);
      EXPECT_EQ(ret.Broker, "tcps://b.example:1884");
      EXPECT_EQ(ret.Sign, good);
      EXPECT_EQ(ret.Time, 1700000100);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, Level::Warning);
    // The star stands for text that is not pinned down. For "get auth ret failed, err:*" the 25
    // characters before the star must match, and the line must be longer than that, so that some
    // detail follows.
    if (c.wantWarn.back() == '*') {
      std::string prefix = c.wantWarn.substr(0, c.wantWarn.size() - 1);
      EXPECT_EQ(lines[0].second.substr(0, prefix.size()), prefix) << lines[0].second;
      EXPECT_GT(lines[0].second.size(), prefix.size());
    } else {
      EXPECT_EQ(lines[0].second, c.wantWarn);
    }
    // A refused answer hands out no id, even where the body carried one: the upper-case sign case
    // holds id 7 and still ends with 0.
    EXPECT_EQ(ret.ID, 0);
  }
}

TEST_F(IdentityTest, AnswerWithIdZeroIsTakenAsItIs) {
  ClientAuthRet ret;
  // Starts at a value the answer does not hold, so the 0 read afterwards proves that the field was
  // written and not just left alone.
  ret.ID = 99;
  std::string body =
      R"({"status":0,"data":{"id":0,"broker":"","sign":"ef323a2a3401af52e1ef47b6d104db54","time":1700000100}})";
  EXPECT_FALSE(checkAuthAnswer(settings, body, Info(), ret));
  EXPECT_EQ(ret.ID, 0);
  EXPECT_EQ(ret.Broker, "");
}

// A port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // The member initialisers run before this body, so the port that BindLoopback stores in port_
  // stays. Keeping the socket open holds the port for as long as the test needs it.
  RefusingPort() { fd_ = testutil::BindLoopback(port_, -1); }
  ~RefusingPort() {
    // A negative descriptor means that no socket was obtained, and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(IdentityTest, UnreachableLoadBalancerFailsWithHttpRequestFailed) {
  RefusingPort refusing;
  // 0 is the initial value of port_, so it means that binding failed; stop before a URL is built
  // from it.
  ASSERT_NE(refusing.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(refusing.port());
  // The two slashes must vanish from the URL, which is built below from the host without them.
  settings.Host = host + "//";
  std::string url = "https://" + host + "/lb/node/get-client-id";

  testutil::LogCapture logs;
  ClientAuthRet ret;
  ClientInfo info;
  utils::Error err =
      GetClientIDAndAuthClient(settings, "U-1234", "school", SchoolClient, "1.3.6", ret, info);
  EXPECT_EQ(err.Text(), "http request failed");

  auto lines = logs.Lines();
  // The order is fixed: the URL first, then the cause of the failed post, then the error with the
  // posted body. The wording of the cause is left open; its prefix must match and something must
  // follow it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            (testutil::LogCapture::Line{Level::Debug, "get mqtt client auth url :" + url}));
  EXPECT_EQ(lines[1].first, Level::Debug);
  std::string dbg = "http post url:" + url + " failed, error:";
  EXPECT_EQ(lines[1].second.substr(0, dbg.size()), dbg) << lines[1].second;
  EXPECT_GT(lines[1].second.size(), dbg.size());
  EXPECT_EQ(lines[2].first, Level::Error);
  // The body holds this machine's addresses and the current time, so it is matched in two pieces:
  // this head up to mac_addr, then the part from protocol to timestamp.
  std::string head = "http posrt failed, url:" + url +
                     ", post:" + R"({"info":{"type":2,"name":"school","uuid":"U-1234","mac_addr":)";
  EXPECT_EQ(lines[2].second.substr(0, head.size()), head) << lines[2].second;
  EXPECT_NE(lines[2].second.find(R"(,"protocol":1,"version":"1.3.6"},"timestamp":)"),
            std::string::npos);
  // The salts never show.
  for (const auto& l : lines) {
    EXPECT_EQ(l.second.find(kReqSalt), std::string::npos) << l.second;
    EXPECT_EQ(l.second.find(kRespSalt), std::string::npos) << l.second;
  }
}

// Without waiting: the same exchange on a pool of the caller's, returning at once; the
// outcome comes once, from the pool's worker, with the same error.
TEST_F(IdentityTest, ExchangeWithoutWaitingEndsOnThePoolsWorker) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  settings.Host = "127.0.0.1:" + std::to_string(refusing.port());
  testutil::LogCapture logs;
  utils::HttpPool pool;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::string err;
  std::thread::id thread;
  GetClientIDAndAuthClientAsync(settings, pool, "U-1234", "school", SchoolClient, "1.3.6",
                                [&](const utils::Error& e, ClientAuthRet, ClientInfo) {
                                  std::lock_guard<std::mutex> lock(mu);
                                  ++calls;
                                  err = e.Text();
                                  thread = std::this_thread::get_id();
                                  cv.notify_all();
                                });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, "http request failed");
  EXPECT_NE(thread, std::this_thread::get_id());
  const std::string head =
      "http posrt failed, url:https://" + settings.Host + "/lb/node/get-client-id, post:";
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    logged = logged || (l.first == Level::Error && l.second.rfind(head, 0) == 0);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace mqlib::mq
