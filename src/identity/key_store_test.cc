#include "identity/key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <thread>
#include <vector>

#include "identity/test_keys.h"
#include "json/json.h"

namespace parvel {
namespace {

using namespace std::string_literals;
using testing::BecomeService;
using testing::ServicePublicBody;

size_t CountParts(const std::string& s, char sep) { return std::count(s.begin(), s.end(), sep) + 1; }

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
               {"ab", "YWI="},     {"\xff\xfe\x00"s, "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(KeyStore::Base64Encode(c.in), c.out);
    EXPECT_EQ(KeyStore::Base64Decode(c.out), c.in) << c.out;
  }
}

TEST(Base64, DecodeSkipsBlanksAndPaddingAnywhereAndRejectsOtherCharacters) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {" Y W\r\nJ j\t", "abc"},
      {"YW=Jj", "abc"},
      {"YWI", "ab"},
      {"YWI====", "ab"},
      {"\x01Zg", "f"},
      {"Z", ""},  // six bits make no byte
      {"", ""},
      {"*", std::nullopt},
      {"YWJj*", std::nullopt},
      {"YW-J", std::nullopt},  // URL-safe alphabet is not this alphabet
      {"YW_J", std::nullopt},
      {"YWJj\x80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyStore::Base64Decode(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(KeyStore::Base64Decode(KeyStore::Base64Encode(bytes)), bytes);
    EXPECT_EQ(KeyStore::Base64Encode(bytes).size(), (bytes.size() + 2) / 3 * 4);
    bytes += static_cast<char>(n * 97 + 13);
  }
}

TEST(StripPem, KeepsOnlyTheBody) {
  const std::string lf = "-----BEGIN PUBLIC KEY-----\nMIGf MA0G\nCSqG\n-----END PUBLIC KEY-----\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
  EXPECT_EQ(KeyStore::StripPem(lf), "MIGfMA0GCSqG");
  EXPECT_EQ(KeyStore::StripPem(crlf), "MIGfMA0GCSqG");
  EXPECT_EQ(KeyStore::StripPem("ab\xc3\xa9" "cd\x7f"), "abcd\x7f");
  EXPECT_EQ(KeyStore::StripPem("no markers at all"), "nomarkersatall");
  EXPECT_EQ(KeyStore::StripPem("x-----hidden"), "x") << "an unmatched marker run switches copying off";
  EXPECT_EQ(KeyStore::StripPem("----a"), "----a");
}

// A store playing this device, one playing the service, and helpers to make
// the service's certificates.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new KeyStore(nullptr, ServicePublicBody(), "service");
    BecomeService(service_);
    peer_ = new KeyStore(nullptr, ServicePublicBody(), "peer");
    peerBodies_ = new KeyPairBodies(peer_->GenerateKeyPair());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete peer_;
    delete peerBodies_;
  }

  // A certificate the service signed: "signature~object".
  static std::string Certificate(const JSONObject& body) { return service_->SignText("", body.ToString()); }
  static JSONObject PeerCert(const std::string& userid) {
    JSONObject o;
    o.Set("userid", userid);
    o.Set("key", peerBodies_->publicBody);
    return o;
  }

  KeyStore device_{nullptr, ServicePublicBody(), "device string"};
  static KeyStore* service_;
  static KeyStore* peer_;
  static KeyPairBodies* peerBodies_;
};
KeyStore* KeyStoreTest::service_ = nullptr;
KeyStore* KeyStoreTest::peer_ = nullptr;
KeyPairBodies* KeyStoreTest::peerBodies_ = nullptr;

TEST_F(KeyStoreTest, GeneratedKeyPairRestoresInAnotherStore) {
  EXPECT_FALSE(device_.HasOwnKey());
  EXPECT_EQ(device_.SignText("", "x"), "") << "no key yet";
  KeyPairBodies bodies = device_.GenerateKeyPair();
  ASSERT_FALSE(bodies.publicBody.empty());
  ASSERT_FALSE(bodies.privateBody.empty());
  EXPECT_EQ(device_.ownPublicText(), bodies.publicBody);
  EXPECT_EQ(bodies.publicBody.size(), 216u);
  EXPECT_EQ(bodies.publicBody.find_first_of(" \r\n-"), std::string::npos);
  EXPECT_EQ(bodies.privateBody.find_first_of(" \r\n-"), std::string::npos);

  KeyStore again(nullptr, ServicePublicBody(), "device string");
  ASSERT_TRUE(again.LoadKeyPair(bodies.publicBody, bodies.privateBody));
  EXPECT_EQ(again.ownPublicText(), bodies.publicBody);
  // What one seals to the public key the other opens.
  KeyStore sender(nullptr, bodies.publicBody, "other");
  EXPECT_EQ(again.DecryptForDevice(sender.EncryptForServer("hello")), "hello");
  EXPECT_EQ(device_.DecryptForDevice(sender.EncryptForServer("hello")), "hello");
  EXPECT_NE(device_.GenerateKeyPair().publicBody, bodies.publicBody);
}

