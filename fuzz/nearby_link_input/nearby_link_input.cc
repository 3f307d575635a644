// What a nearby device can send: announcement datagrams, the frame stream of a
// link connection cut at arbitrary points, and the beacons inside both, read
// against the stand-in service's fixed key. The first byte picks how the rest
// is cut into reads.
#include <algorithm>
#include <cstdint>
#include <string>

#include "build_settings_values.h"
#include "identity/key_store.h"
#include "nearby/link_frames.h"
#include "nearby/peer_beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static parvel::KeyStore* keys = new parvel::KeyStore(nullptr, PARVEL_DEFAULT_SERVER_KEY, "fuzz device");
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  parvel::Announcement announcement;
  parvel::PeerFacts facts;
  std::string why;
  if (parvel::ParseAnnouncement(text, length, &announcement)) {
    parvel::ReadBeacon(*keys, announcement.beacon, &facts, &why);
  }
  parvel::ReadBeacon(*keys, std::string(text, length), &facts, &why);

  const size_t chunk = 1 + data[0] % 64;
  parvel::FrameReader reader;
  std::string payload;
  for (size_t at = 0; at < length && !reader.failed(); at += chunk) {
    reader.Feed(text + at, std::min(chunk, length - at));
    while (reader.Next(&payload)) {
      parvel::LinkFrame frame;
      if (!parvel::ParseFrame(payload, &frame)) continue;
      if (!frame.beacon.empty()) {
        parvel::ReadBeacon(*keys, frame.beacon, &facts, &why);
      }
      if (!frame.proof.empty()) parvel::CheckProof(*keys, facts, frame.nonce, frame.proof);
    }
  }
  return 0;
}
