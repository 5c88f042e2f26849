#include "lib/protocol/msg/json_members.h"

#include <vector>

namespace mqlib::msg {

namespace jr = utils::jsonread;

void WriteTextMap(utils::JsonWriter& w, const TextMap& map) {
  // std::map keeps the keys sorted by their bytes.
  w.BeginObject();
  for (const auto& [k, v] : map) w.Field(k, v);
  w.EndObject();
}

utils::Error ReadTextMap(const nlohmann::json& object, std::string_view key, TextMap& out) {
  const nlohmann::json* v = jr::Find(object, key);
  if (!v) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  utils::Error err = jr::ReadStringMap(object, key, pairs);
  if (err) return err;
  if (v->is_null()) {
    out.clear();
    return {};
  }
  // Members are merged into what is there, like a map that is read into.
  for (auto& [k, val] : pairs) out[k] = std::move(val);
  return {};
}

}  // namespace mqlib::msg
