// mqtt_probe: drives one messaging client of the library from a test script.
//
//   mqtt_probe --mode client|school|group --uuid U [options]
//     --mode client   mq::NewClient with the school node's configuration (GetDefaultConfig)
//                     and MQTT client ID --client-id (default "school__<lb-id>")
//     --mode school   protocol::NewSchoolClient (load-balancer exchange at --lb-host)
//     --mode group    protocol::NewGroupSchoolClient (--broker, the UUID as client ID)
//   options: --broker URL  --lb-id N (client mode)  --client-id ID  --version V
//            --password P (broker password)  --ca FILE (broker CA file)
//            --lb-host HOST --lb-request-salt S --lb-response-salt S
//            --subscribe TOPIC:QOS (repeatable; default s/i/U/# and s/i/all/# with QoS 1)
//            --no-subscribe (no owner subscriptions: only the response subscription)
//            --join-on-up (on every ConnectSuccess, a task sends a correlated request on
//            s/o/U/2 expecting 3, as the cloud link's join does; result {"cmd":"join",...})
//            --request-timeout N  --log-level L  --fast-waits (factory waits are only
//            reported, not slept)  --echo (answer every request with code 0, message ID
//            + 1 and the same body, from a task of its own)
//
// Standard output: one JSON object per line, events and command results:
//   {"event":"wait","seconds":N}      a factory wait (with --fast-waits)
//   {"event":"ready","id":N,"lb_id":N}
//   {"event":"state","state":N}       every connection-state report
//   {"event":"request","topic":T,"msg_id":N,"client_id":C,"body":B,"peer":null|{...}}
//   {"cmd":NAME,"err":TEXT,...}       after each command (err empty on success)
// Standard input: one command per line, fields separated by single spaces; BODY is the
// rest of the line:
//   sync TOPIC QOS EXPECT BODY      SendSyncRequestMessage (EXPECT 0: any message ID)
//   syncn N TOPIC EXPECT BODY       N of them at once, from N tasks
//   req TOPIC QOS BODY              SendRequestMessage
//   resp RTOPIC SEQ CODE MSGID BODY SendResponseMessage to RTOPIC (a response base)
//   respnil CODE MSGID              SendResponseMessage without a peer
//   retain TOPIC BODY               SendRetainMessage
//   status                          SendNodeStatus
//   disconnect                      Disconnect
//   drop                            releases the client (after disconnect)
//   quit
// Logs of the library go to standard error.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/configure/config.h"
#include "lib/mq/client.h"
#include "lib/mq/sequence.h"
#include "lib/protocol/school_client.h"
#include "lib/protocol/school_client_deps.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/log.h"
#include "lib/utils/task.h"

using namespace mqlib;

