// KeyStore: keys, signatures and sealed texts on OpenSSL 3's EVP interfaces.
#include "identity/key_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "build_settings_values.h"
#include "identity/device_identity.h"
#include "json/json.h"

namespace parvel {
namespace {

// These deleters let unique_ptr free each OpenSSL handle on every early return of the helpers
// below.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Failed calls leave entries in the thread's error queue; drop them on the way
// out so a long-lived worker does not carry stale errors into its next call.
class ErrorQueueScope {
 public:
  ErrorQueueScope() = default;
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
  // A public call declares this scope first, so the entries queued by its failures, including
  // those from nested helpers, are dropped when it returns.
  ~ErrorQueueScope() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }
};

// Algorithms are fetched once: an implicit fetch per call costs a lookup in
// the provider store every time.
struct Algorithms {
  // Fetched from the default library context without property queries. The objects are held for
  // the process lifetime and never freed.
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_CIPHER* aes256ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
};
const Algorithms& Algo() {
  // A function-local static is built once even when several threads call at the same time. It is
  // never deleted, so no destructor runs at exit while other threads may still use it.
  static const Algorithms* algorithms = new Algorithms();  // lives as long as the process
  return *algorithms;
}

// The deleter is EVP_PKEY_free. Copies handed to concurrent callers keep a key alive after the
// store replaces or evicts it.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

// Never prompt for a pass phrase: stored keys are unencrypted by design.
int NoPassword(char*, int, int, void*) { return 0; }

// The body between the standard marker lines, wrapped at 64 columns.
std::string Armour(std::string_view body, const char* label) {
  // The body is rewrapped at 64 columns, so a 150-character body gives lines of 64, 64 and 22.
  std::string pem = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    pem.append(body.substr(i, 64));
    pem += '\n';
  }
  // An empty body still gets one empty line between the two marker lines.
  if (body.empty()) pem += '\n';
  pem += std::string("-----END ") + label + "-----\n";
  return pem;
}

