#include "json/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>

namespace parvel {
namespace json_internal {

struct ObjectData {
  size_t refs = 1;
  JSONObject::Map map;
};

struct ArrayData {
  size_t refs = 1;
  std::vector<JSONValue> items;
};

}  // namespace json_internal

using json_internal::ArrayData;
using json_internal::ObjectData;

namespace {

const JSONObject::Map kNoMembers;
const std::vector<JSONValue> kNoElements;
const std::string kNoText;

// Between tokens every byte that is 0x20 or less as a signed byte is skipped,
// except NUL: so 0x01-0x20 and 0x80-0xFF (a UTF-8 byte-order mark included).
inline void SkipWhite(const char*& p) {
  while (static_cast<signed char>(*p) <= 0x20 && *p != 0) ++p;
}

[[noreturn]] void Fail(const char* message, const char* at) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s: %.200s", message, at);
  throw std::runtime_error(buf);
}

locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// The platform's text-to-double conversion in the C locale. The common forms go
// through from_chars, which agrees with strtod on them; the forms only strtod
// knows (hexadecimal, infinity and NaN after a minus) and out-of-range values
// take strtod itself.
double ReadNumber(const char*& p) {
  const char* s = p;
  const char* digits = (*s == '-') ? s + 1 : s;
  bool special = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ||
                 (s != digits && (*digits == 'i' || *digits == 'I' || *digits == 'n' || *digits == 'N'));
  if (!special) {
    // from_chars needs an end; the number ends at the first byte that cannot continue it.
    const char* e = digits;
    while ((*e >= '0' && *e <= '9') || *e == '.' || *e == 'e' || *e == 'E' || *e == '+' || *e == '-') ++e;
    double v = 0;
    auto r = std::from_chars(s, e, v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr != s) {
      p = r.ptr;
      return v;
    }
  }
  char* end = nullptr;
  double v = strtod_l(s, &end, CLocale());
  p = end;
  return v;
}

// Decodes \uXXXX (and a following low surrogate) into UTF-8. Answers false,
// leaving the cursor alone, when the escape is not decodable; the caller then
// takes the 'u' literally as every other unknown escape.
bool ReadUnicodeEscape(const char*& p, std::string* out) {
  auto hex4 = [](const char* h, unsigned* v) {
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = h[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;  // also stops at NUL, so never reads past the text
      r = r * 16 + d;
    }
    *v = r;
    return true;
  };
  unsigned cp;
  if (!hex4(p + 1, &cp) || cp == 0) return false;  // a NUL cannot live in a text
  const char* next = p + 5;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    unsigned lo;
    if (next[0] == '\\' && next[1] == 'u' && hex4(next + 2, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      next += 6;
    } else {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  p = next;
  return true;
}

// Reads a string whose opening quote is at p; the cursor ends after the closing one.
void ReadString(const char*& p, std::string* out) {
  ++p;
  for (;;) {
    const char* run = p;
    while (*p != '"' && *p != '\\' && *p != 0) ++p;
    out->append(run, static_cast<size_t>(p - run));
    if (*p == '"') {
      ++p;
      return;
    }
    if (*p == 0) Fail("JSON Unexpected end of text in string", p);
    // A backslash: the escaped byte is taken literally except for the five letters.
    char c = p[1];
    switch (c) {
      case 0:
        ++p;
        Fail("JSON Unexpected end of text in string", p);
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u':
        ++p;
        if (ReadUnicodeEscape(p, out)) continue;
        out->push_back('u');
        ++p;
        continue;
      default: out->push_back(c); break;
    }
    p += 2;
  }
}

// Bytes the writer escapes: the five control letters, and a backslash before
// '"', '\' and '/'. Zero means "copy as it is".
struct EscapeTable {
  char letter[256] = {};
  constexpr EscapeTable() {
    letter[static_cast<unsigned char>('\b')] = 'b';
    letter[static_cast<unsigned char>('\f')] = 'f';
    letter[static_cast<unsigned char>('\n')] = 'n';
    letter[static_cast<unsigned char>('\r')] = 'r';
    letter[static_cast<unsigned char>('\t')] = 't';
    letter[static_cast<unsigned char>('"')] = '"';
    letter[static_cast<unsigned char>('\\')] = '\\';
    letter[static_cast<unsigned char>('/')] = '/';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// ---- writing ---------------------------------------------------------------

void AppendJSONNumber(double value, std::string* out) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  // Integral values of moderate size are the common case; their "%.10f" form
  // is just the digits (and "-0" for negative zero).
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[24];
    char* p = buf;
    if (std::signbit(value)) *p++ = '-';
    auto r = std::to_chars(p, buf + sizeof buf, static_cast<long long>(std::fabs(value)));
    out->append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // Below 1e9 the value times 10^10 fits 64 bits: round it exactly (ties to
  // even, as printf does) with integer arithmetic on the binary mantissa.
  if (std::fabs(value) < 1e9) {
    int exp = 0;
    double frac = std::frexp(std::fabs(value), &exp);
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
    int shift = 53 - exp;  // value = mantissa / 2^shift, shift > 0 as value is not integral
    unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 10000000000ULL;  // < 2^87
    uint64_t q = 0;
    if (shift < 88) {
      unsigned __int128 one = 1;
      q = static_cast<uint64_t>(scaled >> shift);
      unsigned __int128 rem = scaled & ((one << shift) - 1);
      unsigned __int128 half = one << (shift - 1);
      if (rem > half || (rem == half && (q & 1))) ++q;
    }
    char buf[40];
    char* p = buf;
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, q / 10000000000ULL).ptr;
    uint64_t decimals = q % 10000000000ULL;
    if (decimals != 0) {
      *p++ = '.';
      for (uint64_t div = 1000000000ULL; decimals != 0; div /= 10) {
        *p++ = static_cast<char>('0' + decimals / div);
        decimals %= div;
      }
    }
    out->append(buf, static_cast<size_t>(p - buf));
    return;
  }
  char buf[1024];
  // Otherwise the same digits as "%.10f" in the C locale (exact, correctly rounded).
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
  char* end = r.ptr;
  while (end > buf && end[-1] == '0') --end;
  if (end > buf && end[-1] == '.') --end;
  out->append(buf, static_cast<size_t>(end - buf));
}

void AppendJSONString(std::string_view text, std::string* out) {
  out->push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape.letter[static_cast<unsigned char>(*p)] == 0) ++p;
    out->append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    out->push_back('\\');
    out->push_back(kEscape.letter[static_cast<unsigned char>(*p)]);
    ++p;
  }
  out->push_back('"');
}

// ---- JSONValue ---------------------------------------------------------------

void JSONValue::Reset() noexcept {
  switch (kind_) {
    case String: string_.~basic_string(); break;
    case Array: array_.~JSONArray(); break;
    case Object: object_.~JSONObject(); break;
    default: break;
  }
  kind_ = Null;
}

void JSONValue::CopyFrom(const JSONValue& other) {
  kind_ = other.kind_;
  switch (kind_) {
    case String: new (&string_) std::string(other.string_); break;
    case Number: number_ = other.number_; break;
    case Bool: bool_ = other.bool_; break;
    case Array: new (&array_) JSONArray(other.array_); break;
    case Object: new (&object_) JSONObject(other.object_); break;
    default: break;
  }
}

void JSONValue::MoveFrom(JSONValue&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case String: new (&string_) std::string(std::move(other.string_)); break;
    case Number: number_ = other.number_; break;
    case Bool: bool_ = other.bool_; break;
    case Array: new (&array_) JSONArray(std::move(other.array_)); break;
    case Object: new (&object_) JSONObject(std::move(other.object_)); break;
    default: break;
  }
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
  if (this != &other) {
    JSONValue copy(other);  // the old payload may own `other`
    Reset();
    MoveFrom(std::move(copy));
  }
  return *this;
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
  if (this != &other) {
    JSONValue taken(std::move(other));
    Reset();
    MoveFrom(std::move(taken));
  }
  return *this;
}

