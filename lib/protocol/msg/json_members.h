#pragma once
// A JSON body type described once, by the table of its members in the order they travel;
// the body's packing and its reading are both made from that table:
//
//   constexpr auto kJoinResponse = std::tuple{
//       msg::Member{"token", &JoinResponse::Token},                       // always written
//       msg::Member{"expire", &JoinResponse::TokenExpire, msg::kOmitEmpty},  // not when 0
//   };
//   PackMessage:   return msg::PackMembers(*this, kJoinResponse, out);
//   UnPackMessage: return msg::UnPackMembers(bytes, "JoinResponse", kJoinResponse, *this);
//
// A member names its field by a data member pointer, or by Nested<&R::Embedded, &E::Field>
// for a field of an embedded record. A Member's kind follows from its field's type:
//   - text (std::string): a JSON string (jsonread::ReadString);
//   - an integer: plain decimal (jsonread::ReadInt: a JSON integer in the field's range);
//   - a map of text (std::map<std::string, std::string>): an object, keys in sorted order;
//     read, its members are merged into those the map holds, and null empties it;
//   - an enumeration: as its underlying integer (a value outside that type is a range error,
//     any value inside it is kept as it is);
// with kOmitEmpty it is left out when empty, 0 or without entries. Kinds of their own:
//   - BytesMember: bytes (std::string) as padded standard base64 (jsonread::ReadBytes: null
//     empties it);
//   - ListMember: a list of strings with its present flag (not present: written as null);
//   - GenericMember: any JSON value (GenericValue), written only when present and not null.
//
// Reading parses the body with ParseJsonBody (`record` names the type in the errors; a null
// body leaves the record as it is), then reads the members in table order into a staged
// record that holds copies of the fields, stopping at the first error. Only when every
// member was read are they moved into the record, and after them the generic values are
// moved out of the parsed body (a deeply nested value is never copied: copying recurses).
// So on any error the record is left as it was.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/protocol/msg/json_body.h"
#include "lib/utils/error.h"
#include "lib/utils/json_read.h"
#include "lib/utils/json_writer.h"

