#pragma once
// The configuration cache: configuration lists (IDs 11, 12, 13) that could not be handed
// to the local server are kept here, one per ID (the newest wins), and replayed once after
// the greeting of the next connection.
//
// Every configuration list gets a sequence number when it is queued; the newest one is the
// one with the highest number, whatever order the writer and the replay meet it in.

#include <cstdint>
#include <string>

#include "lib/protocol/ws_msg/pack.h"

namespace proxy::websocket {

// One cached message, already encoded.
struct cfgCache {
  std::string data;
  uint64_t seq = 0;
};

// Whether messages with this ID are configuration lists (and so may be cached).
bool isCfgListID(mqlib::ws_msg::ID id);
// A new sequence number for a configuration list about to be queued (never 0).
uint64_t nextCfgSeq();

// Empties the cache.
void cfgCachePoolInit();
// Encodes `message` and keeps it under its ID (a configuration list only).
void addCfgCache(const mqlib::ws_msg::Pack& message);
// Keeps an encoded configuration list under `id`, unless the cache holds a newer one.
void addCfgCacheData(mqlib::ws_msg::ID id, const std::string& data, uint64_t seq);
// One entry of the cache (which one is not defined); false when it is empty.
bool getCfgCacheMsg(mqlib::ws_msg::ID& id, cfgCache& out);
// Removes the entry with that ID (nothing happens if there is none).
void deleteCacheMsg(mqlib::ws_msg::ID id);
// Removes the entry with that ID only if it is still the version `seq`.
void deleteCacheMsg(mqlib::ws_msg::ID id, uint64_t seq);
// Number of entries (at most three).
size_t cfgCacheSize();

}  // namespace proxy::websocket
