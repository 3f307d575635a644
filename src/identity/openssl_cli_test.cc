// Interoperability: the texts KeyStore makes and reads must agree byte for
// byte with an independent implementation, the openssl command-line tool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>
#include <string>

#include "identity/key_store.h"
#include "identity/test_keys.h"
#include "json/json.h"
#include "platform/files.h"

namespace parvel {
namespace {

using testing::ReadText;
using testing::ServicePrivatePemPath;
using testing::ServicePublicBody;
using testing::ServicePublicPemPath;

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command, answering its exit status and standard output.
ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string PublicPem(const std::string& body) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

std::string PrivatePem(const std::string& body) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

class OpensslCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Shell("openssl version >/dev/null 2>&1").status, 0) << "the openssl tool is needed";
  }
  void SetUp() override {
    char tmpl[] = "/tmp/parvel-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    bodies_ = device_.GenerateKeyPair();
    ASSERT_FALSE(bodies_.privateBody.empty());
    Put("device-public.pem", PublicPem(bodies_.publicBody));
    Put("device-private.pem", PrivatePem(bodies_.privateBody));
  }
  void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

  std::string Put(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(WriteFile(dir_ + name, bytes));
    return dir_ + name;
  }
  std::string Path(const std::string& name) const { return dir_ + name; }
  // Runs openssl and fails the test when it does not succeed.
  std::string Openssl(const std::string& args) {
    ShellRun r = Shell("openssl " + args + " 2>" + dir_ + "stderr");
    EXPECT_EQ(r.status, 0) << "openssl " << args << "\n" << ReadText(dir_ + "stderr");
    return r.out;
  }
  // A signature by the service's private key in base64, made by the tool.
  std::string CliSign(const std::string& digest, const std::string& text) {
    const std::string in = Put("to-sign", text);
    return KeyStore::Base64Encode(
        Openssl("dgst -" + digest + " -sign " + ServicePrivatePemPath() + " " + in));
  }

  std::string dir_;
  KeyStore device_{nullptr, ServicePublicBody(), "cli device"};
  KeyPairBodies bodies_;
};

TEST_F(OpensslCli, KeyBodiesAre1024BitRsaInTheStandardForms) {
  const std::string pub = Openssl("pkey -pubin -in " + Path("device-public.pem") + " -text -noout");
  EXPECT_NE(pub.find("Public-Key: (1024 bit)"), std::string::npos) << pub;
  EXPECT_NE(pub.find("Exponent: 65537 (0x10001)"), std::string::npos) << pub;
  // Unencrypted PKCS#8: the tool reads it without a pass phrase and finds the
  // same public key in it.
  const std::string derived = Openssl("pkey -in " + Path("device-private.pem") + " -passin pass: -pubout");
  EXPECT_EQ(KeyStore::StripPem(derived), bodies_.publicBody);
  const std::string asn1 = Openssl("asn1parse -in " + Path("device-private.pem"));
  EXPECT_NE(asn1.find("rsaEncryption"), std::string::npos) << "PKCS#8 names its algorithm";
}

TEST_F(OpensslCli, SignTextVerifiesWithTheTool) {
  for (const std::string text : {"", "hello", "{\"cmd\":\"send\",\"amount\":12.5}", "t\xc3\xa9xt\nwith~tilde"}) {
    const std::string signedText = device_.SignText("", text);
    const size_t tilde = signedText.find('~');
    ASSERT_NE(tilde, std::string::npos);
    EXPECT_EQ(signedText.substr(tilde + 1), text);
    Put("sig", *KeyStore::Base64Decode(signedText.substr(0, tilde)));
    Put("text", text);
    EXPECT_EQ(Openssl("dgst -sha1 -verify " + Path("device-public.pem") + " -signature " + Path("sig") + " " +
                      Path("text")),
              "Verified OK\n");
  }
}

TEST_F(OpensslCli, ToolSignaturesVerify) {
  const std::string certText = "{\"userid\":\"alice\",\"key\":\"" + bodies_.publicBody + "\"}";
  const std::string cert = CliSign("sha1", certText) + "~" + certText;
  EXPECT_EQ(device_.VerifyCertificate(cert), certText);

  // A peer-signed text whose both signatures come from the tool.
  const std::string text = "pay alice 5";
  Put("text", text);
  const std::string peerSig =
      KeyStore::Base64Encode(Openssl("dgst -sha1 -sign " + Path("device-private.pem") + " " + Path("text")));
  EXPECT_EQ(device_.VerifyMessage(cert + "~" + peerSig + "~" + text, "alice"), text);
  EXPECT_EQ(device_.VerifyMessage(cert + "~" + peerSig + "~" + text + ".", "alice"), "");
  EXPECT_EQ(device_.VerifyCertificate(CliSign("sha256", certText) + "~" + certText), "")
      << "SHA-256 is not the certificate digest";
}