TEST_F(KeyStoreTest, LoadKeyPairWithABadPrivateKeyLeavesNoKey) {
  device_.GenerateKeyPair();
  EXPECT_FALSE(device_.LoadKeyPair("pub", "not a key"));
  EXPECT_FALSE(device_.HasOwnKey());
  EXPECT_EQ(device_.ownPublicText(), "pub");
  EXPECT_EQ(device_.SignText("", "x"), "");
  EXPECT_FALSE(device_.LoadKeyPair("pub", ""));
  EXPECT_FALSE(device_.LoadKeyPair("pub", "*"));
}

TEST_F(KeyStoreTest, SignTextShapes) {
  device_.GenerateKeyPair();
  const std::string plain = device_.SignText("", "text without tilde");
  EXPECT_EQ(CountParts(plain, '~'), 2u);
  EXPECT_EQ(plain.substr(plain.find('~') + 1), "text without tilde");
  EXPECT_EQ(plain.find('~'), 172u) << "128-byte signature in base64";
  const std::string withCert = device_.SignText("c1~c2", "text");
  EXPECT_EQ(CountParts(withCert, '~'), 4u);
  EXPECT_EQ(withCert.rfind("c1~c2~", 0), 0u);
}

TEST_F(KeyStoreTest, VerifyCertificate) {
  const std::string cert = service_->SignText("", "{\"userid\":\"u1\"}");
  EXPECT_EQ(device_.VerifyCertificate(cert), "{\"userid\":\"u1\"}");
  EXPECT_EQ(device_.VerifyCertificate(cert + "~ignored~rest"), "{\"userid\":\"u1\"}");
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"no tilde", "abc"},
      {"empty", ""},
      {"tampered text", cert.substr(0, cert.size() - 1) + "X"},
      {"bad base64", "*~{}"},
      {"short signature", "YWJj~{\"userid\":\"u1\"}"},
      {"signature of someone else", peer_->SignText("", "{\"userid\":\"u1\"}")},
      {"signature one byte long", cert.substr(0, 170) + cert.substr(cert.find('~'))},
  };
  for (const Case& c : bad) EXPECT_EQ(device_.VerifyCertificate(c.text), "") << c.name;

  KeyStore keyless(nullptr, "not a key", "device string");
  EXPECT_FALSE(keyless.HasServerKey());
  EXPECT_EQ(keyless.VerifyCertificate(cert), "");
}

TEST_F(KeyStoreTest, VerifyMessageAcceptsTheOwnerAndTheMerchantsTheCertificateNames) {
  auto message = [&](const JSONObject& certBody, const std::string& text) {
    return peer_->SignText(Certificate(certBody), text);
  };
  JSONObject owner = PeerCert("alice");
  EXPECT_EQ(device_.VerifyMessage(message(owner, "pay 5"), "alice"), "pay 5");
  EXPECT_EQ(device_.VerifyMessage(message(owner, "a~b"), "alice"), "a~b") << "text keeps its tildes";
  EXPECT_EQ(device_.VerifyMessage(message(owner, "pay 5"), "bob"), "");
  EXPECT_EQ(device_.VerifyMessage(message(owner, "pay 5"), ""), "");

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> merchants;
    bool accepted;
  } cases[] = {
      {"first merchant", {{"merchant1", "shop|Shop Ltd"}}, true},
      {"second merchant after a non-matching first", {{"merchant1", "other|x"}, {"merchant2", "shop|y"}}, true},
      {"tenth merchant", {{"merchant1", "a|"}, {"merchant2", "b|"}, {"merchant3", "c|"}, {"merchant4", "d|"},
                          {"merchant5", "e|"}, {"merchant6", "f|"}, {"merchant7", "g|"}, {"merchant8", "h|"},
                          {"merchant9", "i|"}, {"merchant10", "shop|"}}, true},
      {"first merchant missing", {{"merchant2", "shop|y"}}, false},
      {"first merchant empty", {{"merchant1", ""}, {"merchant2", "shop|y"}}, false},
      {"no bar", {{"merchant1", "shop"}}, false},
      {"id is only a prefix", {{"merchant1", "shopping|x"}}, false},
      {"eleventh merchant is not read", {{"merchant1", "a|"}, {"merchant2", "b|"}, {"merchant3", "c|"},
                                         {"merchant4", "d|"}, {"merchant5", "e|"}, {"merchant6", "f|"},
                                         {"merchant7", "g|"}, {"merchant8", "h|"}, {"merchant9", "i|"},
                                         {"merchant10", "j|"}, {"merchant11", "shop|"}}, false},
  };
  for (const Case& c : cases) {
    JSONObject cert = PeerCert("alice");
    for (const auto& [name, value] : c.merchants) cert.Set(name, value);
    EXPECT_EQ(device_.VerifyMessage(message(cert, "sale"), "shop"), c.accepted ? "sale" : "") << c.name;
  }
}

