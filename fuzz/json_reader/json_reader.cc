// Reads arbitrary bytes as an object and as an array, writes what was read,
// reads that again and checks that the values survived. Member order follows
// the hash map, so values are compared in a form with sorted members.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using parvel::JSONArray;
using parvel::JSONObject;
using parvel::JSONValue;

std::string Canonical(const JSONValue& v);

std::string Canonical(const JSONObject& o) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : o.Members()) {
    std::string s;
    parvel::AppendJSONString(name, &s);
    parts.push_back(s + ":" + Canonical(value));
  }
  std::sort(parts.begin(), parts.end());
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "}";
}

std::string Canonical(const JSONValue& v) {
  if (v.kind() == JSONValue::Object) return Canonical(v.AsObject());
  if (v.kind() == JSONValue::Array) {
    std::string out = "[";
    const auto& items = v.AsArray().Elements();
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + Canonical(items[i]);
    return out + "]";
  }
  return v.ToString();
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  JSONObject object(text);
  JSONObject objectAgain(object.ToString());
  Check(Canonical(objectAgain) == Canonical(object));

  JSONArray array(text);
  JSONArray arrayAgain(array.ToString());
  Check(Canonical(JSONValue(arrayAgain)) == Canonical(JSONValue(array)));
  return 0;
}
