// KeyStore: the device's RSA key pair, the service's public key and the device
// storage key, and every signed, peer-signed and sealed text made or read with
// them.
//
// Text forms (signatures are RSA-SHA1 PKCS#1 v1.5, base64):
//   signed text       signature "~" text                        (service -> us)
//   peer-signed text  cert-signature "~" cert "~" signature "~" text
//   sealed text       base64(RSA-sealed 32-byte key) ":" base64(AES-256-ECB)
//   settings blob     16 random bytes, then AES-256-ECB under storageKey
//
// Ownership: the KeyStore owns its parsed keys (EVP_PKEY). The service pointer
// is only kept for the owner and never used here.
//
// Thread safety: the server key, storage key and device tag are fixed at
// construction. The own key pair is replaced only by GenerateKeyPair and
// LoadKeyPair (normally once, at start-up); it sits behind a small lock and
// every operation takes its own reference to the key, so a late replacement
// cannot pull a key out from under a running call. All other operations are
// const, create their own digest and cipher contexts per call and may run on
// any number of threads at once; parsed peer keys are kept in a small cache
// behind its own lock. Nothing throws: every failure answers the
// empty text, false or nullopt.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace parvel {

class TallyraService;

/// The 5-character suffix hashed after the device string for the device tag.
/// Never change it: stored device ids begin with the tag.
inline constexpr std::string_view kDeviceTagSuffix = ".qlvt";

/// Both key bodies (one-line base64, PEM markers dropped), as stored.
struct KeyPairBodies {
  std::string publicBody;   // SubjectPublicKeyInfo
  std::string privateBody;  // unencrypted PKCS#8
};

/// Holds the device's keys and makes and checks the system's signed texts.
class KeyStore {
 public:
  /// Limits of sealed texts (bytes).
  static constexpr size_t kMaxSealInput = 16368;      // EncryptForServer
  static constexpr size_t kMaxSealedPart = 65536;     // each decoded part
  static constexpr size_t kMaxOpenedText = 32767;     // DecryptForDevice result

  /// Production form: the server key is the build setting and the device
  /// string is this machine's.
  explicit KeyStore(TallyraService* service);
  /// serverKeyBody: base64 body of the service's SubjectPublicKeyInfo (a parse
  /// failure leaves no server key, so every check against it fails).
  /// deviceString: the fingerprint the storage key and device tag come from.
  KeyStore(TallyraService* service, std::string_view serverKeyBody, std::string_view deviceString);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  TallyraService* service() const { return service_; }

  /// A new 1024-bit RSA key pair (exponent 65537) becomes the own key; answers
  /// both bodies for storage, or two empty texts on failure.
  KeyPairBodies GenerateKeyPair();
  /// Restores the own key pair from stored bodies. ownPublicText takes the
  /// public body as given; false when the private body does not parse (the own
  /// key is then empty).
  bool LoadKeyPair(const std::string& publicBody, const std::string& privateBody);

  /// Own signed text: (cert "~" when cert is not empty) signature "~" text.
  /// Empty text without an own key or on failure.
  std::string SignText(const std::string& cert, const std::string& text) const;
  /// The content of "signature~text[~ignored]" when the service signed it.
  std::string VerifyCertificate(const std::string& signedText) const;
  /// The message text of a peer-signed text when the service signed the
  /// certificate, the certificate covers sender (as "userid" or as one of the
  /// members "merchant1".."merchant10") and the certificate's key signed the text.
  std::string VerifyMessage(const std::string& signedText, const std::string& sender) const;
  /// A sealed text for the service; empty when the text exceeds kMaxSealInput
  /// or there is no server key.
  std::string EncryptForServer(const std::string& text) const;
  /// The plain text of a text sealed to the own key, or the empty text.
  std::string DecryptForDevice(const std::string& sealed) const;
  /// The settings text of a blob (16 ignored bytes, then AES-256-ECB under
  /// storageKey), or nullopt. The std::string carries its NUL terminator.
  std::optional<std::string> DecryptSettings(const std::string& blob) const;
  /// The inverse of DecryptSettings: 16 random bytes, then the ciphertext.
  /// Empty on failure.
  std::string EncryptSettings(const std::string& text) const;

  /// True when sigBase64 is a valid RSA-SHA256 PKCS#1 v1.5 signature of data
  /// by the service's key (used for the program file of an update).
  bool VerifyServerSignatureSha256(const std::string& data, const std::string& sigBase64) const;

  /// "%08X.%08X" of deviceTag and 32 fresh random bits; empty when the random
  /// generator fails.
  std::string NewDeviceId() const;

  uint32_t deviceTag() const { return deviceTag_; }
  const std::array<uint8_t, 32>& storageKey() const { return storageKey_; }
  /// The own public key body ("" before a key pair exists).
  std::string ownPublicText() const;
  bool HasOwnKey() const;
  bool HasServerKey() const { return serverKey_ != nullptr; }

  /// RFC 4648 base64 with "=" padding and no line breaks.
  static std::string Base64Encode(std::string_view bytes);
  /// Base64Encode appended to *out.
  static void AppendBase64(std::string_view bytes, std::string* out);
  /// Skips every character of code 32 or below and every "="; any other
  /// character outside the alphabet fails. Trailing bits of an incomplete group
  /// are dropped.
  static std::optional<std::string> Base64Decode(std::string_view text);
  /// The PEM body: every run of five "-" toggles copying (initially on); while
  /// on, characters above code 32 and below 128 are kept.
  static std::string StripPem(std::string_view pem);

  /// Cryptographically random bytes, nullopt when the generator fails.
  static std::optional<std::string> RandomBytes(size_t n);

 private:
  using PKey = std::shared_ptr<evp_pkey_st>;  // freed with EVP_PKEY_free

  PKey OwnKey() const;
  /// A peer's public key from its body, parsed once and kept.
  PKey PeerKey(const std::string& body) const;
  static constexpr size_t kPeerKeyCacheSize = 256;

  TallyraService* const service_;
  PKey serverKey_;  // fixed after construction
  std::array<uint8_t, 32> storageKey_{};
  uint32_t deviceTag_ = 0;

  mutable std::mutex peerMutex_;
  mutable std::unordered_map<std::string, PKey> peerKeys_;  // GUARDED_BY(peerMutex_)

  mutable std::mutex ownMutex_;
  PKey ownKey_;                // GUARDED_BY(ownMutex_)
  std::string ownPublicText_;  // GUARDED_BY(ownMutex_)
};

}  // namespace parvel
