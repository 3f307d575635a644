// Message records: ids, the merge of every piece of news about a message into
// its record, the feed of new messages for the pages, and archiving.

#include <cstdio>
#include <cstdlib>

#include "content/content_folder.h"
#include "content/content_store.h"
#include "json/json.h"
#include "platform/clock.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

// Splits at each separator until maxParts - 1 pieces exist; the last piece keeps the rest,
// separators included. With 4, "a~b~c~{x~y}" gives "a", "b", "c", "{x~y}". Fewer separators give
// fewer pieces, which callers reject by checking the size.
std::vector<std::string> SplitAtMost(const std::string& text, char separator, size_t maxParts) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (parts.size() + 1 < maxParts) {
    const size_t at = text.find(separator, from);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Formats the current UTC time as "YYYYMMDD.HHMMSS", fifteen characters when every field is in
// range.
std::string TimeStamp() {
  const UtcTime t = NowUtc();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return stamp;
}

namespace {

/// Exactly one "-" (the split into at most 1000 parts gives exactly two).
bool HasOneDash(const std::string& id) {
  // Example: "dev-stamp" passes, while "a-b-c" and "abc" do not.
  const size_t first = id.find('-');
  return first != std::string::npos && id.find('-', first + 1) == std::string::npos;
}

/// What a verified certificate says about its message.
struct CertFacts {
  // accepted is set only when the certificate verifies and names this record's id; refused is set
  // when the verified content has an "err" member.
  bool accepted = false;
  std::string time;
  bool refused = false;
};

/// verified: the certificate's content when it was verified already.
CertFacts CheckCertificate(const KeyStore& keys, const std::string& text, const std::string& id,
                           const std::string& verified = std::string()) {
  CertFacts facts;
  // A caller that has already verified the text passes the content in, so the certificate is not
  // verified a second time.
  const std::string json = verified.empty() ? keys.VerifyCertificate(text) : verified;
  if (json.empty()) return facts;
  const JSONObject object(json);
  const std::string certified = object.GetString("id");
  // A certificate without an id is never accepted, even if the id asked for is also empty.
  if (certified.empty() || certified != id) return facts;
  facts.accepted = true;
  facts.time = object.GetString("time");
  facts.refused = object.Has("err");
  return facts;
}

}  // namespace

// The counter is stepped and formatted with at least eight digits, so "00000041" becomes
// "00000042". A value that is empty, not wholly digits, negative or at INT32_MAX restarts from the
// last eight decimal digits of the Unix seconds.
std::string MessageStore::NextMessageId() {
  std::string number;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    char* end = nullptr;
    const long long current = std::strtoll(nextNumber.c_str(), &end, 10);
    // An unreadable or exhausted number restarts above the seconds of the day
    // in the id's own time stamp, so no id is handed out twice.
    const bool readable = !nextNumber.empty() && *end == '\0' && current >= 0 && current < INT32_MAX;
    const long long next = readable ? current + 1 : static_cast<long long>(UnixSeconds() % 100000000);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08lld", next);
    nextNumber = buffer;
    // The number is copied before queueLock is released, and the settings lock is taken only after
    // that, so the two locks are never held together.
    number = nextNumber;
  }
  std::string device;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    device = deviceId;
  }
  // The dash added here is the only one when deviceId contains none, and ProcessMessage's
  // HasOneDash check needs exactly one.
  return device + "-" + TimeStamp() + "." + number;
}

