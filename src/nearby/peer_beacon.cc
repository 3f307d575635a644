/*
 * Turns a received beacon text into PeerFacts only after the service's key store vouches for its
 * certificate, and checks a peer's signed answer to a nonce. ReadBeacon parses the JSON and checks
 * the version, the device id form and the link id. It then has the KeyStore verify the certificate
 * and requires its devid, its userid and, for a merchant beacon, a merchant entry to match the
 * beacon's claims. Display texts are cut to kMaxShownText. CheckProof runs later on those facts:
 * the proof must carry the same certificate and sign exactly ProofText(nonce, facts.dev).
 */
#include "nearby/peer_beacon.h"

#include "identity/key_store.h"
#include "json/json.h"
#include "nearby/link_frames.h"

namespace parvel {

namespace {

constexpr size_t kMaxShownText = 200;

bool LooksLikeDeviceId(const std::string& id) {
  // Accepts exactly 17 characters, with a '.' at index 8 and uppercase hexadecimal digits
  // everywhere else, e.g. "0123ABCD.89ABCDEF"; lowercase hex is refused.
  if (id.size() != 17 || id[8] != '.') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8) continue;
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Cuts display texts to their first kMaxShownText bytes; shorter texts pass unchanged.
std::string Shown(const std::string& text) { return text.substr(0, kMaxShownText); }

/// The merchant's name when the certificate covers merchant id, else false.
bool CertMerchant(const JSONObject& cert, const std::string& mid, std::string* name) {
  // Scans merchant1 to merchant10 in order and stops at the first empty entry, so entries after a
  // gap are never seen. An entry without '|' is skipped. An entry matches only when the text
  // before its first '|' equals mid exactly; e.g. "m7|Toko m7|x" with mid "m7" gives bar 2, end 10
  // and a name of length 10-2-1 = 7, "Toko m7".
  for (int i = 1; i <= 10; ++i) {
    const std::string entry = cert.GetString("merchant" + std::to_string(i));
    if (entry.empty()) return false;
    const size_t bar = entry.find('|');
    if (bar == std::string::npos || entry.compare(0, bar, mid) != 0) continue;
    const size_t end = entry.find('|', bar + 1);
    *name = entry.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
    return true;
  }
  return false;
}

}  // namespace

bool ReadBeacon(const KeyStore& keys, const std::string& beacon, PeerFacts* out, std::string* why) {
  // Every refusal goes through fail, which stores the reason only when why is given and returns
  // false; *out is written only at the very end, so a refused beacon leaves it untouched.
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (beacon.empty() || beacon.size() > kMaxBeacon) return fail("beacon size");
  const JSONObject object(beacon);
  if (object.GetString("ver") != "1") return fail("beacon version");
  PeerFacts facts;
  facts.dev = object.GetString("dev");
  facts.userid = object.GetString("id");
  facts.cert = object.GetString("cert");
  facts.last = Shown(object.GetString("last"));
  const double link = object.GetNumber("srv");
  if (!LooksLikeDeviceId(facts.dev) || facts.userid.empty() || facts.cert.empty()) return fail("beacon members");
  // Written as a negation so that a NaN also fails; the range is exactly what uint32_t holds, with
  // 0 excluded, so the cast below cannot overflow.
  if (!(link >= 1 && link <= 4294967295.0)) return fail("beacon link id");
  facts.linkId = static_cast<uint32_t>(link);
  // The certificate is the device's: exactly two parts, as the beacon's
  // owner signs with it.
  if (facts.cert.find('~') != facts.cert.rfind('~')) return fail("certificate form");
  // An empty answer means the certificate did not verify; otherwise it is the certificate's JSON
  // body.
  const std::string certJson = keys.VerifyCertificate(facts.cert);
  if (certJson.empty()) return fail("certificate not the service's");
  const JSONObject cert(certJson);
  // Binding devid and userid to the beacon's own claims stops a valid certificate being reused
  // under another device or user.
  if (cert.GetString("devid") != facts.dev) return fail("certificate of another device");
  if (cert.GetString("userid") != facts.userid) return fail("certificate of another user");
  const std::string certName = cert.GetString("name");
  // The certificate's name wins; the beacon's own "name" is only a fallback when the certificate
  // has none.
  facts.name = Shown(certName.empty() ? object.GetString("name") : certName);
  facts.details = Shown(object.GetString("mess"));
  // An empty or missing "mess" shows as "Nearby".
  if (facts.details.empty()) facts.details = "Nearby";
  facts.mid = object.GetString("mid");
  // Merchant fields are filled only for a beacon with a "mid"; otherwise mid, mname and mdetails
  // stay empty.
  if (!facts.mid.empty()) {
    std::string merchantName;
    if (!CertMerchant(cert, facts.mid, &merchantName)) return fail("certificate does not cover the merchant");
    facts.mname = Shown(merchantName.empty() ? object.GetString("mname") : merchantName);
    facts.mdetails = Shown(object.GetString("mmess"));
  }
  *out = facts;
  return true;
}

std::string ProofText(const std::string& nonce, const std::string& dev) {
  JSONObject object;
  object.Set("nonce", nonce);
  object.Set("dev", dev);
  return object.ToString();
}

bool CheckProof(const KeyStore& keys, const PeerFacts& facts, const std::string& nonce, const std::string& proof) {
  // The proof must begin with exactly facts.cert followed by '~', so a text signed under any other
  // certificate is refused before verification; the length test also keeps the index below in
  // range.
  if (proof.size() <= facts.cert.size() || proof.compare(0, facts.cert.size(), facts.cert) != 0 ||
      proof[facts.cert.size()] != '~') {
    return false;
  }
  // An empty answer is taken as failure; otherwise the text must equal a freshly built
  // ProofText(nonce, facts.dev), which ties the proof to this nonce and this device.
  const std::string text = keys.VerifyMessage(proof, facts.userid);
  return !text.empty() && text == ProofText(nonce, facts.dev);
}

}  // namespace parvel