TEST_F(KeyStoreTest, VerifyMessageRejectsBrokenTexts) {
  const std::string good = peer_->SignText(Certificate(PeerCert("alice")), "pay 5");
  ASSERT_EQ(device_.VerifyMessage(good, "alice"), "pay 5");
  const size_t third = good.find('~', good.find('~') + 1);

  JSONObject noUser = PeerCert("");
  JSONObject noKey = PeerCert("alice");
  noKey.Set("key", "");
  JSONObject badKey = PeerCert("alice");
  badKey.Set("key", "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ");
  JSONObject ownKeyOfAnother = PeerCert("alice");
  ownKeyOfAnother.Set("key", ServicePublicBody());

  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"three parts", "x~" + good.substr(third + 1)},
      {"two parts", "a~b"},
      {"empty", ""},
      {"certificate not signed by the service", peer_->SignText(peer_->SignText("", PeerCert("alice").ToString()),
                                                                "pay 5")},
      {"certificate not JSON", peer_->SignText(service_->SignText("", "not json"), "pay 5")},
      {"empty userid", peer_->SignText(Certificate(noUser), "pay 5")},
      {"empty key", peer_->SignText(Certificate(noKey), "pay 5")},
      {"key does not parse", peer_->SignText(Certificate(badKey), "pay 5")},
      {"message signed by another key", peer_->SignText(Certificate(ownKeyOfAnother), "pay 5")},
      {"message altered", good.substr(0, good.size() - 1) + "6"},
      {"message signature bad base64", good.substr(0, third + 1) + "*~pay 5"},
      {"message signature short", good.substr(0, third + 1) + "YWJj~pay 5"},
  };
  for (const Case& c : bad) EXPECT_EQ(device_.VerifyMessage(c.text, "alice"), "") << c.name;
}

// Seals like a peer would, with full control over the key and the sizes.
std::string Seal(const std::string& publicBody, const std::string& oneTimeKey, const std::string& plain) {
  KeyStore sealer(nullptr, publicBody, "x");
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + publicBody + "\n-----END PUBLIC KEY-----\n";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::string sealedKey(128, '\0');
  size_t len = sealedKey.size();
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(sealedKey.data()), &len,
                   reinterpret_cast<const unsigned char*>(oneTimeKey.data()), oneTimeKey.size());
  sealedKey.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string key32 = oneTimeKey;
  key32.resize(32, '\0');
  EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key32.data()), nullptr);
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  out.resize(n1 + n2);
  EVP_CIPHER_CTX_free(c);
  return KeyStore::Base64Encode(sealedKey) + ":" + KeyStore::Base64Encode(out);
}

TEST_F(KeyStoreTest, SealedTextsRoundTripWithinTheLimits) {
  // The device seals for the service; the service store opens it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, KeyStore::kMaxSealInput}) {
    const std::string text(n, 'q');
    const std::string sealed = device_.EncryptForServer(text);
    ASSERT_FALSE(sealed.empty()) << n;
    EXPECT_EQ(CountParts(sealed, ':'), 2u);
    EXPECT_EQ(service_->DecryptForDevice(sealed), text) << n;
  }
  EXPECT_NE(device_.EncryptForServer("same"), device_.EncryptForServer("same")) << "fresh key per text";
  EXPECT_EQ(device_.EncryptForServer(std::string(KeyStore::kMaxSealInput + 1, 'q')), "");
  KeyStore keyless(nullptr, "", "device string");
  EXPECT_EQ(keyless.EncryptForServer("x"), "");
}

