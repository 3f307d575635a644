// Base64 and PEM body helpers of KeyStore. Kept apart from the key code: they
// touch no key and no crypto library state.
#include <array>

#include "identity/key_store.h"

namespace parvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1: outside the alphabet, -2: skipped (code 32 or below, and "=").
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  // The table starts zeroed and every entry is then set: codes 0..32 and '=' become -2, which
  // Base64Decode skips; other codes, bytes of 128 and up among them, stay -1 until the 64 alphabet
  // letters get their values.
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i <= 32 ? -2 : -1;
  t['='] = -2;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

void KeyStore::AppendBase64(std::string_view bytes, std::string* out) {
  const size_t n = bytes.size();
  const size_t at = out->size();
  // Four characters go out for each started group of three bytes: n = 4 reserves (4+2)/3*4 = 8.
  out->resize(at + (n + 2) / 3 * 4);
  char* dst = out->data() + at;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  // A tail of one byte writes two letters and "==" ("M" gives "TQ=="); a tail of two bytes writes
  // three letters and "=".
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string KeyStore::Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, &out);
  return out;
}

// Padding and whitespace are skipped wherever they appear, and leftover bits short of a byte are
// dropped, so a cut-off input still decodes; only a character outside the alphabet yields nullopt.
std::optional<std::string> KeyStore::Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v == -2) continue;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // `count` holds the bits not yet written; a byte is written once 8 are there. For "TQ": T=19
    // gives 6 bits, Q=16 makes bits 1232 and count 12, which drops to 4 and writes (1232>>4)&0xFF
    // = 77, "M".
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string KeyStore::StripPem(std::string_view pem) {
  std::string out;
  out.reserve(pem.size());
  bool copy = true;
  size_t i = 0;
  while (i < pem.size()) {
    // Each run of five dashes flips copying, so the label between a pair of runs is dropped:
    // "-----BEGIN X-----\nAB\n-----END X-----" gives "AB".
    if (pem.compare(i, 5, "-----") == 0) {
      copy = !copy;
      i += 5;
      continue;
    }
    auto c = static_cast<uint8_t>(pem[i++]);
    // Only printable ASCII is kept, so line breaks, spaces and bytes of 128 and up vanish.
    if (copy && c > 32 && c < 128) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace parvel
