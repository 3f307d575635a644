// KeyStore's SignText, VerifyMessage and EncryptForServer against the bare
// OpenSSL EVP calls they wrap, on the same keys and text, in one run. The gap
// between each pair is KeyStore's own cost (base64, splitting, the certificate
// JSON, the key lookup); the goal is under 10% of the bare calls.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <time.h>

#include <cstdlib>
#include <string>

#include "build_settings_values.h"
#include "identity/key_store.h"
#include "json/json.h"
#include "platform/files.h"

namespace {

using parvel::KeyStore;

// The JSON text signed, verified and encrypted by every pair below, so each side of a pair works
// on the same bytes.
const std::string kText =
    "{\"cmd\":\"send\",\"devid\":\"1A2B3C4D.00000001\",\"msgid\":\"1A2B3C4D.00000001-20260102.030405.00000042\","
    "\"to\":\"alice\",\"amount\":12.5,\"currency\":\"EUR\",\"note\":\"coffee and croissant, table 4\"}";

// Aborts if the key file is missing, because every benchmark needs the service key pair; the PEM
// text is passed through KeyStore::StripPem before LoadKeyPair gets it.
std::string ServicePrivateBody() {
  std::string pem;
  if (!parvel::ReadFile(PARVEL_SOURCE_DIR "/devservice/keys/service-private.pem", &pem)) std::abort();
  return KeyStore::StripPem(pem);
}

// The BIO is freed once the key is read, and the caller owns the returned key. A parse failure
// aborts, so no benchmark runs with a null key.
EVP_PKEY* ParsePem(const std::string& pem, bool isPrivate) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) std::abort();
  return key;
}

// Rebuilds PEM from a bare body by cutting it into 64-character lines between the label lines; a
// 100-character body gives one line of 64 and one of 36.
std::string Wrap(const std::string& body, const char* label) {
  std::string pem = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

// Everything both sides of each pair share: the device (own key), the service
// (server key) and a peer-signed text whose certificate names the device key.
struct Fixture {
  // Both KeyStores take the same server key, so the service's signature on the certificate can be
  // checked by the device.
  KeyStore device{nullptr, PARVEL_DEFAULT_SERVER_KEY, "bench device"};
  KeyStore service{nullptr, PARVEL_DEFAULT_SERVER_KEY, "bench service"};
  parvel::KeyPairBodies bodies;
  std::string certText, cert, message;
  EVP_PKEY* ownKey = nullptr;
  EVP_PKEY* serverKey = nullptr;
  // The digest and cipher are fetched once here and reused, so the bare side does not pay for a
  // fetch on every call.
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);

  // The order matters: the service key is loaded before it signs the certificate, and the
  // certificate exists before the device signs kText with it. The abort makes sure the message
  // really verifies before anything is timed.
  Fixture() {
    service.LoadKeyPair(PARVEL_DEFAULT_SERVER_KEY, ServicePrivateBody());
    bodies = device.GenerateKeyPair();
    parvel::JSONObject c;
    c.Set("userid", "alice");
    c.Set("key", bodies.publicBody);
    c.Set("merchant1", "shop|Shop Ltd");
    certText = c.ToString();
    cert = service.SignText("", certText);
    message = device.SignText(cert, kText);
    if (device.VerifyMessage(message, "alice") != kText) std::abort();
    ownKey = ParsePem(Wrap(bodies.privateBody, "PRIVATE KEY"), true);
    serverKey = ParsePem(Wrap(PARVEL_DEFAULT_SERVER_KEY, "PUBLIC KEY"), false);
  }
};

// Built on the first call and never destroyed, so every benchmark shares one fixture and key
// generation stays out of the timings.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// The signature goes into a fixed 256-byte buffer; len comes in as its capacity and comes back as
// the signature's real length.
std::string BareSign(EVP_PKEY* key, const EVP_MD* md, const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[256];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

// Only a return code of 1 counts as a valid signature.
bool BareVerify(EVP_PKEY* key, const EVP_MD* md, const std::string& text, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  return rc == 1;
}

void BM_SignText(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.device.SignText("", kText));
}
BENCHMARK(BM_SignText);

void BM_SignText_BareEvp(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(BareSign(f.ownKey, f.sha1, kText));
}
BENCHMARK(BM_SignText_BareEvp);

void BM_VerifyMessage(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.device.VerifyMessage(f.message, "shop"));
}
BENCHMARK(BM_VerifyMessage);

