#include "json/canonical.h"

#include <algorithm>
#include <vector>

namespace parvel {

std::string CanonicalJSON(const JSONValue& value) {
  if (value.kind() == JSONValue::Object) {
    std::vector<std::string> members;
    for (const auto& [name, member] : value.AsObject().Members()) {
      std::string text;
      AppendJSONString(name, &text);
      members.push_back(text + ":" + CanonicalJSON(member));
    }
    std::sort(members.begin(), members.end());
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  }
  if (value.kind() == JSONValue::Array) {
    std::string out = "[";
    const auto& items = value.AsArray().Elements();
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + CanonicalJSON(items[i]);
    return out + "]";
  }
  return value.ToString();
}

}  // namespace parvel
