// JSON values: every structured text of the system is read and written here.
//
// JSONObject and JSONArray are shared, reference-counted handles on a container.
// Copying a handle (or a JSONValue holding one) shares the container: there is
// no deep copy and no copy-on-write. An empty handle has no container and reads
// as an object without members or an array without elements.
//
// Thread safety: the reference counts are plain integers, so one container and
// every handle on it must be used by one thread at a time. Handles on different
// containers may be used on different threads freely. To hand a value to another
// thread, pass its text (ToString) or make sure the sender keeps no handle.
//
// Reading is lenient in fixed ways (see json.cc) and never throws from the text
// constructors; writing is compact, with no white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parvel {

class JSONValue;
class JSONObject;
class JSONArray;

namespace json_internal {
struct ObjectData;
struct ArrayData;
}  // namespace json_internal

/// A shared handle on a hash map of named members. Member order is the hash
/// map's and may change when members are added: no reader may depend on it.
class JSONObject {
 public:
  using Map = std::unordered_map<std::string, JSONValue>;

  JSONObject() noexcept = default;
  /// Parses the text (up to its first NUL) as one object. Never throws: on an
  /// error the handle keeps the members completed before the failing one.
  explicit JSONObject(const char* text);
  explicit JSONObject(const std::string& text) : JSONObject(text.c_str()) {}
  JSONObject(const JSONObject& other) noexcept;
  JSONObject(JSONObject&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  JSONObject& operator=(const JSONObject& other) noexcept;
  JSONObject& operator=(JSONObject&& other) noexcept;
  ~JSONObject();

  /// Adds the member or replaces the value of an existing one. Texts are copied
  /// up to their first NUL; containers are shared.
  void Set(const std::string& name, const char* value);
  void Set(const std::string& name, const std::string& value);
  void Set(const std::string& name, int value);
  void Set(const std::string& name, double value);
  void Set(const std::string& name, bool value);
  void Set(const std::string& name, const JSONArray& value);
  void Set(const std::string& name, const JSONObject& value);
  void Set(const std::string& name, const JSONValue& value);

  /// A copy of the member; a missing member gives a value of kind Object with
  /// an empty handle (not Null).
  JSONValue Get(const std::string& name) const;
  /// The member's text if it is a String, else "".
  std::string GetString(const std::string& name) const;
  /// The member's number if it is a Number, else 0.
  double GetNumber(const std::string& name) const;
  /// The member's object (shared) if it is an Object, else an empty handle.
  JSONObject GetObject(const std::string& name) const;
  /// The member's array (shared) if it is an Array, else an empty handle.
  JSONArray GetArray(const std::string& name) const;
  bool Has(const std::string& name) const;
  /// The member itself, or nullptr when missing. Valid until the object changes.
  const JSONValue* Find(const std::string& name) const;
  /// True for an empty handle or an object without members.
  bool IsEmpty() const;
  size_t Size() const;
  /// Compact JSON text; an empty handle gives "{}".
  std::string ToString() const;
  void AppendTo(std::string* out) const;
  /// The members in the hash map's order, for reading. The object must not be
  /// changed during the walk.
  const Map& Members() const;

  /// Reads one object at the cursor into this handle's container and moves the
  /// cursor past it. Throws std::runtime_error on an error.
  void Parse(const char*& cursor);
  void Parse(const char*& cursor, int depth);

  /// Whether two handles share one container (both empty counts as shared).
  bool SameAs(const JSONObject& other) const { return data_ == other.data_; }

 private:
  json_internal::ObjectData* Mutable();
  json_internal::ObjectData* data_ = nullptr;
};

/// A shared handle on a list of values in insertion order.
class JSONArray {
 public:
  JSONArray() noexcept = default;
  /// Parses the text (up to its first NUL) as one array; never throws.
  explicit JSONArray(const char* text);
  explicit JSONArray(const std::string& text) : JSONArray(text.c_str()) {}
  JSONArray(const JSONArray& other) noexcept;
  JSONArray(JSONArray&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  JSONArray& operator=(const JSONArray& other) noexcept;
  JSONArray& operator=(JSONArray&& other) noexcept;
  ~JSONArray();

  /// Appends an element of kind Object sharing the given object.
  void Add(const JSONObject& value);
  /// Appends any value (texts copied, containers shared).
  void Add(const JSONValue& value);
  size_t Size() const;
  /// The element's object if it is an Object, else an empty handle. The index
  /// must be below Size().
  JSONObject GetObject(size_t index) const;
  /// A copy of the element. The index must be below Size().
  JSONValue Get(size_t index) const;
  const std::vector<JSONValue>& Elements() const;
  /// Compact JSON text; an empty handle gives "[]".
  std::string ToString() const;
  void AppendTo(std::string* out) const;

  /// Reads one array at the cursor into this handle's container. Throws
  /// std::runtime_error on an error.
  void Parse(const char*& cursor);
  void Parse(const char*& cursor, int depth);

  bool SameAs(const JSONArray& other) const { return data_ == other.data_; }

 private:
  json_internal::ArrayData* Mutable();
  json_internal::ArrayData* data_ = nullptr;
};

/// One value of any kind. Strings are the value's own copy; containers are
/// shared handles.
class JSONValue final {
 public:
  enum Kind : uint8_t { Null = 0, String = 1, Number = 2, Bool = 3, Array = 4, Object = 5 };

