#include "lib/mq/identity.h"

#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "lib/utils/host_addr.h"
#include "lib/utils/http_pool.h"
#include "lib/utils/http_post.h"
#include "lib/utils/json_read.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::mq {
namespace {

constexpr std::string_view kAuthPath = "lb/node/get-client-id";

// Writes two characters per digest byte, high half first: 0x3a becomes "3a". The 16 bytes of an
// MD5 digest give 32 characters, always in lower case, which matters because signs are compared as
// plain text.
std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    // Only possible when the crypto library lacks MD5 altogether.
    log::Panicf("md5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Joins the fields in a fixed order that both ends must share. UUID "u1", salt "s", name "n" and
// time 1700000000 give the text "u1,s,n,1700000000", which is then hashed.
std::string sign(const ClientInfo& info, const std::string& salt, int64_t now) {
  std::string text;
  // The 24 spare bytes hold the three commas and the longest 64-bit decimal, 20 characters with
  // its sign.
  text.reserve(info.UUID.size() + salt.size() + info.ClientName.size() + 24);
  text += info.UUID;
  text += ',';
  text += salt;
  text += ',';
  text += info.ClientName;
  text += ',';
  text += std::to_string(now);
  return md5Hex(text);
}

utils::Error decodeAuthRet(const utils::jsonread::Json& v, ClientAuthRet& out) {
  namespace jr = utils::jsonread;
  bool isNull = false;
  if (utils::Error err = jr::ExpectObject(v, "ClientAuthRet", isNull)) return err;
  // A null counts as absent data: no error, and `out` keeps its zero values. A field of the wrong
  // type, in contrast, fails the whole answer.
  if (isNull) return {};
  if (utils::Error err = jr::ReadInt(v, "id", out.ID)) return err;
  if (utils::Error err = jr::ReadString(v, "broker", out.Broker)) return err;
  if (utils::Error err = jr::ReadString(v, "sign", out.Sign)) return err;
  if (utils::Error err = jr::ReadInt(v, "time", out.Time)) return err;
  return {};
}

}  // namespace

ClientInfo NewClientInfo(const std::string& uuid, const std::string& clientName, uint8_t clientType,
                         const std::string& ver) {
  ClientInfo info;
  info.ClientType = clientType;
  info.ClientName = clientName;
  info.UUID = uuid;
  info.Protocol = 1;
  info.Version = ver;
  // The getters return an error, which is true on failure, so the negation reads as "the list was
  // obtained". A failure here does not stop the exchange; the list is just marked absent.
  info.MacAddrPresent = !utils::GetHostMac(info.MacAddr);
  info.IPAddrPresent = !utils::GetHostIP(info.IPAddr);
  return info;
}

std::string GetAuthReqSign(const AuthSettings& settings, const ClientInfo& info, int64_t now) {
  return sign(info, settings.RequestSalt, now);
}

std::string GetAuthResponseSign(const AuthSettings& settings, const ClientInfo& info, int64_t now) {
  return sign(info, settings.ResponseSalt, now);
}

void WriteClientInfo(utils::JsonWriter& w, const ClientInfo& info) {
  w.BeginObject();
  w.Key("type").Uint(info.ClientType);
  w.Field("name", info.ClientName);
  w.Field("uuid", info.UUID);
  // The flag travels with the list because an absent list and an empty one are different things in
  // the JSON.
  w.Key("mac_addr").StringList(info.MacAddr, info.MacAddrPresent);
  w.Key("ip").StringList(info.IPAddr, info.IPAddrPresent);
  w.Key("protocol").Int(info.Protocol);
  w.Field("version", info.Version);
  w.EndObject();
}

std::string EncodeClientAuth(const ClientAuth& auth) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("info");
  WriteClientInfo(w, auth.Info);
  w.Key("timestamp").Int(auth.Timestamp);
  w.Field("sign", auth.Sign);
  w.EndObject();
  return w.Take();
}

