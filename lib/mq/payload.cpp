/*
 * Writes and reads the head in front of a message body. Packing emits hex text, while unpacking
 * tells a raw head from a hex one by its first byte and accepts either. Both use one layout:
 * version in the upper six bits of the first byte, request flag in bit 1, then the sequence number
 * high byte first and, on responses, the result code. The two free functions at the end prepare
 * payloads with a fixed version and flag.
 */
#include "lib/mq/payload.h"

#include <fmt/format.h>

#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::mq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Lies above 65534, the largest number the sequence pool can hand out, so it never names a waiting
// request.
constexpr uint16_t kUnsolicitedSeqID = 65535;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the character of code point `r` (below 256) is shown in a decoder error: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
bool Printable(unsigned r) {
  if (r >= 0x20 && r < 0x7f) return true;
  // 0x7f to 0xa0 are control characters and the no-break space, and 0xad is the soft hyphen; none
  // of them would be visible in the text.
  return r >= 0xa1 && r != 0xad;
}

// The hex decoder's complaint about one byte: "encoding/hex: invalid byte: U+007A 'z'".
std::string InvalidByteText(unsigned char c) {
  std::string s = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (Printable(c)) {
    s += " '";
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      // Code points from 0x80 to 0xff take two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
      s += static_cast<char>(0xc0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3f));
    }
    s += '\'';
  }
  return s;
}

// Decodes hex text (even length) into `out`; on a bad digit returns the decoder's error text
// for the first one, left to right.
bool DecodeHex(std::string_view hex, uint8_t* out, std::string& err) {
  // `out` needs room for half of hex.size(); bytes decoded before a bad digit have already been
  // written there.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(hex[i]));
    if (hi < 0) {
      err = InvalidByteText(static_cast<unsigned char>(hex[i]));
      return false;
    }
    int lo = HexValue(static_cast<unsigned char>(hex[i + 1]));
    if (lo < 0) {
      err = InvalidByteText(static_cast<unsigned char>(hex[i + 1]));
      return false;
    }
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

// The detail about the bad digit goes to the log only; the caller gets a fixed text.
utils::Error InvalidHex(std::string_view msg, const std::string& err) {
  log::Warnf("invalid msg:{} err:{}", utils::MaskedForLog(msg), utils::PrintableForLog(err));
  return utils::Error("payload is invalid");
}

void AppendHexByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0x0f];
}

}  // namespace

std::string payload::pack(std::string_view body) const {
  size_t headLen = isReq ? v1ReqHeadLen : v1ResponseHeadLen;
  std::string out;
  out.reserve(2 * headLen + body.size());
  // Version 1 gives 0x06 for a request and 0x04 for a response, so a request with number 258
  // starts with "060102".
  AppendHexByte(out, static_cast<uint8_t>(((version & 0x3f) << 2) | (isReq ? 0x02 : 0x00)));
  AppendHexByte(out, static_cast<uint8_t>(seqID >> 8));
  AppendHexByte(out, static_cast<uint8_t>(seqID & 0xff));
  if (!isReq) AppendHexByte(out, retCode);
  out.append(body);
  return out;
}

utils::Error payload::unPack(std::string_view msg) {
  if (msg.empty()) return utils::Error("payload len is invalid, len=0");

  // Parsing fills a copy, so a failure part-way leaves this payload unchanged. On a request
  // retCode keeps its earlier value, as such a head carries none.
  head h = *this;
  std::string_view body;
  uint8_t first = static_cast<uint8_t>(msg[0]);
  // A raw version 1 head starts with a byte from 0x04 to 0x07. Hex digits start at 0x30, so the
  // two forms cannot be confused.
  if ((first >> 2) == v1Version) {
    // Raw head.
    h.version = v1Version;
    h.isReq = (first & 0x02) != 0;
    size_t need = h.isReq ? v1ReqHeadLen : v1ResponseHeadLen;
    if (msg.size() < need) return utils::Error("payload len is invalid");
    h.seqID =
        static_cast<uint16_t>((static_cast<uint8_t>(msg[1]) << 8) | static_cast<uint8_t>(msg[2]));
    if (!h.isReq) h.retCode = static_cast<uint8_t>(msg[3]);
    body = msg.substr(need);
  } else {
    // Head as hex text.
    if (msg.size() < 2)
      return utils::Error(fmt::format("payload len is invalid, len={}", msg.size()));
    uint8_t b0 = 0;
    std::string err;
    if (!DecodeHex(msg.substr(0, 2), &b0, err)) return InvalidHex(msg, err);
    h.version = static_cast<uint8_t>(b0 >> 2);
    if (h.version != v1Version)
      return utils::Error(fmt::format("can not process version {}", h.version));
    h.isReq = (b0 & 0x02) != 0;
    size_t need = 2 * (h.isReq ? v1ReqHeadLen : v1ResponseHeadLen);
    if (msg.size() < need) return utils::Error("payload len is invalid");
    // A response fills all three bytes from six digits; a request fills two from four.
    uint8_t rest[3] = {0, 0, 0};
    if (!DecodeHex(msg.substr(2, need - 2), rest, err)) return InvalidHex(msg, err);
    h.seqID = static_cast<uint16_t>((rest[0] << 8) | rest[1]);
    if (!h.isReq) h.retCode = rest[2];
    body = msg.substr(need);
  }

  static_cast<head&>(*this) = h;
  // The received buffer must outlive every use of `data`.
  data = body;
  return {};
}

std::string addPayloadHead(std::string_view body) {
  payload p;
  p.version = v1Version;
  p.isReq = true;
  p.seqID = kUnsolicitedSeqID;
  return p.pack(body);
}

payload newResponsePayload(uint8_t code, uint16_t seqID) {
  payload p;
  p.version = v1Version;
  p.isReq = false;
  p.seqID = seqID;
  p.retCode = code;
  return p;
}

}  // namespace mqlib::mq