EVP_PKEY* ParsePublicBody(std::string_view body) {
  const std::string pem = Armour(body, "PUBLIC KEY");
  // The memory BIO reads pem's buffer in place, so pem must outlive bio; both end with this
  // function.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr);
  // Only RSA keys are accepted, since later uses set RSA padding. Any other parsed type is freed
  // and answered as a parse failure.
  if (key != nullptr && !EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* ParsePrivateBody(std::string_view body) {
  const std::string pem = Armour(body, "PRIVATE KEY");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // The same RSA-only rule as for public bodies; NoPassword keeps an encrypted body from
  // prompting.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  if (key != nullptr && !EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is freed.
  // A zero or negative length gives "".
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Sign(EVP_PKEY* key, const EVP_MD* md, std::string_view text) {
  MdCtx ctx(EVP_MD_CTX_new());
  // The empty text is the failure answer that SignText checks for.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return {};
  // A signature never exceeds the key size in bytes (128 for a 1024-bit key). len comes back as
  // the real length, and the buffer is trimmed to it.
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  sig.resize(len);
  return sig;
}

bool Verify(EVP_PKEY* key, const EVP_MD* md, std::string_view text, std::string_view sigBase64) {
  if (key == nullptr) return false;
  std::optional<std::string> sig = KeyStore::Base64Decode(sigBase64);
  // A PKCS#1 v1.5 signature is exactly the modulus size, so any other decoded length is rejected
  // before a context is made. A null key (no server key) fails first.
  if (!sig || sig->size() != static_cast<size_t>(EVP_PKEY_get_size(key))) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // Only 1 is a valid signature; 0 (mismatch) and negative codes (errors) both answer false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// RSA with PKCS#1 v1.5 padding, in either direction.
std::optional<std::string> RsaPkcs1(EVP_PKEY* key, bool encrypt, std::string_view in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return std::nullopt;
  // Padding is set after init in both directions. The output buffer has the key size, which bounds
  // both a ciphertext and a recovered message.
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  size_t len = out.size();
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &len, src, in.size())
                   : EVP_PKEY_decrypt(ctx.get(), dst, &len, src, in.size());
  if (rc != 1) return std::nullopt;
  out.resize(len);
  return out;
}

// AES-256-ECB with PKCS#7 padding; nullopt on a bad key length, bad padding
// or a ciphertext that is not a whole number of blocks.
std::optional<std::string> Aes256Ecb(const unsigned char* key, bool encrypt, std::string_view in) {
  // This keeps the input length and the 16 bytes of padding room within the int lengths the cipher
  // calls take.
  if (in.size() > static_cast<size_t>(INT_MAX) - 32) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), Algo().aes256ecb, key, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // Encryption adds 1 to 16 bytes of PKCS#7 padding, so a 20-byte text gives 32 bytes and a
  // 32-byte text gives 48. Decryption strips the padding, so n1 + n2 is smaller than the buffer.
  std::string out(in.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Splits at sep into at most maxParts parts; the last part keeps the rest.
std::vector<std::string_view> SplitAtMost(std::string_view s, char sep, size_t maxParts) {
  std::vector<std::string_view> parts;
  // The loop stops after maxParts - 1 separators. With 4 parts, "a~b~c~d~e" gives "a", "b", "c",
  // "d~e"; a text without sep gives one part, the whole text.
  while (parts.size() + 1 < maxParts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// A merchant member ("id|data...") covers sender when it has a "|" and the
// part before the first "|" is sender.
bool MerchantCovers(std::string_view member, std::string_view sender) {
  // Member "M7|shop" covers sender "M7" but not "M"; a member without "|" covers nobody.
  size_t bar = member.find('|');
  return bar != std::string_view::npos && member.substr(0, bar) == sender;
}

bool CertificateCovers(const JSONObject& cert, const std::string& sender) {
  if (cert.GetString("userid") == sender) return true;
  // Members are read in order from merchant1, and the first empty one ends the search, so a gap
  // hides every later member.
  for (int i = 1; i <= 10; ++i) {
    const std::string member = cert.GetString("merchant" + std::to_string(i));
    if (member.empty()) return false;
    if (MerchantCovers(member, sender)) return true;
  }
  return false;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // One-shot SHA-256 with the fetched algorithm; the digest fills all 32 bytes.
  EVP_Digest(data.data(), data.size(), out.data(), &len, Algo().sha256, nullptr);
  return out;
}

}  // namespace

// The device string is read once here and never kept; only its two derived values are.
KeyStore::KeyStore(TallyraService* service) : KeyStore(service, PARVEL_DEFAULT_SERVER_KEY, DeviceString()) {}

KeyStore::KeyStore(TallyraService* service, std::string_view serverKeyBody, std::string_view deviceString)
    : service_(service) {
  // Initialisation runs before the server key is parsed, so the parse has the library ready.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  ErrorQueueScope errors;
  if (EVP_PKEY* key = ParsePublicBody(serverKeyBody)) serverKey_ = Own(key);
  // Both values derive only from the device string, so they repeat on every run of one machine. A
  // different string gives a new storage key, and settings blobs written under the old one no
  // longer decrypt.
  storageKey_ = Sha256(deviceString);
  const std::array<uint8_t, 32> tagHash = Sha256(std::string(deviceString) + std::string(kDeviceTagSuffix));
  // The first four hash bytes are read least significant first, so a hash beginning 01 02 03 04
  // gives 0x04030201.
  deviceTag_ = uint32_t{tagHash[0]} | (uint32_t{tagHash[1]} << 8) | (uint32_t{tagHash[2]} << 16) |
               (uint32_t{tagHash[3]} << 24);
}

KeyStore::~KeyStore() = default;

KeyStore::PKey KeyStore::OwnKey() const {
  // The caller gets its own reference under the lock and then works without it.
  std::lock_guard<std::mutex> lock(ownMutex_);
  return ownKey_;
}

std::string KeyStore::ownPublicText() const {
  std::lock_guard<std::mutex> lock(ownMutex_);
  return ownPublicText_;
}

bool KeyStore::HasOwnKey() const { return OwnKey() != nullptr; }

KeyPairBodies KeyStore::GenerateKeyPair() {
  ErrorQueueScope errors;
  PKey key = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) return {};
  Bio pub(BIO_new(BIO_s_mem()));
  Bio priv(BIO_new(BIO_s_mem()));
  // A null cipher writes the private key unencrypted, matching the stored PKCS#8 form.
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  const std::string pubPem = BioText(pub.get());
  const std::string privPem = BioText(priv.get());
  // Each PEM must stay under 1024 characters. Every failure returns two empty bodies and leaves
  // the previous own key in place.
  if (pubPem.empty() || privPem.empty() || pubPem.size() >= 1024 || privPem.size() >= 1024) return {};
  // Stripping happens before the lock, and the key and its public text are installed together only
  // after every check passed.
  KeyPairBodies bodies{StripPem(pubPem), StripPem(privPem)};
  std::lock_guard<std::mutex> lock(ownMutex_);
  ownKey_ = std::move(key);
  ownPublicText_ = bodies.publicBody;
  return bodies;
}

bool KeyStore::LoadKeyPair(const std::string& publicBody, const std::string& privateBody) {
  ErrorQueueScope errors;
  PKey key;
  // Only the private body is parsed; the public body is stored as given. A bad private body
  // empties the own key.
  if (EVP_PKEY* k = ParsePrivateBody(privateBody)) key = Own(k);
  std::lock_guard<std::mutex> lock(ownMutex_);
  ownPublicText_ = publicBody;
  ownKey_ = std::move(key);
  return ownKey_ != nullptr;
}

std::string KeyStore::SignText(const std::string& cert, const std::string& text) const {
  PKey key = OwnKey();
  // The own key is copied first, so a concurrent replacement does not change the key this
  // signature uses.
  if (!key) return {};
  ErrorQueueScope errors;
  const std::string sig = Sign(key.get(), Algo().sha1, text);
  if (sig.empty()) return {};
  std::string out;
  // The base64 length is 4 × ceil(n / 3), so a 128-byte signature gives 172 characters; the 2
  // covers the two '~'.
  out.reserve(cert.size() + 2 + (sig.size() + 2) / 3 * 4 + text.size());
  // An empty cert gives "signature~text".
  if (!cert.empty()) {
    out += cert;
    out += '~';
  }
  AppendBase64(sig, &out);
  out += '~';
  out += text;
  return out;
}

std::string KeyStore::VerifyCertificate(const std::string& signedText) const {
  ErrorQueueScope errors;
  // At most 3 parts, so "sig~text~rest" verifies "text" only and ignores "rest". Fewer than one
  // '~' answers empty.
  std::vector<std::string_view> parts = SplitAtMost(signedText, '~', 3);
  if (parts.size() < 2) return {};
  if (!Verify(serverKey_.get(), Algo().sha1, parts[1], parts[0])) return {};
  return std::string(parts[1]);
}

std::string KeyStore::VerifyMessage(const std::string& signedText, const std::string& sender) const {
  ErrorQueueScope errors;
  // The parts are: cert signature, cert JSON, message signature, message. The message keeps any
  // further '~'.
  std::vector<std::string_view> parts = SplitAtMost(signedText, '~', 4);
  if (parts.size() != 4) return {};
  // The certificate is checked against the server key before its userid, merchants or key are
  // read.
  if (!Verify(serverKey_.get(), Algo().sha1, parts[1], parts[0])) return {};
  const JSONObject cert{std::string(parts[1])};
  const std::string certKey = cert.GetString("key");
  if (cert.GetString("userid").empty() || certKey.empty()) return {};
  if (!CertificateCovers(cert, sender)) return {};
  // The certificate's "key" is a public key body, parsed through the cache.
  PKey peerKey = PeerKey(certKey);
  if (!peerKey) return {};
  if (!Verify(peerKey.get(), Algo().sha1, parts[3], parts[2])) return {};
  return std::string(parts[3]);
}

KeyStore::PKey KeyStore::PeerKey(const std::string& body) const {
  // Parsing a key costs far more than the signature check it serves, and the
  // same few peers sign again and again.
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    // The lookup happens under the lock, but the parse runs outside it. Two threads may parse the
    // same body, and emplace then keeps whichever entry arrived first.
    auto found = peerKeys_.find(body);
    if (found != peerKeys_.end()) return found->second;
  }
  EVP_PKEY* parsed = ParsePublicBody(body);
  if (parsed == nullptr) return nullptr;
  PKey key = Own(parsed);
  std::lock_guard<std::mutex> lock(peerMutex_);
  // At 256 entries the whole cache is dropped instead of evicting one. Keys already handed out
  // stay alive through their shared_ptr.
  if (peerKeys_.size() >= kPeerKeyCacheSize) peerKeys_.clear();
  peerKeys_.emplace(body, key);
  return key;
}

std::string KeyStore::EncryptForServer(const std::string& text) const {
  if (!serverKey_ || text.size() > kMaxSealInput) return {};
  ErrorQueueScope errors;
  // A fresh 32-byte key is sealed under the server key with RSA, and the text is encrypted under
  // that key with AES. Both results are base64-encoded and joined by ':'.
  unsigned char oneTimeKey[32];
  if (RAND_bytes(oneTimeKey, sizeof oneTimeKey) != 1) return {};
  std::optional<std::string> sealedKey =
      RsaPkcs1(serverKey_.get(), true, std::string_view(reinterpret_cast<char*>(oneTimeKey), 32));
  std::optional<std::string> cipher = Aes256Ecb(oneTimeKey, true, text);
  // The key is wiped before the results are checked, so it is cleared on failure too.
  OPENSSL_cleanse(oneTimeKey, sizeof oneTimeKey);
  if (!sealedKey || !cipher) return {};
  std::string out;
  out.reserve((sealedKey->size() + 2) / 3 * 4 + 1 + (cipher->size() + 2) / 3 * 4);
  AppendBase64(*sealedKey, &out);
  out += ':';
  AppendBase64(*cipher, &out);
  return out;
}

std::string KeyStore::DecryptForDevice(const std::string& sealed) const {
  PKey key = OwnKey();
  if (!key) return {};
  ErrorQueueScope errors;
  // The split happens at the first ':' only; a text without ':' answers empty.
  std::vector<std::string_view> parts = SplitAtMost(sealed, ':', 2);
  if (parts.size() < 2) return {};
  std::optional<std::string> sealedKey = Base64Decode(parts[0]);
  // The size limit is checked before the RSA operation is attempted.
  if (!sealedKey || sealedKey->size() > kMaxSealedPart) return {};
  std::optional<std::string> oneTimeKey = RsaPkcs1(key.get(), false, *sealedKey);
  // A key shorter than 32 bytes is a failed opening, not a key to pad out.
  if (!oneTimeKey || oneTimeKey->size() < 32) return {};
  std::optional<std::string> cipher = Base64Decode(parts[1]);
  std::optional<std::string> plain;
  // The ciphertext limit is checked after decoding. An oversized or undecodable part leaves plain
  // empty, and the key is still wiped below.
  if (cipher && cipher->size() <= kMaxSealedPart) {
    plain = Aes256Ecb(reinterpret_cast<const unsigned char*>(oneTimeKey->data()), false, *cipher);
  }
  OPENSSL_cleanse(oneTimeKey->data(), oneTimeKey->size());
  // The result limit is checked last, after decryption succeeded.
  if (!plain || plain->size() > kMaxOpenedText) return {};
  return std::move(*plain);
}

std::optional<std::string> KeyStore::DecryptSettings(const std::string& blob) const {
  // A blob needs at least one byte after the 16 skipped ones. Those 16 bytes are never fed into
  // the cipher, since ECB takes no IV.
  if (blob.size() <= 16) return std::nullopt;
  ErrorQueueScope errors;
  return Aes256Ecb(storageKey_.data(), false, std::string_view(blob).substr(16));
}

std::string KeyStore::EncryptSettings(const std::string& text) const {
  ErrorQueueScope errors;
  // The 16 random bytes only vary the blob's prefix between writes; the ciphertext depends on text
  // and storageKey alone.
  std::optional<std::string> salt = RandomBytes(16);
  if (!salt) return {};
  std::optional<std::string> cipher = Aes256Ecb(storageKey_.data(), true, text);
  if (!cipher) return {};
  return *salt + *cipher;
}

bool KeyStore::VerifyServerSignatureSha256(const std::string& data, const std::string& sigBase64) const {
  ErrorQueueScope errors;
  return Verify(serverKey_.get(), Algo().sha256, data, sigBase64);
}

std::string KeyStore::NewDeviceId() const {
  std::optional<std::string> r = RandomBytes(4);
  if (!r) return {};
  uint32_t v = 0;
  // The 4 random bytes are read most significant first, so 12 34 56 78 gives 0x12345678.
  for (char c : *r) v = (v << 8) | static_cast<uint8_t>(c);
  char buf[32];
  // Two 8-digit fields and a dot make 17 characters plus NUL, well within buf.
  std::snprintf(buf, sizeof buf, "%08X.%08X", deviceTag_, v);
  return buf;
}

std::optional<std::string> KeyStore::RandomBytes(size_t n) {
  std::string out(n, '\0');
  // When n is 0, the generator is not called and the answer is an empty string. This static has no
  // ErrorQueueScope, so a failure clears the queue here.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

}  // namespace parvel
