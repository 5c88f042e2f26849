/*
 * Keeps at most one encoded configuration list per message ID in a map behind one mutex, and lets
 * a sequence number decide which version survives. Messages come in through addCfgCache, which
 * encodes and numbers them, or through addCfgCacheData with a number from the caller; both end in
 * storeLocked. A reader copies an entry out and can then delete it by ID and number.
 */
#include "proxy/websocket/config_cache.h"

#include <atomic>
#include <map>
#include <mutex>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace proxy::websocket {

namespace ws_msg = mqlib::ws_msg;
namespace log = mqlib::log;

namespace {

std::mutex gCfgCacheMutex;
std::map<ws_msg::ID, cfgCache> gCfgCachePool;  // guarded by gCfgCacheMutex
std::atomic<uint64_t> gCfgSeq{0};

// Stores under the lock; false when a newer version is there already.
bool storeLocked(ws_msg::ID id, const std::string& data, uint64_t seq) {
  auto it = gCfgCachePool.find(id);
  // An equal number overwrites: with 5 stored, 4 is refused while 5 and 6 replace the entry.
  if (it != gCfgCachePool.end() && it->second.seq > seq) return false;
  gCfgCachePool[id] = cfgCache{data, seq};
  return true;
}

}  // namespace

bool isCfgListID(ws_msg::ID id) {
  return id == ws_msg::IDProjectorList || id == ws_msg::IDEnvList || id == ws_msg::IDSensorVendor;
}

uint64_t nextCfgSeq() {
  // fetch_add returns the value before the addition, so the first number is 1.
  return gCfgSeq.fetch_add(1, std::memory_order_relaxed) + 1;
}

void cfgCachePoolInit() {
  std::lock_guard<std::mutex> lock(gCfgCacheMutex);
  gCfgCachePool.clear();
}

void addCfgCache(const ws_msg::Pack& message) {
  if (!isCfgListID(message.GetMsgID())) return;
  std::string data;
  if (auto err = message.PackMessage(data)) {
    log::Warnf("pack msg failed, err:{}", err.Text());
    return;
  }
  addCfgCacheData(message.GetMsgID(), data, nextCfgSeq());
}

void addCfgCacheData(ws_msg::ID id, const std::string& data, uint64_t seq) {
  if (!isCfgListID(id)) return;
  bool stored;
  {
    std::lock_guard<std::mutex> lock(gCfgCacheMutex);
    stored = storeLocked(id, data, seq);
  }
  // Logged after the lock is released, so masking and writing the line hold up no other user of
  // the cache.
  if (stored) {
    log::Warnf("add cfg cache id:{}, msg:{}", id, mqlib::utils::MaskedForLog(data));
  }
}

bool getCfgCacheMsg(ws_msg::ID& id, cfgCache& out) {
  std::lock_guard<std::mutex> lock(gCfgCacheMutex);
  if (gCfgCachePool.empty()) return false;
  auto it = gCfgCachePool.begin();
  id = it->first;
  out = it->second;
  return true;
}

void deleteCacheMsg(ws_msg::ID id) {
  std::lock_guard<std::mutex> lock(gCfgCacheMutex);
  gCfgCachePool.erase(id);
}

void deleteCacheMsg(ws_msg::ID id, uint64_t seq) {
  std::lock_guard<std::mutex> lock(gCfgCacheMutex);
  auto it = gCfgCachePool.find(id);
  // If version 3 was read and 4 was stored meanwhile, deleting with 3 leaves 4 in place.
  if (it != gCfgCachePool.end() && it->second.seq == seq) gCfgCachePool.erase(it);
}

size_t cfgCacheSize() {
  std::lock_guard<std::mutex> lock(gCfgCacheMutex);
  return gCfgCachePool.size();
}

}  // namespace proxy::websocket