const std::string& JSONValue::StringRef() const { return kind_ == String ? string_ : kNoText; }

void JSONValue::AppendTo(std::string* out) const {
  switch (kind_) {
    case Null: out->append("null"); break;
    case String: AppendJSONString(string_, out); break;
    case Number: AppendJSONNumber(number_, out); break;
    case Bool: out->append(bool_ ? "true" : "false"); break;
    case Array: array_.AppendTo(out); break;
    case Object: object_.AppendTo(out); break;
  }
}

std::string JSONValue::ToString() const {
  std::string out;
  AppendTo(&out);
  return out;
}

JSONValue JSONValue::Parse(const char*& cursor) { return Parse(cursor, 0); }

JSONValue JSONValue::Parse(const char*& p, int depth) {
  SkipWhite(p);
  JSONValue v;
  char c = *p;
  if (c == '"') {
    v.kind_ = String;
    new (&v.string_) std::string();
    ReadString(p, &v.string_);
  } else if ((c >= '0' && c <= '9') || c == '-') {
    v.kind_ = Number;
    v.number_ = ReadNumber(p);
  } else if (c == '{') {
    JSONObject o;
    o.Parse(p, depth + 1);
    v = JSONValue(o);
  } else if (c == '[') {
    JSONArray a;
    a.Parse(p, depth + 1);
    v = JSONValue(a);
  } else if (std::strncmp(p, "true", 4) == 0 || std::strncmp(p, "TRUE", 4) == 0) {
    v = JSONValue(true);
    p += 4;
  } else if (std::strncmp(p, "false", 5) == 0 || std::strncmp(p, "FALSE", 5) == 0) {
    v = JSONValue(false);
    p += 5;
  } else if (std::strncmp(p, "null", 4) == 0) {
    p += 4;
  } else {
    Fail("JSON invalid value", p);
  }
  return v;
}