TEST_F(OpensslCli, ServerSignatureSha256OverAProgramFile) {
  std::string program(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : program) c = static_cast<char>(rng());
  const std::string sig = CliSign("sha256", program);
  EXPECT_TRUE(device_.VerifyServerSignatureSha256(program, sig));
  EXPECT_TRUE(device_.VerifyServerSignatureSha256(program, sig.substr(0, 64) + "\n" + sig.substr(64)));
  std::string altered = program;
  altered[100000] ^= 1;
  EXPECT_FALSE(device_.VerifyServerSignatureSha256(altered, sig));
  EXPECT_FALSE(device_.VerifyServerSignatureSha256(program, CliSign("sha1", program)));
  EXPECT_FALSE(device_.VerifyServerSignatureSha256(program, "*"));
  EXPECT_FALSE(device_.VerifyServerSignatureSha256(program, ""));
  KeyStore keyless(nullptr, "", "cli device");
  EXPECT_FALSE(keyless.VerifyServerSignatureSha256(program, sig));
}

TEST_F(OpensslCli, SealedTextOpensWithTheTool) {
  for (const std::string& text : {std::string("log-in data"), std::string(), std::string(5000, 'z')}) {
    const std::string sealed = device_.EncryptForServer(text);
    const size_t colon = sealed.find(':');
    ASSERT_NE(colon, std::string::npos);
    Put("key.bin", *KeyStore::Base64Decode(sealed.substr(0, colon)));
    Put("data.bin", *KeyStore::Base64Decode(sealed.substr(colon + 1)));
    const std::string oneTimeKey = Openssl("pkeyutl -decrypt -inkey " + ServicePrivatePemPath() +
                                           " -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("key.bin"));
    ASSERT_EQ(oneTimeKey.size(), 32u);
    EXPECT_EQ(Openssl("enc -d -aes-256-ecb -K " + Hex(oneTimeKey) + " -in " + Path("data.bin")), text);
  }
}

TEST_F(OpensslCli, ToolSealedTextOpens) {
  const std::string text = "{\"balance\":\"12|EUR\"}";
  Put("text", text);
  const std::string oneTimeKey = Openssl("rand 32");
  ASSERT_EQ(oneTimeKey.size(), 32u);
  Put("key", oneTimeKey);
  const std::string sealedKey = Openssl("pkeyutl -encrypt -pubin -inkey " + Path("device-public.pem") +
                                        " -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("key"));
  const std::string cipher = Openssl("enc -aes-256-ecb -K " + Hex(oneTimeKey) + " -in " + Path("text"));
  // The tool's own base64, wrapped at 64 columns: the line breaks are skipped.
  Put("sealed-key", sealedKey);
  Put("cipher", cipher);
  const std::string b64Key = Openssl("base64 -in " + Path("sealed-key"));
  const std::string b64Cipher = Openssl("base64 -in " + Path("cipher"));
  EXPECT_EQ(device_.DecryptForDevice(b64Key + ":" + b64Cipher), text);
}

TEST_F(OpensslCli, Base64MatchesTheTool) {
  std::mt19937 rng(42);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<std::string> inputs;
  for (size_t n = 0; n <= 5; ++n) inputs.push_back(random(n));
  inputs.push_back(random(1000));
  for (const std::string& in : inputs) {
    Put("in", in);
    std::string tool = Openssl("base64 -A -in " + Path("in"));
    while (!tool.empty() && tool.back() == '\n') tool.pop_back();
    EXPECT_EQ(KeyStore::Base64Encode(in), tool) << in.size() << " bytes";
    EXPECT_EQ(KeyStore::Base64Decode(tool), in);
  }
}

TEST_F(OpensslCli, DeviceTagAndStorageKeyAreSha256OfTheDeviceString) {
  const std::string deviceString = "pv7kq2m9x.00000016.756E6547.6C65746E.49656E69.ABCDEF01.";
  KeyStore store(nullptr, "", deviceString);
  Put("s", deviceString);
  Put("t", deviceString + std::string(kDeviceTagSuffix));
  const std::string storage = Openssl("dgst -sha256 -binary " + Path("s"));
  const std::string tag = Openssl("dgst -sha256 -binary " + Path("t"));
  EXPECT_EQ(std::string(store.storageKey().begin(), store.storageKey().end()), storage);
  ASSERT_EQ(tag.size(), 32u);
  const uint32_t expected = uint32_t{static_cast<uint8_t>(tag[0])} | uint32_t{static_cast<uint8_t>(tag[1])} << 8 |
                            uint32_t{static_cast<uint8_t>(tag[2])} << 16 |
                            uint32_t{static_cast<uint8_t>(tag[3])} << 24;
  EXPECT_EQ(store.deviceTag(), expected);

  // A settings blob opens with the tool under the storage key.
  const std::string blob = store.EncryptSettings("{\"a\":1}");
  Put("blob", blob.substr(16));
  EXPECT_EQ(Openssl("enc -d -aes-256-ecb -K " + Hex(storage) + " -in " + Path("blob")), "{\"a\":1}");
}

}  // namespace
}  // namespace parvel
