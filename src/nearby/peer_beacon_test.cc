/*
 * Exercises ReadBeacon and CheckProof against two devices from the nearby test world: a shop with
 * merchant id "m7" and a plain customer, whose key store serves as the verifier. The first test
 * reads both beacons and checks that the certificate's names win over the beacon's. The second
 * changes one member of the shop's good beacon at a time and expects each change to be refused.
 * The third checks that only a signature by the shop's own certificate over the right nonce
 * passes.
 */
#include "nearby/peer_beacon.h"

#include <gtest/gtest.h>

#include "identity/key_store.h"
#include "nearby/nearby_test_world.h"

namespace parvel {
namespace {

using testing::NearbyDevice;

class PeerBeaconTest : public ::testing::Test {
 protected:
  // The third argument makes the shop a merchant with id "m7"; the customer is built without one,
  // so its beacon carries no "mid".
  NearbyDevice shop{"+62-813-2", "Budi", "m7"};
  NearbyDevice customer{"+62-812-1", "Ann"};
  const KeyStore& keys() { return customer.world.store->keyStore; }
};

TEST_F(PeerBeaconTest, TrustedBeaconsNameTheDeviceUserAndMerchantOfTheirCertificate) {
  PeerFacts facts;
  std::string why;
  ASSERT_TRUE(ReadBeacon(keys(), shop.Beacon(), &facts, &why)) << why;
  EXPECT_EQ(facts.dev, shop.Dev());
  EXPECT_EQ(facts.userid, "+62-813-2");
  EXPECT_EQ(facts.name, "Budi");
  EXPECT_EQ(facts.mid, "m7");
  EXPECT_EQ(facts.mname, "Toko m7") << "the certificate's name, not the beacon's placeholder";
  EXPECT_EQ(facts.details, "Consumer Message");
  ASSERT_TRUE(ReadBeacon(keys(), customer.Beacon(), &facts, &why)) << why;
  EXPECT_EQ(facts.mid, "");
}

TEST_F(PeerBeaconTest, ForgedOrMismatchedBeaconsAreRefused) {
  const JSONObject good(shop.Beacon());
  // Copies the good beacon through its JSON text and overrides one member, so each case differs
  // from a trusted beacon in exactly one way.
  auto with = [&](const std::string& member, const std::string& value) {
    JSONObject changed(good.ToString());
    changed.Set(member, value);
    return changed.ToString();
  };
  std::string cert = good.GetString("cert");
  std::string forged = cert;
  forged[5] = forged[5] == 'A' ? 'B' : 'A';  // the service's signature no longer fits
  // Re-signs the body that follows the first '~' of the shop's certificate with the customer's key
  // store, so its content is right but the signature is not the service's.
  std::string selfMade = customer.world.store->keyStore.SignText("", JSONObject(cert.substr(cert.find('~') + 1)).ToString());
  struct Case {
    const char* what;
    std::string beacon;
  } cases[] = {
      {"forged certificate", with("cert", forged)},
      {"certificate signed by a device", with("cert", selfMade)},
      {"another device's certificate", with("cert", JSONObject(customer.Beacon()).GetString("cert"))},
      {"another device id", with("dev", customer.Dev())},
      {"another user", with("id", "+62-812-1")},
      {"a merchant the certificate does not cover", with("mid", "m8")},
      {"not a device id", with("dev", "shop")},
      {"other version", with("ver", "2")},
      {"not JSON", "{{"},
      {"too long", std::string(7000, ' ')},
  };
  // Each case must be refused on its own; the reason is not checked, only the refusal.
  for (const Case& c : cases) {
    PeerFacts facts;
    std::string why;
    EXPECT_FALSE(ReadBeacon(keys(), c.beacon, &facts, &why)) << c.what;
  }
}

TEST_F(PeerBeaconTest, OnlyTheCertificatesOwnKeyProvesTheNonce) {
  PeerFacts facts;
  std::string why;
  ASSERT_TRUE(ReadBeacon(keys(), shop.Beacon(), &facts, &why));
  const std::string nonce = "0123456789abcdef";
  // The honest proof: the shop signs ProofText with its own certificate; the next call reuses that
  // same proof with a different nonce.
  EXPECT_TRUE(CheckProof(keys(), facts, nonce, shop.world.store->SignWithCert(ProofText(nonce, shop.Dev()))));
  EXPECT_FALSE(CheckProof(keys(), facts, "fedcba9876543210",
                          shop.world.store->SignWithCert(ProofText(nonce, shop.Dev()))))
      << "another nonce (a replayed proof)";
  // Someone who copied the beacon signs with another key under the same certificate.
  const std::string copied = customer.world.store->keyStore.SignText(facts.cert, ProofText(nonce, shop.Dev()));
  // copied starts with the shop's certificate, so it passes CheckProof's prefix test and must fail
  // in verification instead.
  EXPECT_FALSE(CheckProof(keys(), facts, nonce, copied));
  // Here the certificate prefix itself differs, so CheckProof refuses before verifying.
  EXPECT_FALSE(CheckProof(keys(), facts, nonce, customer.world.store->SignWithCert(ProofText(nonce, shop.Dev()))))
      << "another device's certificate";
}

}  // namespace
}  // namespace parvel