// The bare form of a peer-signed check: two signature checks and the parse of
// the certificate's key, with the signatures already in binary.
bool BareVerifyMessage(Fixture& f) {
  // These statics are computed on the first call, so the timed part holds only the two checks and
  // the parse of the peer key. The certificate's signature is the base64 text before the first
  // '~'.
  static const std::string certSig = *KeyStore::Base64Decode(f.cert.substr(0, f.cert.find('~')));
  static const std::string msgSig = BareSign(f.ownKey, f.sha1, kText);
  static const std::string keyPem = Wrap(f.bodies.publicBody, "PUBLIC KEY");
  bool ok = BareVerify(f.serverKey, f.sha1, f.certText, certSig);
  // The peer key is parsed on every call and freed after it, matching the certificate parse that
  // VerifyMessage cannot avoid.
  EVP_PKEY* peer = ParsePem(keyPem, false);
  ok = ok && BareVerify(peer, f.sha1, kText, msgSig);
  EVP_PKEY_free(peer);
  return ok;
}

void BM_VerifyMessage_BareEvp(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(BareVerifyMessage(f));
}
BENCHMARK(BM_VerifyMessage_BareEvp);

void BM_EncryptForServer(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.device.EncryptForServer(kText));
}
BENCHMARK(BM_EncryptForServer);

// Seals a fresh random 32-byte key with the server's RSA key using PKCS#1 padding, then encrypts
// kText with it in AES-256-ECB. It returns the total output length so the work cannot be optimised
// away.
size_t BareEncrypt(Fixture& f) {
  {
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.serverKey, nullptr);
    EVP_PKEY_encrypt_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    unsigned char sealed[256];
    size_t sealedLen = sizeof sealed;
    EVP_PKEY_encrypt(pctx, sealed, &sealedLen, key, sizeof key);
    EVP_PKEY_CTX_free(pctx);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // One extra block of 16 bytes leaves room for the padding that CipherFinal adds.
    std::string out(kText.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex2(c, f.aes, key, nullptr, 1, nullptr);
    EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                     reinterpret_cast<const unsigned char*>(kText.data()), static_cast<int>(kText.size()));
    EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    return sealedLen + static_cast<size_t>(n1 + n2);
  }
}

void BM_EncryptForServer_BareEvp(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(BareEncrypt(f));
}
BENCHMARK(BM_EncryptForServer_BareEvp);

// The same pairs, alternating in small batches inside one loop, so that load
// from other processes and frequency changes hit both sides alike. The
// counter overhead_pct is KeyStore's time over the bare time, minus 100%.
// Time is this thread's CPU time, so being descheduled costs neither side.
double ThreadCpuMicros() {
  // Adds seconds and nanoseconds in microseconds; 2 s and 500,000 ns give 2,000,500 µs.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <typename Ours, typename Bare>
void Paired(benchmark::State& state, Ours ours, Bare bare) {
  double o = 0, b = 0;
  // Each iteration times 8 calls of ours and then 8 bare calls back to back, so both sides see the
  // same conditions.
  for (auto _ : state) {
    const double t0 = ThreadCpuMicros();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(ours());
    const double t1 = ThreadCpuMicros();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(bare());
    const double t2 = ThreadCpuMicros();
    o += t1 - t0;
    b += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * 8;
  state.counters["ours_us"] = o / calls;
  state.counters["bare_us"] = b / calls;
  // For example, 110 µs of ours over 100 µs bare gives 10.
  state.counters["overhead_pct"] = (o / b - 1) * 100;
}

void BM_Paired_SignText(benchmark::State& state) {
  Fixture& f = F();
  Paired(state, [&] { return f.device.SignText("", kText); }, [&] { return BareSign(f.ownKey, f.sha1, kText); });
}
BENCHMARK(BM_Paired_SignText);

void BM_Paired_VerifyMessage(benchmark::State& state) {
  Fixture& f = F();
  Paired(state, [&] { return f.device.VerifyMessage(f.message, "shop"); }, [&] { return BareVerifyMessage(f); });
}
BENCHMARK(BM_Paired_VerifyMessage);

void BM_Paired_EncryptForServer(benchmark::State& state) {
  Fixture& f = F();
  Paired(state, [&] { return f.device.EncryptForServer(kText); }, [&] { return BareEncrypt(f); });
}
BENCHMARK(BM_Paired_EncryptForServer);

}  // namespace

BENCHMARK_MAIN();
