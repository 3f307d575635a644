// Reads arbitrary bytes as an object and as an array, writes what was read,
// reads that again and checks that the values survived. Member order follows
// the hash map, so values are compared in a form with sorted members.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/canonical.h"
#include "json/json.h"

namespace {

using parvel::JSONArray;
using parvel::JSONObject;
using parvel::JSONValue;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  JSONObject object(text);
  JSONObject objectAgain(object.ToString());
  Check(parvel::CanonicalJSON(objectAgain) == parvel::CanonicalJSON(object));

  JSONArray array(text);
  JSONArray arrayAgain(array.ToString());
  Check(parvel::CanonicalJSON(JSONValue(arrayAgain)) == parvel::CanonicalJSON(JSONValue(array)));
  return 0;
}
