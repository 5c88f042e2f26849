// lb_client: one load-balancer exchange of the library, for the end-to-end tests.
//
//   lb_client CONFIG_FILE UUID [VERSION]
//
// Loads the library's configuration record from CONFIG_FILE (cloud_server.host,
// lb_request_salt, lb_response_salt), sets the log threshold to debug (log lines go to
// standard error) and runs GetClientIDAndAuthClient(those settings, UUID, "school", SchoolClient,
// VERSION, default "1.3.6"). Standard output: one JSON line
//   {"err":TEXT,"id":N,"broker":B,"sign":S,"time":T,"info":{...}}
// with err empty on success; "info" is the identity that was sent (null on failure).

#include <cstdio>
#include <string>

#include "lib/configure/config.h"
#include "lib/mq/identity.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/log.h"

int main(int argc, char** argv) {
  using namespace mqlib;
  if (argc < 3) {
    std::fprintf(stderr, "usage: lb_client CONFIG_FILE UUID [VERSION]\n");
    return 2;
  }
  configure::Init(argv[1]);
  log::SetLevel(log::Level::Debug);

  mq::ClientAuthRet ret;
  mq::ClientInfo info;
  const auto& cs = configure::Global().CloudServer;
  const mq::AuthSettings settings{cs.Host, cs.LbRequestSalt, cs.LbResponseSalt};
  utils::Error err = mq::GetClientIDAndAuthClient(settings, argv[2], "school", mq::SchoolClient,
                                                  argc > 3 ? argv[3] : "1.3.6", ret, info);
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("err", err.Text());
  w.Key("id").Int(ret.ID);
  w.Field("broker", ret.Broker);
  w.Field("sign", ret.Sign);
  w.Key("time").Int(ret.Time);
  w.Key("info");
  if (err) {
    w.Null();
  } else {
    mq::WriteClientInfo(w, info);
  }
  w.EndObject();
  std::printf("%s\n", w.Str().c_str());
  return 0;
}
