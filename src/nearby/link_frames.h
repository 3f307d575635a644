// The nearby-device link's wire forms: the announcement datagram and the
// length-prefixed frames of a link connection, with their size caps.
//
//   announcement  "PVA1" then the JSON text {"beacon": text, "port": TCP port}
//   frame         4-byte little-endian length, then that many bytes of a JSON
//                 object whose "t" names it:
//     "hello"  {"beacon", "nonce"}    first frame each side sends
//     "proof"  {"proof"}              the hello's nonce signed with the device key
//     "beacon" {"beacon"}             a newer beacon of the same device
//     "items"  {"items": [...]}       message objects, as the service's answers
//
// Thread safety: FrameReader is used by one thread; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace parvel {

inline constexpr size_t kMaxAnnouncement = 8192;
inline constexpr size_t kMaxBeacon = 6144;
/// Large enough for 32 message objects of a few kilobytes each.
inline constexpr size_t kMaxFrame = 256 * 1024;
/// Message objects in one items frame.
inline constexpr size_t kMaxFrameItems = 32;

/// A parsed announcement.
struct Announcement {
  std::string beacon;
  uint16_t port = 0;
};

std::string EncodeAnnouncement(const std::string& beacon, uint16_t port);
/// False for anything but a well-formed, size-capped announcement.
bool ParseAnnouncement(const char* data, size_t size, Announcement* out);

/// What a frame says.
struct LinkFrame {
  enum Type { kHello, kProof, kBeacon, kItems } type = kHello;
  std::string beacon, nonce, proof;
  /// kItems: the JSON text of the items array (at most kMaxFrameItems objects).
  std::string items;
};

std::string EncodeFrame(const std::string& payload);
/// False for an unknown type, a missing member, a beacon over kMaxBeacon or
/// too many items.
bool ParseFrame(const std::string& payload, LinkFrame* out);

/// Cuts a byte stream into frame payloads.
class FrameReader {
 public:
  /// Appends received bytes. False (and failed() from then on) when a frame
  /// announces more than kMaxFrame bytes: the stream cannot be trusted further.
  bool Feed(const char* data, size_t size);
  /// Takes the next complete payload.
  bool Next(std::string* payload);
  bool failed() const { return failed_; }
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  bool CheckHeader();
  std::string buffer_;
  size_t offset_ = 0;
  bool failed_ = false;
};

}  // namespace parvel