utils::Error DecodeRespStatus(std::string_view body, RespStatus& out) {
  namespace jr = utils::jsonread;
  jr::Json doc;
  if (utils::Error err = jr::Parse(body, doc)) return err;
  bool isNull = false;
  if (utils::Error err = jr::ExpectObject(doc, "RespStatus", isNull)) return err;
  // A body of null decodes without error and leaves Status at 0, the success value.
  // checkAuthAnswer still turns it down, because the empty sign cannot equal 32 hex characters.
  // The same holds for an answer without "data".
  if (isNull) return {};
  if (utils::Error err = jr::ReadInt(doc, "status", out.Status)) return err;
  if (utils::Error err = jr::ReadString(doc, "message", out.Message)) return err;
  if (const jr::Json* data = jr::Find(doc, "data")) {
    if (utils::Error err = decodeAuthRet(*data, out.Data)) return err;
  }
  return {};
}

std::string getAuthURL(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string url = "https://";
  url += host;
  url += '/';
  url += kAuthPath;
  return url;
}

utils::Error checkAuthAnswer(const AuthSettings& settings, std::string_view body,
                             const ClientInfo& info, ClientAuthRet& ret) {
  RespStatus resp;
  if (utils::Error err = DecodeRespStatus(body, resp)) {
    log::Warnf("get auth ret failed, err:{}", utils::PrintableForLog(err.Text()));
    return utils::Error("get auth ret failed");
  }
  if (resp.Status != AuthRetSuccess) {
    log::Warnf("get client id failed, msg:{}, status:{}, message:{}", utils::MaskedForLog(body),
               resp.Status, utils::PrintableForLog(resp.Message));
    return utils::Error("get client id failed, message:" + resp.Message);
  }
  std::string expect = GetAuthResponseSign(settings, info, resp.Data.Time);
  if (resp.Data.Sign != expect) {
    log::Warnf("get invalid sign:{} new:{}", utils::PrintableForLog(resp.Data.Sign), expect);
    return utils::Error("sign failed");
  }
  ret = std::move(resp.Data);
  return {};
}

void GetClientIDAndAuthClientAsync(const AuthSettings& settings, utils::HttpPool& pool,
                                   const std::string& uuid, const std::string& clientName,
                                   uint8_t clientType, const std::string& ver, AuthDone done) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ClientAuth auth;
  auth.Info = NewClientInfo(uuid, clientName, clientType, ver);
  auth.Timestamp = now;
  auth.Sign = GetAuthReqSign(settings, auth.Info, now);
  std::string post = EncodeClientAuth(auth);

  std::string url = getAuthURL(settings.Host);
  log::Debugf("get mqtt client auth url :{}", utils::PrintableForLog(utils::MaskUrlQuery(url)));

  utils::HttpPostAsync(pool, url, post,
                       [settings, url, post, info = std::move(auth.Info), done = std::move(done)](
                           utils::RetCode rc, std::string body) mutable {
                         if (rc != utils::ReturnOk) {
                           log::Errorf("http posrt failed, url:{}, post:{}",
                                       utils::PrintableForLog(utils::MaskUrlQuery(url)),
                                       utils::PrintableForLog(post));
                           done(utils::Error("http request failed"), {}, {});
                           return;
                         }
                         log::Debugf("get auth result:{}", utils::MaskedForLog(body));
                         ClientAuthRet answer;
                         if (utils::Error err = checkAuthAnswer(settings, body, info, answer)) {
                           done(err, {}, {});
                           return;
                         }
                         done({}, std::move(answer), std::move(info));
                       });
}

utils::Error GetClientIDAndAuthClient(const AuthSettings& settings, const std::string& uuid,
                                      const std::string& clientName, uint8_t clientType,
                                      const std::string& ver, ClientAuthRet& ret,
                                      ClientInfo& info) {
  struct outcome {
    utils::Error err;
    ClientAuthRet ret;
    ClientInfo info;
  };
  auto result = std::make_shared<std::promise<outcome>>();
  auto future = result->get_future();
  GetClientIDAndAuthClientAsync(settings, utils::SharedHttpPool(), uuid, clientName, clientType,
                                ver,
                                [result](const utils::Error& err, ClientAuthRet r, ClientInfo i) {
                                  result->set_value(outcome{err, std::move(r), std::move(i)});
                                });
  outcome o = future.get();
  if (o.err) return o.err;
  ret = std::move(o.ret);
  info = std::move(o.info);
  return {};
}

}  // namespace mqlib::mq
