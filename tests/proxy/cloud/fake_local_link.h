#pragma once
// Stands in for the local link (the local server's WebSocket side) as the cloud link sees
// it: records every call and can stall a request as a local server that stops reading.
// Reports to the test's Recorder.

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "proxy/manager/manager.h"
#include "tests/proxy/cloud/recorder.h"

namespace cloudtest {

using mqlib::ws_msg::CloudState;
using mqlib::ws_msg::PeerType;

struct CloudInfoCall {
  PeerType peer;
  std::string token;
  CloudState state;
  bool operator==(const CloudInfoCall& o) const {
    return peer == o.peer && token == o.token && state == o.state;
  }
};

inline std::ostream& operator<<(std::ostream& os, const CloudInfoCall& c) {
  return os << "{peer " << int(c.peer) << ", token '" << c.token << "', state " << int(c.state)
            << "}";
}

struct RequestCall {
  std::string data;
  uint32_t id;
  PeerType peer;
};

class FakeWebsocket : public proxy::manager::IWebsocket {
 public:
  explicit FakeWebsocket(Recorder& rec) : rec_(rec) {}
  void Run() override {}
  std::string Name() const override { return "fake-websocket"; }
  void CloudDisconnected(PeerType peer) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      disconnected.push_back(peer);
    }
    rec_.cv.notify_all();
  }
  void RecvMsgFromCloud(const mqlib::ws_msg::Pack& m) override {
    std::string json;
    if (auto err = m.PackMessage(json)) json = "pack error: " + err.Text();
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      fromCloud.push_back(std::move(json));
    }
    rec_.cv.notify_all();
  }
  proxy::utils::RetCode RequestMsgFromCloud(const std::string& data, uint32_t id,
                                            PeerType peer) override {
    {
      // A local server that stops reading: the call waits, as the real one does when its
      // queue is full.
      std::unique_lock<std::mutex> lock(rec_.mu);
      ++requestsStarted;
      rec_.cv.notify_all();
      rec_.cv.wait(lock, [&] { return !stalled; });
      requests.push_back({data, id, peer});
    }
    rec_.cv.notify_all();
    return proxy::utils::ReturnOk;
  }
  void UpdateCloudInfo(PeerType peer, const std::string& token, CloudState state) override {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      infos.push_back({peer, token, state});
    }
    rec_.cv.notify_all();
  }

  std::vector<CloudInfoCall> Infos(std::optional<PeerType> peer = std::nullopt) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    std::vector<CloudInfoCall> out;
    for (auto& i : infos) {
      if (!peer || i.peer == *peer) out.push_back(i);
    }
    return out;
  }

  // Guarded by the recorder's mutex.
  std::vector<CloudInfoCall> infos;
  std::vector<PeerType> disconnected;
  std::vector<RequestCall> requests;
  size_t requestsStarted = 0;
  bool stalled = false;
  std::vector<std::string> fromCloud;  // RecvMsgFromCloud: each message as encoded

 private:
  Recorder& rec_;
};

}  // namespace cloudtest