// Finds the record from the message text, the acknowledgement or the source certificate, in that
// order of preference. It then merges every text the record still lacks, each of them verified
// without a lock. Side effects run afterwards: sales, ApplyMessage and Wake. Kind 0 (a reload from
// the file) starts none of them. Answers whether the record was created or gained a text.
bool MessageStore::ProcessMessage(int32_t kind, const std::string& origin, const std::string& mess,
                                  const std::string& srccert, const std::string& dstcert,
                                  const std::string& dstack, const std::string& srccert2, int32_t time) {
  std::string own, certificate;
  CopyIdentity(&own, nullptr, &certificate);
  bool changed = false;
  std::string id, receipt;
  std::string srccertJson;  // srccert's content once verified (checked once only)

  // Find or create the record.
  if (!mess.empty()) {
    // A message is three signature fields and a JSON payload, separated by "~"; the payload may
    // itself contain "~".
    const std::vector<std::string> parts = SplitAtMost(mess, '~', 4);
    if (parts.size() != 4) return false;
    const JSONObject payload(parts[3]);
    id = payload.GetString("id");
    receipt = payload.GetString("receipt");
    const std::string todev = payload.GetString("todev");
    const std::string devid = payload.GetString("devid");
    const std::string userid = payload.GetString("userid");
    // A message from a peer must name that peer or this device as its sender or addressee device.
    if (kind == 3 && todev != origin && todev != own && devid != origin && devid != own) return false;
    if (!HasOneDash(id)) return false;
    bool exists;
    {
      std::lock_guard<std::mutex> guard(queueLock);
      exists = messages.count(id) != 0;
    }
    // A known id skips creation, but the other texts passed in are still merged below.
    if (!exists) {
      // "~~~" (the unsigned log-in request) is taken as it is.
      const bool isSigned = !parts[0].empty() || !parts[1].empty() || !parts[2].empty();
      if (isSigned && keyStore.VerifyMessage(mess, userid).empty()) return false;
      MessageRecord record;
      record.mess = mess;
      record.time = time;
      record.id = id;
      record.userid = userid;
      record.devid = devid;
      record.to = payload.GetString("to");
      record.todev = todev;
      record.currency = payload.GetString("currency");
      record.amount = payload.GetNumber("amount");
      bool inserted;
      {
        std::lock_guard<std::mutex> guard(queueLock);
        // Another thread may have inserted the same id since the check above. emplace then leaves
        // that record alone, and this call neither counts a change nor starts a sale.
        inserted = messages.emplace(id, std::move(record)).second;
      }
      if (inserted) {
        changed = true;
        if (kind != 0) SaleForNewPayment(receipt, todev, own);
      }
    }
  } else if (!dstack.empty()) {
    // The acknowledgement names the id, but the receipt is read from the stored message's own
    // payload.
    const std::vector<std::string> parts = SplitAtMost(dstack, '~', 4);
    if (parts.size() != 4) return false;
    id = JSONObject(parts[3]).GetString("id");
    std::string recordMess;
    {
      std::lock_guard<std::mutex> guard(queueLock);
      auto found = messages.find(id);
      if (found == messages.end()) return false;
      recordMess = found->second.mess;
    }
    const std::vector<std::string> messParts = SplitAtMost(recordMess, '~', 4);
    if (messParts.size() != 4) return false;
    receipt = JSONObject(messParts[3]).GetString("receipt");
  } else if (!srccert.empty()) {
    // The verified content is kept so that the merge below does not verify the same certificate
    // again.
    srccertJson = keyStore.VerifyCertificate(srccert);
    id = JSONObject(srccertJson).GetString("id");
    std::lock_guard<std::mutex> guard(queueLock);
    if (messages.count(id) == 0) return false;
  } else {
    return false;
  }

  // Merge. What the record lacks is read under the lock, checked without it,
  // and filled in under it again (each text is filled once).
  // Only what the merge decides on is copied: the texts themselves stay put.
  struct {
    bool hasSrccert, hasDstcert, hasDstack, hasSrccert2;
    std::string devid, todev, to;
  } snapshot;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    auto found = messages.find(id);
    if (found == messages.end()) return changed;
    const MessageRecord& r = found->second;
    snapshot = {!r.srccert.empty(), !r.dstcert.empty(), !r.dstack.empty(), !r.srccert2.empty(), r.devid, r.todev, r.to};
  }
  // Only a peer other than this device can be found to hold stale texts.
  const bool fromPeer = kind == 3 && origin != own;
  bool senderNeedsUpdate = false, addresseeNeedsUpdate = false;
  CertFacts src, dst, src2;
  // The peer is the sender's device and has not sent the source certificate the record holds, so
  // it needs an update.
  if (fromPeer && snapshot.devid == origin && snapshot.hasSrccert && srccert.empty()) senderNeedsUpdate = true;
  if (!snapshot.hasSrccert && !srccert.empty()) src = CheckCertificate(keyStore, srccert, id, srccertJson);
  if (fromPeer && snapshot.todev == origin && snapshot.hasDstcert && dstcert.empty()) addresseeNeedsUpdate = true;
  if (!snapshot.hasDstcert && !dstcert.empty()) dst = CheckCertificate(keyStore, dstcert, id);
  std::string newAck;
  bool ackArrived = false;
  if (!snapshot.hasDstack) {
    if (!dstack.empty()) {
      // An arriving acknowledgement must verify for the addressee user and name this exact id.
      const std::string payload = keyStore.VerifyMessage(dstack, snapshot.to);
      const std::string acknowledged = payload.empty() ? std::string() : JSONObject(payload).GetString("id");
      if (!acknowledged.empty() && acknowledged == id) {
        newAck = dstack;
        ackArrived = true;
      }
    } else if (snapshot.todev == own && !own.empty() && !certificate.empty()) {
      // This device is the addressee: acknowledge at once. Without a device
      // certificate the acknowledgement could never verify, so it waits.
      JSONObject ack;
      ack.Set("id", id);
      ack.Set("devid", own);
      ack.Set("userid", snapshot.to);
      ack.Set("time", TimeStamp());
      ack.Set("reply", "ok");
      newAck = keyStore.SignText(certificate, ack.ToString());
    }
  }
  // The acknowledgement counts whether the record already had one or one was obtained in this
  // call.
  const bool hasAck = snapshot.hasDstack || !newAck.empty();
  if (fromPeer && snapshot.devid == origin && dstack.empty() && hasAck) senderNeedsUpdate = true;
  if (fromPeer && snapshot.hasSrccert2 && srccert2.empty()) {
    if (snapshot.todev == origin) addresseeNeedsUpdate = true;
    if (snapshot.devid == origin) senderNeedsUpdate = true;
  }
  if (!snapshot.hasSrccert2 && !srccert2.empty()) src2 = CheckCertificate(keyStore, srccert2, id);

  MessageRecord after;
  bool ackTaken = false;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    auto found = messages.find(id);
    // The record may have been archived between the two locked sections; the earlier result then
    // stands.
    if (found == messages.end()) return changed;
    MessageRecord& r = found->second;
    if (senderNeedsUpdate) r.senderNeedsUpdate = true;
    if (addresseeNeedsUpdate) r.addresseeNeedsUpdate = true;
    // Each field is checked for emptiness again, because another call may have filled it since the
    // snapshot; the first writer keeps it.
    if (src.accepted && r.srccert.empty()) {
      r.srccert = srccert;
      r.srccertTime = src.time;
      r.refused = src.refused;
      changed = true;
    }
    if (dst.accepted && r.dstcert.empty()) {
      r.dstcert = dstcert;
      r.dstcertTime = dst.time;
      changed = true;
    }
    if (!newAck.empty() && r.dstack.empty()) {
      r.dstack = newAck;
      ackTaken = ackArrived;
      changed = true;
    }
    if (src2.accepted && r.srccert2.empty()) {
      r.srccert2 = srccert2;
      r.srccert2Time = src2.time;
      changed = true;
    }
    // The version comes from messageVersion, which MessagesSince compares against.
    if (changed) r.version = messageVersion++;
    if (changed && kind != 0) {
      // ApplyMessage reads the certificates, never the message text.
      after.version = r.version;
      after.srccert = r.srccert;
      after.dstcert = r.dstcert;
      after.srccert2 = r.srccert2;
      after.srccertTime = r.srccertTime;
      after.dstcertTime = r.dstcertTime;
      after.srccert2Time = r.srccert2Time;
      after.addresseeNeedsUpdate = r.addresseeNeedsUpdate;
      after.senderNeedsUpdate = r.senderNeedsUpdate;
      after.refused = r.refused;
      after.time = r.time;
      after.attempts = r.attempts;
      after.id = r.id;
      after.userid = r.userid;
      after.devid = r.devid;
      after.to = r.to;
      after.todev = r.todev;
      after.currency = r.currency;
      after.amount = r.amount;
    }
  }
  // A sale for an acknowledged payment needs an acknowledgement that arrived and was installed in
  // this call, with this device as the sender; an acknowledgement made here does not count.
  if (ackTaken && kind != 0 && snapshot.devid == own) SaleForAcknowledgedPayment(receipt);
  if (changed && kind != 0) {
    ApplyMessage(after);
    // Kinds other than 3 always wake; a peer's news wakes only when some device needs an update.
    if (kind != 3 || after.senderNeedsUpdate || after.addresseeNeedsUpdate) Wake();
  }
  return changed;
}