namespace mqlib::msg {

enum class Omit : bool { Never, Empty };
inline constexpr Omit kOmitEmpty = Omit::Empty;

template <typename Field>
struct Member {
  std::string_view key;
  Field field;
  Omit omit = Omit::Never;
};
template <typename Field>
Member(std::string_view, Field) -> Member<Field>;
template <typename Field>
Member(std::string_view, Field, Omit) -> Member<Field>;

template <typename Field>
struct BytesMember {
  std::string_view key;
  Field field;
};
template <typename Field>
BytesMember(std::string_view, Field) -> BytesMember<Field>;

template <typename List, typename Present>
struct ListMember {
  std::string_view key;
  List list;
  Present present;
};
template <typename List, typename Present>
ListMember(std::string_view, List, Present) -> ListMember<List, Present>;

template <typename Field>
struct GenericMember {
  std::string_view key;
  Field field;
};
template <typename Field>
GenericMember(std::string_view, Field) -> GenericMember<Field>;

// The field `inner` of the record embedded as `outer`, as a member's field.
template <auto outer, auto inner>
inline constexpr auto Nested = [](auto& r) -> auto& {
  return (r.*outer).*inner;
};

using TextMap = std::map<std::string, std::string>;

// The map kind's writing and reading.
void WriteTextMap(utils::JsonWriter& w, const TextMap& map);
utils::Error ReadTextMap(const nlohmann::json& object, std::string_view key, TextMap& out);

// The steps of PackMembers and UnPackMembers, one overload per kind of member.
namespace members {

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

template <typename T>
void WriteValue(utils::JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, TextMap>) {
    WriteTextMap(w, v);
  } else if constexpr (std::is_enum_v<T>) {
    WriteValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
}

template <typename T>
utils::Error ReadValue(const nlohmann::json& object, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return utils::jsonread::ReadString(object, key, out);
  } else if constexpr (std::is_same_v<T, TextMap>) {
    return ReadTextMap(object, key, out);
  } else if constexpr (std::is_enum_v<T>) {
    auto v = static_cast<std::underlying_type_t<T>>(out);
    utils::Error err = utils::jsonread::ReadInt(object, key, v);
    if (!err) out = static_cast<T>(v);
    return err;
  } else {
    return utils::jsonread::ReadInt(object, key, out);
  }
}

// --- writing

template <typename R, typename F>
void Write(utils::JsonWriter& w, const R& r, const Member<F>& m) {
  const auto& v = std::invoke(m.field, r);
  if (m.omit == Omit::Empty && IsEmpty(v)) return;
  WriteValue(w.Key(m.key), v);
}
template <typename R, typename F>
void Write(utils::JsonWriter& w, const R& r, const BytesMember<F>& m) {
  w.Key(m.key).Bytes(std::invoke(m.field, r));
}
template <typename R, typename L, typename P>
void Write(utils::JsonWriter& w, const R& r, const ListMember<L, P>& m) {
  w.Key(m.key).StringList(std::invoke(m.list, r), std::invoke(m.present, r));
}
template <typename R, typename F>
void Write(utils::JsonWriter& w, const R& r, const GenericMember<F>& m) {
  const GenericValue& v = std::invoke(m.field, r);
  if (v.Present && !v.Value.is_null()) w.Key(m.key).Raw(utils::EncodeGenericJson(v.Value));
}

// --- reading: copy into the staged record, read there, move back

template <typename R, typename F>
void Stage(R& staged, const R& r, const Member<F>& m) {
  std::invoke(m.field, staged) = std::invoke(m.field, r);
}
template <typename R, typename F>
void Stage(R& staged, const R& r, const BytesMember<F>& m) {
  std::invoke(m.field, staged) = std::invoke(m.field, r);
}
template <typename R, typename L, typename P>
void Stage(R& staged, const R& r, const ListMember<L, P>& m) {
  std::invoke(m.list, staged) = std::invoke(m.list, r);
  std::invoke(m.present, staged) = std::invoke(m.present, r);
}
template <typename R, typename F>
void Stage(R&, const R&, const GenericMember<F>&) {}

template <typename R, typename F>
utils::Error Read(const nlohmann::json& object, R& staged, const Member<F>& m) {
  return ReadValue(object, m.key, std::invoke(m.field, staged));
}
template <typename R, typename F>
utils::Error Read(const nlohmann::json& object, R& staged, const BytesMember<F>& m) {
  return utils::jsonread::ReadBytes(object, m.key, std::invoke(m.field, staged));
}
template <typename R, typename L, typename P>
utils::Error Read(const nlohmann::json& object, R& staged, const ListMember<L, P>& m) {
  return utils::jsonread::ReadStringList(object, m.key, std::invoke(m.list, staged),
                                         &std::invoke(m.present, staged));
}
template <typename R, typename F>
utils::Error Read(const nlohmann::json&, R&, const GenericMember<F>&) {
  return {};
}

template <typename R, typename F>
void Commit(R& r, R& staged, const Member<F>& m) {
  std::invoke(m.field, r) = std::move(std::invoke(m.field, staged));
}
template <typename R, typename F>
void Commit(R& r, R& staged, const BytesMember<F>& m) {
  std::invoke(m.field, r) = std::move(std::invoke(m.field, staged));
}
template <typename R, typename L, typename P>
void Commit(R& r, R& staged, const ListMember<L, P>& m) {
  std::invoke(m.list, r) = std::move(std::invoke(m.list, staged));
  std::invoke(m.present, r) = std::invoke(m.present, staged);
}
template <typename R, typename F>
void Commit(R&, R&, const GenericMember<F>&) {}

template <typename R, typename M>
void ReadGenericMember(ParsedBody&, R&, const M&) {}
template <typename R, typename F>
void ReadGenericMember(ParsedBody& body, R& r, const GenericMember<F>& m) {
  ReadGeneric(body.GenericDoc(), m.key, std::invoke(m.field, r));
}

}  // namespace members

// The body as a JSON object of the members in table order (replaces `out`).
template <typename R, typename... M>
utils::Error PackMembers(const R& r, const std::tuple<M...>& table, std::string& out) {
  utils::JsonWriter w;
  w.BeginObject();
  std::apply([&](const auto&... m) { (members::Write(w, r, m), ...); }, table);
  w.EndObject();
  out = w.Take();
  return {};
}

// Reads a body into `r` by its table (see above); `record` names the type in the errors.
template <typename R, typename... M>
utils::Error UnPackMembers(std::string_view bytes, std::string_view record,
                           const std::tuple<M...>& table, R& r) {
  ParsedBody body;
  bool isNull = false;
  utils::Error err = ParseJsonBody(bytes, record, body, isNull);
  if (err || isNull) return err;
  R staged;
  std::apply(
      [&](const auto&... m) {
        (members::Stage(staged, r, m), ...);
        (void)(... && !(err = members::Read(body.doc, staged, m)));
      },
      table);
  if (err) return err;
  std::apply(
      [&](const auto&... m) {
        (members::Commit(r, staged, m), ...);
        (members::ReadGenericMember(body, r, m), ...);
      },
      table);
  return {};
}

}  // namespace mqlib::msg
