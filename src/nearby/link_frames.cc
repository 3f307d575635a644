/*
 * Implements the wire forms: an announcement is "PVA1" followed by a JSON object, and a link frame
 * is a 4-byte little-endian length followed by a JSON payload. Parsing rejects anything past the
 * size caps or with missing or mistyped members. FrameReader buffers stream bytes, refuses a
 * stream as soon as a complete header announces more than kMaxFrame, and hands out payloads one at
 * a time with Next.
 */
#include "nearby/link_frames.h"

#include <cstring>

#include "json/json.h"

namespace parvel {

namespace {

constexpr char kAnnouncementMagic[] = "PVA1";
constexpr size_t kMagicSize = 4;

// Little-endian: bytes 01 00 04 00 read as 0x040001, which is 262145.
uint32_t ReadLength(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}

bool IsStringMember(const JSONObject& object, const char* name) {
  const JSONValue* value = object.Find(name);
  return value != nullptr && value->kind() == JSONValue::String;
}

}  // namespace

std::string EncodeAnnouncement(const std::string& beacon, uint16_t port) {
  JSONObject object;
  object.Set("beacon", beacon);
  object.Set("port", static_cast<int>(port));
  return kAnnouncementMagic + object.ToString();
}

bool ParseAnnouncement(const char* data, size_t size, Announcement* out) {
  // A datagram of exactly the magic is refused, since no JSON object can follow it.
  if (size <= kMagicSize || size > kMaxAnnouncement || std::memcmp(data, kAnnouncementMagic, kMagicSize) != 0) {
    return false;
  }
  // The reader stops at a NUL; a datagram holding one is not ours.
  if (std::memchr(data, '\0', size) != nullptr) return false;
  const JSONObject object(std::string(data + kMagicSize, size - kMagicSize));
  if (!IsStringMember(object, "beacon")) return false;
  const double port = object.GetNumber("port");
  out->beacon = object.GetString("beacon");
  // The negated range test also refuses a port that is not a number comparable to the bounds.
  if (out->beacon.empty() || out->beacon.size() > kMaxBeacon || !(port >= 1 && port <= 65535)) return false;
  out->port = static_cast<uint16_t>(port);
  return true;
}

std::string EncodeFrame(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  // Lowest byte first, for example a 5-byte payload gets the header 05 00 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFFu));
  frame += payload;
  return frame;
}

bool ParseFrame(const std::string& payload, LinkFrame* out) {
  // As for announcements, a NUL would cut the JSON text short.
  if (payload.empty() || payload.size() > kMaxFrame || payload.find('\0') != std::string::npos) return false;
  const JSONObject object(payload);
  const std::string type = object.GetString("t");
  *out = LinkFrame();
  if (type == "hello") {
    if (!IsStringMember(object, "beacon") || !IsStringMember(object, "nonce")) return false;
    out->type = LinkFrame::kHello;
    out->beacon = object.GetString("beacon");
    out->nonce = object.GetString("nonce");
    // The nonce must be 16 to 64 characters long; a shorter one is refused.
    return !out->beacon.empty() && out->beacon.size() <= kMaxBeacon && out->nonce.size() >= 16 &&
           out->nonce.size() <= 64;
  }
  if (type == "proof") {
    if (!IsStringMember(object, "proof")) return false;
    out->type = LinkFrame::kProof;
    out->proof = object.GetString("proof");
    return !out->proof.empty();
  }
  if (type == "beacon") {
    if (!IsStringMember(object, "beacon")) return false;
    out->type = LinkFrame::kBeacon;
    out->beacon = object.GetString("beacon");
    return !out->beacon.empty() && out->beacon.size() <= kMaxBeacon;
  }
  if (type == "items") {
    const JSONValue* items = object.Find("items");
    if (items == nullptr || items->kind() != JSONValue::Array) return false;
    const JSONArray list = object.GetArray("items");
    if (list.Size() == 0 || list.Size() > kMaxFrameItems) return false;
    out->type = LinkFrame::kItems;
    // The array is re-serialized from the parsed value, not copied from the payload.
    out->items = list.ToString();
    return true;
  }
  return false;
}

bool FrameReader::CheckHeader() {
  // Only the header at the current offset is checked; the failure is sticky.
  if (buffered() >= 4 && ReadLength(buffer_.data() + offset_) > kMaxFrame) failed_ = true;
  return !failed_;
}

bool FrameReader::Feed(const char* data, size_t size) {
  if (failed_) return false;
  // Consumed bytes are dropped before the buffer grows, so it never holds more
  // than one frame and its header beyond what the caller has yet to take.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > kMaxFrame) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(data, size);
  return CheckHeader();
}

bool FrameReader::Next(std::string* payload) {
  // The header is checked again because taking a frame can expose the next one's header.
  if (failed_ || !CheckHeader() || buffered() < 4) return false;
  const uint32_t n = ReadLength(buffer_.data() + offset_);
  if (buffered() < 4 + static_cast<size_t>(n)) return false;
  payload->assign(buffer_, offset_ + 4, n);
  offset_ += 4 + n;
  return true;
}

}  // namespace parvel