// ---- JSONObject ----------------------------------------------------------------

JSONObject::JSONObject(const char* text) {
  if (text == nullptr || *text == 0) return;
  const char* p = text;
  try {
    Parse(p, 1);
    SkipWhite(p);
    if (*p) Fail("JSONObject parser found additional characters:", p);
  } catch (const std::runtime_error&) {
    // Dropped by design: the handle keeps the members completed so far.
  }
}

JSONObject::JSONObject(const JSONObject& other) noexcept : data_(other.data_) {
  if (data_) ++data_->refs;
}

JSONObject& JSONObject::operator=(const JSONObject& other) noexcept {
  if (other.data_) ++other.data_->refs;
  ObjectData* old = data_;
  data_ = other.data_;
  if (old && --old->refs == 0) delete old;
  return *this;
}

JSONObject& JSONObject::operator=(JSONObject&& other) noexcept {
  if (this != &other) {
    ObjectData* old = data_;
    data_ = other.data_;
    other.data_ = nullptr;
    if (old && --old->refs == 0) delete old;
  }
  return *this;
}

JSONObject::~JSONObject() {
  if (data_ && --data_->refs == 0) delete data_;
}

ObjectData* JSONObject::Mutable() {
  if (!data_) data_ = new ObjectData;
  return data_;
}

void JSONObject::Set(const std::string& name, const JSONValue& value) {
  Mutable()->map.insert_or_assign(name, value);
}
void JSONObject::Set(const std::string& name, const char* value) {
  Set(name, JSONValue(std::string(value ? value : "")));
}
void JSONObject::Set(const std::string& name, const std::string& value) {
  Set(name, JSONValue(std::string(value.c_str())));  // a text ends at its first NUL
}
void JSONObject::Set(const std::string& name, int value) { Set(name, JSONValue(static_cast<double>(value))); }
void JSONObject::Set(const std::string& name, double value) { Set(name, JSONValue(value)); }
void JSONObject::Set(const std::string& name, bool value) { Set(name, JSONValue(value)); }
void JSONObject::Set(const std::string& name, const JSONArray& value) { Set(name, JSONValue(value)); }
void JSONObject::Set(const std::string& name, const JSONObject& value) { Set(name, JSONValue(value)); }

const JSONValue* JSONObject::Find(const std::string& name) const {
  if (!data_) return nullptr;
  auto it = data_->map.find(name);
  return it == data_->map.end() ? nullptr : &it->second;
}

JSONValue JSONObject::Get(const std::string& name) const {
  const JSONValue* v = Find(name);
  return v ? *v : JSONValue(JSONObject());
}

std::string JSONObject::GetString(const std::string& name) const {
  const JSONValue* v = Find(name);
  return v ? v->AsString() : std::string();
}

double JSONObject::GetNumber(const std::string& name) const {
  const JSONValue* v = Find(name);
  return v ? v->AsNumber() : 0;
}

JSONObject JSONObject::GetObject(const std::string& name) const {
  const JSONValue* v = Find(name);
  return v ? v->AsObject() : JSONObject();
}

JSONArray JSONObject::GetArray(const std::string& name) const {
  const JSONValue* v = Find(name);
  return v ? v->AsArray() : JSONArray();
}

bool JSONObject::Has(const std::string& name) const { return Find(name) != nullptr; }

bool JSONObject::IsEmpty() const { return !data_ || data_->map.empty(); }

size_t JSONObject::Size() const { return data_ ? data_->map.size() : 0; }

const JSONObject::Map& JSONObject::Members() const { return data_ ? data_->map : kNoMembers; }

void JSONObject::AppendTo(std::string* out) const {
  out->push_back('{');
  if (data_) {
    bool first = true;
    for (const auto& [name, value] : data_->map) {
      if (!first) out->push_back(',');
      first = false;
      AppendJSONString(name, out);
      out->push_back(':');
      value.AppendTo(out);
    }
  }
  out->push_back('}');
}

