// A JSON text with the members of every object sorted by name: two values that
// hold the same data give the same text whatever order their hash maps chose.
// For comparing values (tests, fuzz targets); the writer itself keeps map order.
#pragma once

#include <string>

#include "json/json.h"

namespace parvel {

std::string CanonicalJSON(const JSONValue& value);
inline std::string CanonicalJSON(const JSONObject& object) { return CanonicalJSON(JSONValue(object)); }

}  // namespace parvel