// Lists records with a version above the one given, so passing 5 gives versions 6 and up. Unsigned
// log-in requests (text starting "~~~") and records addressed to "-" are skipped. Only the payload
// and the second field of the source certificate are sent.
std::string MessageStore::MessagesSince(int32_t version) {
  JSONArray list;
  std::lock_guard<std::mutex> guard(queueLock);
  for (const auto& [id, r] : messages) {
    if (r.version <= version || r.mess.compare(0, 3, "~~~") == 0 || r.to == "-") continue;
    JSONObject entry;
    entry.Set("versionnr", static_cast<double>(r.version));
    entry.Set("id", r.id);
    const std::vector<std::string> parts = SplitAtMost(r.mess, '~', 4);
    if (parts.size() == 4) entry.Set("srctext", parts[3]);
    const std::vector<std::string> cert = SplitAtMost(r.srccert, '~', 3);
    if (cert.size() > 1) entry.Set("srccert", cert[1]);
    list.Add(entry);
  }
  return list.ToString();
}

// Lets tests pass their own clock to ArchiveMessagesAt.
bool MessageStore::ArchiveMessages() { return ArchiveMessagesAt(UnixSeconds()); }

// A record is a candidate once it has a dated source certificate and is at least an hour old (time
// 1000, now 4600). Refused records drop. Otherwise the record stays while the sender's folder
// exists without it in that day's file. It drops when it has no addressee or the addressee's
// folder is missing, and also when the addressee's day file lists it.
bool MessageStore::ArchiveMessagesAt(int64_t now) {
  std::string info, user;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    info = accountInfo;
    user = userId;
  }
  // Without account information no folders can be named, so nothing is archived and the call
  // answers false.
  if (info.empty()) return false;
  const JSONObject account(info);
  std::unordered_map<std::string, std::string> folderOf;
  folderOf[user] = account.GetString("folder");
  for (const auto& [group, value] : account.GetObject("groups").Members()) {
    folderOf[group] = value.AsObject().GetString("folder");
  }
  ContentStore* content = owner->GetContentStore();
  // Each day file is read and parsed once per pass, not once per record: a
  // busy day lists thousands of messages.
  std::map<std::pair<std::string, std::string>, JSONObject> dayFiles;
  // std::map keeps references valid as more day files are added, so a returned reference stays
  // usable for the rest of the pass.
  auto dayFile = [&](ContentFolder* folder, const std::string& file) -> const JSONObject& {
    auto key = std::make_pair(folder->name, file);
    auto found = dayFiles.find(key);
    if (found == dayFiles.end()) found = dayFiles.emplace(key, JSONObject(folder->Load(file))).first;
    return found->second;
  };
  bool dropped = false;
  // queueLock is held for the whole pass, including the day-file loads.
  std::lock_guard<std::mutex> guard(queueLock);
  for (auto it = messages.begin(); it != messages.end();) {
    const MessageRecord& r = it->second;
    bool drop = false;
    if (!r.srccert.empty() && !r.srccertTime.empty() && now - r.time >= 3600) {
      const size_t dash = r.id.find('-');
      // The key swaps the id's halves: id "X-Y" looks up "mY-X".
      const std::string key = "m" + r.id.substr(dash + 1) + "-" + r.id.substr(0, dash);
      // The file name takes the certificate time up to its first ".", so time "A.B" gives
      // "messA.txt".
      const std::string day = r.srccertTime.substr(0, r.srccertTime.find('.'));
      const std::string file = "mess" + day + ".txt";
      if (r.refused) {
        drop = true;
      } else if (!IsSafeContentName(file) || file.find('/') != std::string::npos) {
        // The day comes from the service's certificate; a name that could
        // leave the folder is never read, and the record stays.
      } else {
        bool keep = false;
        if (!r.userid.empty()) {
          auto mapped = folderOf.find(r.userid);
          ContentFolder* folder =
              content == nullptr ? nullptr
                                 : content->FindFolder(r.userid + "." + (mapped == folderOf.end() ? "" : mapped->second));
          if (folder != nullptr && !dayFile(folder, file).Has(key)) keep = true;
        }
        if (!keep) {
          if (r.to.empty() || r.to == "-") {
            drop = true;
          } else if (content == nullptr || content->FindFolder(r.to) == nullptr) {
            drop = true;
          } else {
            drop = dayFile(content->FindFolder(r.to), file).Has(key);
          }
        }
      }
    }
    if (drop) {
      it = messages.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

// Copies the whole record under queueLock; *out is left untouched when the id is unknown.
bool MessageStore::CopyRecord(const std::string& id, MessageRecord* out) {
  std::lock_guard<std::mutex> guard(queueLock);
  auto found = messages.find(id);
  if (found == messages.end()) return false;
  *out = found->second;
  return true;
}

size_t MessageStore::RecordCount() {
  std::lock_guard<std::mutex> guard(queueLock);
  return messages.size();
}

}  // namespace parvel