std::string JSONObject::ToString() const {
  std::string out;
  AppendTo(&out);
  return out;
}

void JSONObject::Parse(const char*& cursor) { Parse(cursor, 1); }

void JSONObject::Parse(const char*& p, int depth) {
  Map& map = Mutable()->map;
  SkipWhite(p);
  if (*p != '{') Fail("JSONObject parser expected { but found", p);
  if (depth > JSONValue::kMaxDepth) Fail("JSON nesting too deep", p);
  std::string name;
  for (;;) {
    ++p;  // past '{' or ','
    SkipWhite(p);
    if (*p == '}') {
      ++p;
      return;
    }
    // The name is read as any value; only a string gives a name.
    name.clear();
    if (*p == '"') {
      ReadString(p, &name);
    } else {
      JSONValue ignored = JSONValue::Parse(p, depth);
    }
    SkipWhite(p);
    if (*p != ':') Fail("JSONObject parser expected : but found", p);
    ++p;
    JSONValue value = JSONValue::Parse(p, depth);
    // Of duplicate names the first wins; an empty name is read and dropped.
    if (!name.empty()) map.try_emplace(std::move(name), std::move(value));
    SkipWhite(p);
    if (*p == ',') continue;
    if (*p != '}') Fail("JSONObject parser expected , or } but found", p);
    ++p;
    return;
  }
}

// ---- JSONArray -----------------------------------------------------------------

JSONArray::JSONArray(const char* text) {
  if (text == nullptr || *text == 0) return;
  const char* p = text;
  try {
    Parse(p, 1);
    SkipWhite(p);
    if (*p) Fail("JSONArray parser found additional characters:", p);
  } catch (const std::runtime_error&) {
    // Dropped by design: the handle keeps the elements completed so far.
  }
}

JSONArray::JSONArray(const JSONArray& other) noexcept : data_(other.data_) {
  if (data_) ++data_->refs;
}

JSONArray& JSONArray::operator=(const JSONArray& other) noexcept {
  if (other.data_) ++other.data_->refs;
  ArrayData* old = data_;
  data_ = other.data_;
  if (old && --old->refs == 0) delete old;
  return *this;
}

JSONArray& JSONArray::operator=(JSONArray&& other) noexcept {
  if (this != &other) {
    ArrayData* old = data_;
    data_ = other.data_;
    other.data_ = nullptr;
    if (old && --old->refs == 0) delete old;
  }
  return *this;
}

JSONArray::~JSONArray() {
  if (data_ && --data_->refs == 0) delete data_;
}

ArrayData* JSONArray::Mutable() {
  if (!data_) data_ = new ArrayData;
  return data_;
}

void JSONArray::Add(const JSONObject& value) { Mutable()->items.emplace_back(value); }
void JSONArray::Add(const JSONValue& value) { Mutable()->items.push_back(value); }

size_t JSONArray::Size() const { return data_ ? data_->items.size() : 0; }

JSONObject JSONArray::GetObject(size_t index) const {
  return data_ && index < data_->items.size() ? data_->items[index].AsObject() : JSONObject();
}

JSONValue JSONArray::Get(size_t index) const {
  return data_ && index < data_->items.size() ? data_->items[index] : JSONValue();
}

const std::vector<JSONValue>& JSONArray::Elements() const { return data_ ? data_->items : kNoElements; }

void JSONArray::AppendTo(std::string* out) const {
  out->push_back('[');
  if (data_) {
    bool first = true;
    for (const JSONValue& v : data_->items) {
      if (!first) out->push_back(',');
      first = false;
      v.AppendTo(out);
    }
  }
  out->push_back(']');
}

std::string JSONArray::ToString() const {
  std::string out;
  AppendTo(&out);
  return out;
}

void JSONArray::Parse(const char*& cursor) { Parse(cursor, 1); }

void JSONArray::Parse(const char*& p, int depth) {
  std::vector<JSONValue>& items = Mutable()->items;
  SkipWhite(p);
  if (*p != '[') Fail("JSONObject parser expected [ but found", p);
  if (depth > JSONValue::kMaxDepth) Fail("JSON nesting too deep", p);
  for (;;) {
    ++p;  // past '[' or ','
    SkipWhite(p);
    if (*p == ']') {
      ++p;
      return;
    }
    items.push_back(JSONValue::Parse(p, depth));
    SkipWhite(p);
    if (*p == ',') continue;
    if (*p != ']') Fail("JSONObject parser expected , or ] but found", p);
    ++p;
    return;
  }
}

}  // namespace parvel