TEST_F(KeyStoreTest, DecryptForDeviceRejectsWhatItCannotOpen) {
  const std::string key(32, 'k');
  const std::string pub = ServicePublicBody();
  ASSERT_EQ(service_->DecryptForDevice(Seal(pub, key, "hi")), "hi");
  // The opened key may be longer than 32 bytes: only the first 32 count.
  EXPECT_EQ(service_->DecryptForDevice(Seal(pub, key + "extra", "hi")), "hi");
  ASSERT_EQ(service_->DecryptForDevice(Seal(pub, key, std::string(KeyStore::kMaxOpenedText, 'p'))).size(),
            KeyStore::kMaxOpenedText);

  const std::string good = Seal(pub, key, "hi");
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"no colon", good.substr(0, good.find(':'))},
      {"empty", ""},
      {"bad base64 key", "*" + good},
      {"bad base64 text", good + "*"},
      {"extra colon", good + ":x"},
      {"empty cipher text", good.substr(0, good.find(':') + 1)},
      {"cipher text not whole blocks", good.substr(0, good.size() - 4)},
      {"sealed for another key", Seal(peerBodies_->publicBody, key, "hi")},
      {"key shorter than 32 bytes", Seal(pub, std::string(16, 'k'), "hi")},
      {"key part too long", KeyStore::Base64Encode(std::string(KeyStore::kMaxSealedPart + 1, 'a')) +
                                good.substr(good.find(':'))},
      {"text part too long", good.substr(0, good.find(':') + 1) +
                                 KeyStore::Base64Encode(std::string(KeyStore::kMaxSealedPart + 16, 'a'))},
      {"plain text too long", Seal(pub, key, std::string(KeyStore::kMaxOpenedText + 1, 'p'))},
  };
  for (const Case& c : bad) EXPECT_EQ(service_->DecryptForDevice(c.text), "") << c.name;
  EXPECT_EQ(device_.DecryptForDevice(good), "") << "no own key";
}

TEST_F(KeyStoreTest, SettingsBlobs) {
  const std::string text = "{\"deviceid\":\"x\"}";
  const std::string blob = device_.EncryptSettings(text);
  ASSERT_EQ(blob.size(), 16u + 32u);
  EXPECT_EQ(device_.DecryptSettings(blob), text);
  EXPECT_STREQ(device_.DecryptSettings(blob)->c_str(), text.c_str());
  EXPECT_NE(device_.EncryptSettings(text).substr(0, 16), blob.substr(0, 16)) << "random head";
  EXPECT_EQ(device_.DecryptSettings(device_.EncryptSettings("")), "");

  KeyStore otherMachine(nullptr, ServicePublicBody(), "another device string");
  EXPECT_NE(otherMachine.storageKey(), device_.storageKey());
  EXPECT_EQ(otherMachine.DecryptSettings(blob), std::nullopt);
  EXPECT_EQ(device_.DecryptSettings(blob.substr(0, 16)), std::nullopt);
  EXPECT_EQ(device_.DecryptSettings(""), std::nullopt);
  EXPECT_EQ(device_.DecryptSettings(blob.substr(0, blob.size() - 1)), std::nullopt);
}

TEST_F(KeyStoreTest, DeviceTagAndDeviceId) {
  KeyStore same(nullptr, "", "device string");
  EXPECT_EQ(same.deviceTag(), device_.deviceTag());
  EXPECT_EQ(same.storageKey(), device_.storageKey());
  EXPECT_NE(service_->deviceTag(), device_.deviceTag());
  const std::string id = device_.NewDeviceId();
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08X.", device_.deviceTag());
  ASSERT_EQ(id.size(), 17u);
  EXPECT_EQ(id.substr(0, 9), tag);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 9), std::string::npos);
  EXPECT_NE(device_.NewDeviceId(), id);
}

TEST_F(KeyStoreTest, OperationsRunInParallelOnSharedKeys) {
  device_.GenerateKeyPair();
  const std::string cert = Certificate(PeerCert("alice"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (device_.VerifyMessage(peer_->SignText(cert, text), "alice") != text) ++failures;
        if (service_->DecryptForDevice(device_.EncryptForServer(text)) != text) ++failures;
        if (device_.SignText("", text).empty()) ++failures;
        if (device_.DecryptSettings(device_.EncryptSettings(text)) != text) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace parvel
