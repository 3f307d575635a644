// What this device hands a linked nearby device: its own messages to that
// device as they change, and whatever the need-update flags say the device
// lacks of a message it sent or receives.

#include <algorithm>

#include "json/json.h"
#include "store/message_store.h"

namespace parvel {

namespace {

/// The text without the sender's device certificate in front, when it has
/// exactly that one: the peer puts the certificate of the beacon back.
std::string Shortened(const std::string& text, const std::string& cert) {
  if (cert.empty() || text.size() <= cert.size() || text.compare(0, cert.size(), cert) != 0 ||
      text[cert.size()] != '~') {
    return text;
  }
  return text.substr(cert.size());
}

}  // namespace

std::string MessageStore::RecordsForPeer(const std::string& peerDev, const std::string& shortCert,
                                         int32_t* sentVersion, size_t maxItems, size_t maxBytes) {
  std::string own;
  CopyIdentity(&own, nullptr, nullptr);
  if (peerDev.empty() || peerDev == own || maxItems == 0) return std::string();
  JSONArray list;
  std::lock_guard<std::mutex> guard(queueLock);
  std::vector<MessageRecord*> chosen;
  for (auto& [id, r] : messages) {
    const bool news = r.devid == own && r.todev == peerDev && r.version > *sentVersion;
    const bool senderLacks = r.senderNeedsUpdate && r.devid == peerDev;
    const bool addresseeLacks = r.addresseeNeedsUpdate && r.todev == peerDev;
    if (news || senderLacks || addresseeLacks) chosen.push_back(&r);
  }
  if (chosen.empty()) return std::string();
  // Oldest change first; what does not fit goes with the next step, and the
  // mark of what was sent never passes a record left behind.
  std::sort(chosen.begin(), chosen.end(),
            [](const MessageRecord* a, const MessageRecord* b) { return a->version < b->version; });
  if (chosen.size() > maxItems) chosen.resize(maxItems);
  size_t bytes = 0;
  for (MessageRecord* r : chosen) {
    JSONObject item;
    item.Set("mess", Shortened(r->mess, shortCert));
    if (!r->srccert.empty()) item.Set("srccert", r->srccert);
    if (!r->dstcert.empty()) item.Set("dstcert", r->dstcert);
    if (!r->dstack.empty()) item.Set("dstack", Shortened(r->dstack, shortCert));
    if (!r->srccert2.empty()) item.Set("srccert2", r->srccert2);
    const size_t size = item.ToString().size() + 1;
    if (bytes + size > maxBytes) {
      // What does not fit waits for the next call; a record that never fits
      // is passed over, so it cannot hold up every later one.
      if (bytes == 0) {
        if (r->devid == peerDev) r->senderNeedsUpdate = false;
        if (r->todev == peerDev) r->addresseeNeedsUpdate = false;
        *sentVersion = std::max(*sentVersion, r->version);
      }
      break;
    }
    bytes += size;
    list.Add(item);
    if (r->devid == peerDev) r->senderNeedsUpdate = false;
    if (r->todev == peerDev) r->addresseeNeedsUpdate = false;
    *sentVersion = std::max(*sentVersion, r->version);
  }
  return list.Size() == 0 ? std::string() : list.ToString();
}

}  // namespace parvel
