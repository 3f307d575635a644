// Reading a nearby device's beacon: what the link may believe of it.
//
// A beacon is trusted only as far as its "cert" goes: the certificate must be
// the service's, and name the device ("devid"), the user ("userid") and, for a
// merchant's beacon, the merchant ("merchant<n>" = "<id>|<name>|...") that the
// beacon claims. Names shown to the pages come from the certificate where it
// has them. Anyone can copy a beacon; the link therefore also asks the device
// to sign a fresh nonce with the certificate's key before it hands it records.
//
// Thread safety: pure functions (KeyStore's verification is thread-safe).
#pragma once

#include <cstdint>
#include <string>

namespace parvel {

class KeyStore;

/// What a verified beacon says.
struct PeerFacts {
  std::string dev;       ///< device id; also the peer entry's id
  std::string userid, name, details;
  std::string mid, mname, mdetails;
  std::string cert;      ///< the device certificate (prefix of its short texts)
  std::string last;      ///< its newest certificate time
  uint32_t linkId = 0;
};

/// False for a beacon that is malformed, too long, or not covered by its
/// certificate; *why says which (for the log).
bool ReadBeacon(const KeyStore& keys, const std::string& beacon, PeerFacts* out, std::string* why);

/// The nonce the proof frame answers, as signed: {"nonce": nonce, "dev": the
/// proving device}.
std::string ProofText(const std::string& nonce, const std::string& dev);
/// True when proof is a peer-signed text made with exactly facts.cert over
/// ProofText(nonce, facts.dev).
bool CheckProof(const KeyStore& keys, const PeerFacts& facts, const std::string& nonce, const std::string& proof);

}  // namespace parvel