namespace {

std::mutex gOutMu;

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct options {
  std::string mode = "client";
  std::string uuid;
  std::string broker;
  int64_t lbID = 0;
  std::string clientID;
  std::string version = "1.0.0";
  std::vector<mq::TopicQos> subscribes;
  bool fastWaits = false;
  bool echo = false;
  bool noSubscribe = false;
  bool joinOnUp = false;
  uint32_t requestTimeout = 0;
};

std::string rest(std::istringstream& in) {
  std::string r;
  std::getline(in, r);
  if (!r.empty() && r[0] == ' ') r.erase(0, 1);
  return r;
}

void syncResult(const utils::Error& err, const mq::ResMsg& r, int index) {
  utils::JsonWriter w;
  w.BeginObject().Field("cmd", "sync").Field("err", err.Text()).Field("index", index);
  if (!err) w.Field("id", uint64_t(r.ID)).Field("code", unsigned(r.Code)).Field("msg", r.Msg);
  w.EndObject();
  emit(w.Str());
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  auto& cs = configure::Global().CloudServer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mode")
      o.mode = next();
    else if (a == "--uuid")
      o.uuid = next();
    else if (a == "--broker")
      o.broker = next();
    else if (a == "--lb-id")
      o.lbID = std::stoll(next());
    else if (a == "--client-id")
      o.clientID = next();
    else if (a == "--version")
      o.version = next();
    else if (a == "--password")
      cs.BrokerPassword = next();
    else if (a == "--ca")
      cs.BrokerCaFile = next();
    else if (a == "--lb-host")
      cs.Host = next();
    else if (a == "--lb-request-salt")
      cs.LbRequestSalt = next();
    else if (a == "--lb-response-salt")
      cs.LbResponseSalt = next();
    else if (a == "--request-timeout")
      o.requestTimeout = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--log-level")
      log::SetLevel(log::ParseLevel(next()));
    else if (a == "--fast-waits")
      o.fastWaits = true;
    else if (a == "--echo")
      o.echo = true;
    else if (a == "--no-subscribe")
      o.noSubscribe = true;
    else if (a == "--join-on-up")
      o.joinOnUp = true;
    else if (a == "--subscribe") {
      std::string s = next();
      auto colon = s.rfind(':');
      o.subscribes.push_back(
          {s.substr(0, colon), static_cast<uint8_t>(std::stoi(s.substr(colon + 1)))});
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (o.subscribes.empty() && !o.noSubscribe) {
    o.subscribes.push_back({"s/i/" + o.uuid + "/#", 1});
    o.subscribes.push_back({"s/i/all/#", 1});
  }
  mq::Init(1000, 0);

  utils::TaskGroup echoTasks;
  mq::MessageHandler handler = [&](mq::Client* c, const topic::Value& tv, std::string_view body,
                                   const std::optional<mq::PeerInfo>& peer) -> utils::Error {
    utils::JsonWriter w;
    w.BeginObject()
        .Field("event", "request")
        .Field("client", tv.Client)
        .Field("direction", tv.Direction_);
    w.Field("client_id", tv.ClientID).Field("msg_id", uint64_t(tv.MsgID)).Field("body", body);
    w.Key("peer");
    if (peer) {
      w.BeginObject()
          .Field("response_topic", peer->responseTopic)
          .Field("seq", unsigned(peer->seqID))
          .EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
    emit(w.Str());
    if (o.echo && peer) {
      std::string b(body);
      auto p = *peer;
      uint32_t id = tv.MsgID + 1;
      echoTasks.Go("echo", [c, b, p, id] { c->SendResponseMessage(p, 0, id, b); });
    }
    return {};
  };
  utils::TaskGroup joinTasks;
  mq::ConnectStatusHandler onState = [&](mq::Client* c, mq::ConnectState s) {
    emit("{\"event\":\"state\",\"state\":" + std::to_string(int(s)) + "}");
    if (s == mq::ConnectSuccess && o.joinOnUp) {
      // Called with the client's lock held: only start a task.
      std::string topic = "s/o/" + o.uuid + "/2";
      joinTasks.Go("join", [c, topic] {
        mq::ResMsg r;
        utils::Error e = c->SendSyncRequestMessage(topic, 1, "{}", utils::SomeU32(3), r);
        utils::JsonWriter w;
        w.BeginObject()
            .Field("cmd", "join")
            .Field("err", e.Text())
            .Field("id", uint64_t(r.ID))
            .EndObject();
        emit(w.Str());
      });
    }
  };

  protocol::factoryDeps deps = protocol::defaultFactoryDeps();
  if (o.fastWaits) {
    // The waits are reported and last no time at all.
    deps.second = std::chrono::steady_clock::duration::zero();
    deps.onWait = [](int s) { emit("{\"event\":\"wait\",\"seconds\":" + std::to_string(s) + "}"); };
  }

  std::shared_ptr<mq::Client> client;
  utils::Error err;
  if (o.mode == "school") {
    err = protocol::newSchoolClientWith(deps, o.version, o.uuid, o.subscribes, handler, onState,
                                        client);
  } else if (o.mode == "group") {
    err = protocol::newGroupSchoolClientWith(deps, o.broker, o.version, o.uuid, o.subscribes,
                                             handler, onState, client);
  } else {
    mq::Config cfg;
    cfg.Broker = o.broker;
    cfg.ClientID = o.lbID;
    cfg.Info = deps.clientInfo(o.uuid, "school", mq::SchoolClient, o.version);
    cfg.RequestTimeout = o.requestTimeout;
    protocol::GetDefaultConfig(cfg);
    cfg.SubscribeParam = o.subscribes;
    cfg.ConnectHandler = onState;
    cfg.BrokerPassword = cs.BrokerPassword;
    cfg.BrokerCAFile = cs.BrokerCaFile;
    std::string id = o.clientID.empty() ? "school__" + std::to_string(o.lbID) : o.clientID;
    err = mq::NewClient(id, &cfg, handler, client);
  }
  if (err) {
    emit("{\"event\":\"error\",\"err\":\"" + err.Text() + "\"}");
    return 1;
  }
  emit("{\"event\":\"ready\",\"id\":" + std::to_string(client->GetClientID()) +
       ",\"lb_id\":" + std::to_string(client->GetLoadBalanceClientID()) + "}");

  utils::TaskGroup cmdTasks;
  bool disconnected = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (!client && cmd != "drop") {
      emit("{\"cmd\":\"" + cmd + "\",\"err\":\"no client\"}");
      continue;
    }
    if (cmd == "sync") {
      std::string topic;
      int qos = 1;
      uint32_t expect = 0;
      in >> topic >> qos >> expect;
      std::string body = rest(in);
      auto c = client;
      cmdTasks.Go("sync", [c, topic, qos, expect, body] {
        mq::ResMsg r;
        utils::U32 e;
        if (expect) e = utils::SomeU32(expect);
        utils::Error se = c->SendSyncRequestMessage(topic, static_cast<uint8_t>(qos), body, e, r);
        syncResult(se, r, 0);
      });
    } else if (cmd == "syncn") {
      int n = 0;
      std::string topic;
      uint32_t expect = 0;
      in >> n >> topic >> expect;
      std::string body = rest(in);
      for (int k = 0; k < n; ++k) {
        auto c = client;
        cmdTasks.Go("sync", [c, topic, expect, body, k] {
          mq::ResMsg r;
          utils::U32 e;
          if (expect) e = utils::SomeU32(expect);
          utils::Error se = c->SendSyncRequestMessage(topic, 1, body + std::to_string(k), e, r);
          syncResult(se, r, k);
        });
      }
    } else if (cmd == "req") {
      std::string topic;
      int qos = 1;
      in >> topic >> qos;
      err = client->SendRequestMessage(topic, static_cast<uint8_t>(qos), rest(in));
      emit("{\"cmd\":\"req\",\"err\":\"" + err.Text() + "\"}");
    } else if (cmd == "resp") {
      std::string rtopic;
      unsigned seq = 0, code = 0;
      uint32_t msgID = 0;
      in >> rtopic >> seq >> code >> msgID;
      mq::PeerInfo p{rtopic, static_cast<uint16_t>(seq)};
      err = client->SendResponseMessage(p, static_cast<uint8_t>(code), msgID, rest(in));
      emit("{\"cmd\":\"resp\",\"err\":\"" + err.Text() + "\"}");
    } else if (cmd == "respnil") {
      unsigned code = 0;
      uint32_t msgID = 0;
      in >> code >> msgID;
      err = client->SendResponseMessage(std::nullopt, static_cast<uint8_t>(code), msgID, "");
      emit("{\"cmd\":\"respnil\",\"err\":\"" + err.Text() + "\"}");
    } else if (cmd == "retain") {
      std::string topic;
      in >> topic;
      err = client->SendRetainMessage(topic, rest(in));
      emit("{\"cmd\":\"retain\",\"err\":\"" + err.Text() + "\"}");
    } else if (cmd == "status") {
      int ret = protocol::SendNodeStatus(client.get());
      emit("{\"cmd\":\"status\",\"err\":\"\",\"ret\":" + std::to_string(ret) + "}");
    } else if (cmd == "disconnect") {
      disconnected = true;
      err = client->Disconnect();
      emit("{\"cmd\":\"disconnect\",\"err\":\"" + err.Text() + "\"}");
    } else if (cmd == "drop") {
      cmdTasks.JoinAll();
      echoTasks.JoinAll();
      joinTasks.JoinAll();
      client.reset();
      emit("{\"cmd\":\"drop\",\"err\":\"\"}");
    } else if (!cmd.empty()) {
      emit("{\"cmd\":\"" + cmd + "\",\"err\":\"unknown command\"}");
    }
  }
  cmdTasks.JoinAll();
  echoTasks.JoinAll();
  joinTasks.JoinAll();
  if (client) {
    if (!disconnected) client->Disconnect();
    client.reset();
  }
  // The client's destruction may still run on the reaper's task (its last reference let go
  // of on the library's or the I/O context's thread): the probe ends here, without the
  // end-of-process clean-up (OpenSSL's, the leak check's) that would race it.
  std::fflush(nullptr);
  std::_Exit(0);
}