  JSONValue() noexcept : kind_(Null) {}
  JSONValue(const JSONObject& object) : kind_(Object) { new (&object_) JSONObject(object); }
  explicit JSONValue(const JSONArray& array) : kind_(Array) { new (&array_) JSONArray(array); }
  explicit JSONValue(std::string text) : kind_(String) { new (&string_) std::string(std::move(text)); }
  explicit JSONValue(double number) noexcept : kind_(Number), number_(number) {}
  explicit JSONValue(bool flag) noexcept : kind_(Bool), bool_(flag) {}
  JSONValue(const JSONValue& other) { CopyFrom(other); }
  JSONValue(JSONValue&& other) noexcept { MoveFrom(std::move(other)); }
  JSONValue& operator=(const JSONValue& other);
  JSONValue& operator=(JSONValue&& other) noexcept;
  ~JSONValue() { Reset(); }

  Kind kind() const { return kind_; }
  /// The text if the kind is String, else "".
  std::string AsString() const { return kind_ == String ? string_ : std::string(); }
  /// The number if the kind is Number, else 0.
  double AsNumber() const { return kind_ == Number ? number_ : 0; }
  /// The flag if the kind is Bool, else false.
  bool AsBool() const { return kind_ == Bool && bool_; }
  /// The object (shared) if the kind is Object, else an empty handle.
  JSONObject AsObject() const { return kind_ == Object ? object_ : JSONObject(); }
  /// The array (shared) if the kind is Array, else an empty handle.
  JSONArray AsArray() const { return kind_ == Array ? array_ : JSONArray(); }
  /// The text without a copy; "" for other kinds.
  const std::string& StringRef() const;

  std::string ToString() const;
  void AppendTo(std::string* out) const;

  /// Reads one value at the cursor and moves the cursor past it. Throws
  /// std::runtime_error on an error.
  static JSONValue Parse(const char*& cursor);
  static JSONValue Parse(const char*& cursor, int depth);

  /// Containers nested deeper than this are a parse error ("JSON nesting too
  /// deep"), so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 512;

 private:
  void Reset() noexcept;
  void CopyFrom(const JSONValue& other);
  void MoveFrom(JSONValue&& other) noexcept;

  Kind kind_;
  union {
    std::string string_;
    double number_;
    bool bool_;
    JSONArray array_;
    JSONObject object_;
  };
};

/// Writes a number as "%.10f" with trailing zeros and a trailing point removed.
/// Infinity and NaN are written as null so the output stays valid JSON.
void AppendJSONNumber(double value, std::string* out);
/// Writes a quoted, escaped text ("\b \f \n \r \t", and a backslash before
/// '"', '\' and '/'; nothing else is escaped).
void AppendJSONString(std::string_view text, std::string* out);

}  // namespace parvel
