/*
 * Unit tests for the JSON reader and writer. They cover the lenient reading rules for objects and
 * arrays, the exact error messages, number conversion checked against strtod and printf,
 * independence from the locale, the nesting limit and Unicode escapes. They also cover how numbers
 * and texts are written and how handles share containers. Member order follows the hash map, so
 * read results are compared through a canonical form with sorted members. Table-driven tests wrap
 * each row in SCOPED_TRACE so a failure names the input that caused it.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "json/canonical.h"

namespace parvel {
namespace {

// Member order follows the hash map, so tests compare a form with sorted members.
std::string Canonical(const JSONValue& v) { return CanonicalJSON(v); }
// Two overloads are needed because JSONValue's array constructor is explicit; object results
// convert implicitly, but arrays are wrapped by the caller.
std::string Canonical(const JSONObject& o) { return CanonicalJSON(o); }

// One row of a reading table: a raw input and the canonical text it must read as.
struct ReadCase {
  const char* input;
  const char* expected;  // canonical form of what was read
};

// The text constructor never throws. Each row therefore checks what survives a failure: the
// members completed before the failing one stay, and a failing nested container drops the whole
// member that held it.
TEST(JsonReadTest, ObjectsFromText) {
  const ReadCase cases[] = {
      {"", "{}"},
      {"{}", "{}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1}"},                     // first duplicate wins
      {"{\"a\":1,}", "{\"a\":1}"},                            // trailing comma
      {"{\"\":1,\"b\":2}", "{\"b\":2}"},                      // empty name dropped
      {"{1:1,\"b\":2}", "{\"b\":2}"},                         // non-string name dropped
      {"{\"a\":1,\"b\":{\"c\":2,\"d\":},\"e\":3}", "{\"a\":1}"},  // failed nested discarded
      {"{\"a\":1} trailing", "{\"a\":1}"},
      {"{\"a\":True}", "{}"},
      {"{\"a\":TRUE,\"b\":FALSE,\"c\":true,\"d\":false}", "{\"a\":true,\"b\":false,\"c\":true,\"d\":false}"},
      {"{\"a\":null}", "{\"a\":null}"},
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},                 // byte-order mark skipped
      {"  \t\r\n{ \"a\" : 1 }  ", "{\"a\":1}"},
      {"\x01{\x7f\"a\":1}", "{}"},                            // 0x7f is not white space
      {"\x80{\"a\":\x90 1}", "{\"a\":1}"},                    // high bytes are white space
      {"{\"a\":truex}", "{\"a\":true}"},                      // the letter is left for the caller
      {"{\"a\":[1,2,],\"b\":[]}", "{\"a\":[1,2],\"b\":[]}"},
      {"[1]", "{}"},                                          // not an object
      {"{\"a\":\"x\\\"y\\\\z\\/\"}", "{\"a\":\"x\\\"y\\\\z\\/\"}"},
      {"{\"a\":\"unterminated}", "{}"},
      {"{\"a\":1,\"b\":\"x\\", "{\"a\":1}"},                  // end right after a backslash
      {"{\"a\":1 \"b\":2}", "{\"a\":1}"},                    // missing comma
      {"{\"a\" 1}", "{}"},
      {"{\"a\":1", "{\"a\":1}"},                              // missing brace: the member was complete
      {"{\"a\":-}", "{\"a\":0}"},                            // a lone minus reads 0 and stays put
      {"{\"x\":{\"y\":{\"z\":1}},\"w\":[{\"v\":\"u\"}]}", "{\"w\":[{\"v\":\"u\"}],\"x\":{\"y\":{\"z\":1}}}"},
      {"{\"a\":1}\0{\"b\":2}", "{\"a\":1}"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Any result is compared through the canonical form, so rows may list members in any order.
    EXPECT_EQ(Canonical(JSONObject(c.input)), c.expected);
  }
}

TEST(JsonReadTest, ArraysFromText) {
  const ReadCase cases[] = {
      {"", "[]"},
      {"[]", "[]"},
      {"[1,2,]", "[1,2]"},
      {"[1] x", "[1]"},
      {"[1,[2,x],3]", "[1]"},
      {"[\"a\",{\"b\":null},true,null,-1.5]", "[\"a\",{\"b\":null},true,null,-1.5]"},
      {"{}", "[]"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    // The array is wrapped in a JSONValue because no JSONObject overload of Canonical fits an
    // array.
    EXPECT_EQ(Canonical(JSONValue(JSONArray(c.input))), c.expected);
  }
  // Confirms the trailing comma adds no null element, so the element count stays at two.
  EXPECT_EQ(JSONArray("[1,2,]").Size(), 2u);
}

// Parse is called directly, not through the text constructor, because only Parse lets the error
// escape. Each message quotes the unread rest of the text from the failure point. It is empty when
// the text ended, as in the unterminated string rows.
TEST(JsonReadTest, ErrorMessagesNameTheRestOfTheText) {
  struct ErrorCase {
    const char* input;
    bool asArray;
    const char* message;
  };
  const std::string longTail(300, 'z');
  const ErrorCase cases[] = {
      {"x", false, "JSONObject parser expected { but found: x"},
      {"x", true, "JSONObject parser expected [ but found: x"},
      {"{\"a\" 1}", false, "JSONObject parser expected : but found: 1}"},
      {"{\"a\":1 2}", false, "JSONObject parser expected , or } but found: 2}"},
      {"[1 2]", true, "JSONObject parser expected , or ] but found: 2]"},
      {"{\"a\":\"abc", false, "JSON Unexpected end of text in string: "},
      {"{\"a\":\"abc\\", false, "JSON Unexpected end of text in string: "},
      {"[True]", true, "JSON invalid value: True]"},
      {"[", true, "JSON invalid value: "},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Parse moves the cursor it is given by reference, so it needs an lvalue copy of the row's
    // pointer.
    const char* p = c.input;
    try {
      if (c.asArray) {
        JSONArray a;
        a.Parse(p);
      } else {
        JSONObject o;
        o.Parse(p);
      }
      // Reached only when Parse returned without throwing, which every row treats as a failure.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The quoted rest is cut to 200 bytes.
  std::string text = "[1 " + longTail + "]";
  const char* p = text.c_str();
  try {
    JSONArray a;
    a.Parse(p);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "JSONObject parser expected , or ] but found: " + longTail.substr(0, 200));
  }
}

// Each row gives the input, the value and how many bytes the cursor moves. For example, "12.5e1x"
// reads 125 and stops before the x after 6 bytes, while "1e" reads 1 and moves only 1 byte because
// the exponent has no digits.
TEST(JsonReadTest, NumbersFollowTheCConversionAndItsCursor) {
  struct NumberCase {
    const char* input;
    double value;
    int consumed;
  };
  const NumberCase cases[] = {
      {"0", 0, 1},          {"-0", -0.0, 2},        {"12.5e1x", 125, 6},  {"1.", 1, 2},
      {"1e", 1, 1},         {"1e+", 1, 1},          {"-.5", -0.5, 3},     {"007", 7, 3},
      {"0x1A", 26, 4},      {"-0x10", -16, 5},      {"0x", 0, 1},         {"1e400", HUGE_VAL, 5},
      {"-1e400", -HUGE_VAL, 6}, {"1e-400", 0, 6},   {"-inf", -HUGE_VAL, 4},
      {"-infinity,", -HUGE_VAL, 9}, {"-", 0, 0},    {"-x", 0, 0},
      {"0.30000000000000004", 0.30000000000000004, 19},
      {"123456789012345678901234567890", 123456789012345678901234567890.0, 30},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.input);
    const char* p = c.input;
    JSONValue v = JSONValue::Parse(p);
    EXPECT_EQ(v.kind(), JSONValue::Number);
    EXPECT_EQ(p - c.input, c.consumed);
    EXPECT_EQ(v.AsNumber(), c.value);
    // EXPECT_EQ treats -0.0 and 0 as equal, so the sign bit is compared on its own to catch the
    // "-0" row.
    EXPECT_EQ(std::signbit(v.AsNumber()), std::signbit(c.value));
    // Same as the C library itself.
    char* end = nullptr;
    // The same input goes through strtod, so every row also holds for the C library's own cursor
    // and value.
    double ref = std::strtod(c.input, &end);
    EXPECT_EQ(end - c.input, c.consumed);
    EXPECT_EQ(ref, c.value);
  }
  const char* nan = "-nan";
  // NaN is kept out of the table because EXPECT_EQ can never match NaN against NaN.
  EXPECT_TRUE(std::isnan(JSONValue::Parse(nan).AsNumber()));
}

// Switches to a locale whose decimal separator is a comma, then reads and writes 1.25. A reader or
// writer that followed the locale would misread or miswrite the point.
TEST(JsonReadTest, NumbersIgnoreTheUsersLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  bool haveComma = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_ALL, name)) {
      haveComma = true;
      break;
    }
  // mkdtemp needs a writable array ending in six X characters, which it replaces in place.
  char dir[] = "/tmp/parvel-locale-XXXXXX";
  bool madeDir = false;
  if (!haveComma) {
    // Build a German locale privately; setlocale looks in LOCPATH first.
    madeDir = mkdtemp(dir) != nullptr;
    // Runs only when no comma locale is installed. The locale is compiled into the private
    // directory and LOCPATH points setlocale there.
    if (madeDir &&
        std::system(("localedef -i de_DE -f UTF-8 " + std::string(dir) + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) == 0) {
      setenv("LOCPATH", dir, 1);
      haveComma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
  }
  if (haveComma) {
    // Proves the switch took effect before relying on it.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(std::strtod("1,25", nullptr), 1.25);  // the C library itself now reads a comma
  }
  JSONObject o("{\"a\":1.25}");
  std::string written = o.ToString();
  // The saved locale is restored before any skip or expectation, so later tests run under it even
  // when this test is skipped.
  std::setlocale(LC_ALL, saved.c_str());
  if (madeDir && std::system(("rm -rf " + std::string(dir)).c_str()) != 0) ADD_FAILURE() << "cleanup";
  // The parse and write above ran anyway. Their results are only judged when a comma locale was
  // really active.
  if (!haveComma) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(o.GetNumber("a"), 1.25);
  EXPECT_EQ(written, "{\"a\":1.25}");
}

// kMaxDepth nested arrays read as one outer array holding one element. One level more fails inside
// that element, and the failed element is dropped, so the size becomes 0.
TEST(JsonReadTest, DeepNestingIsAParseErrorNotACrash) {
  const int limit = JSONValue::kMaxDepth;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(JSONArray(nested(limit)).Size(), 1u);
  EXPECT_EQ(JSONArray(nested(limit + 1)).Size(), 0u);
  const char* p = nullptr;
  // A million opening brackets with no closing ones must fail at the depth limit rather than
  // recurse that deep.
  std::string deep(1000000, '[');
  EXPECT_EQ(JSONArray(deep).Size(), 0u);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // 100000 unclosed nested objects fail at the limit inside the first member, so nothing is kept.
  EXPECT_TRUE(JSONObject(objects).IsEmpty());
  std::string msg;
  p = deep.c_str();
  try {
    JSONArray a;
    a.Parse(p);
  } catch (const std::runtime_error& e) {
    msg = e.what();
  }
  // rfind with position 0 succeeds only when the message starts with this prefix.
  EXPECT_EQ(msg.rfind("JSON nesting too deep: [[[", 0), 0u) << msg;
}

TEST(JsonReadTest, UnicodeEscapesDecodeToUtf8) {
  const ReadCase cases[] = {
      {"\"\\u0041\"", "A"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},   // surrogate pair
      {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},            // lone high surrogate
      {"\"\\ude00\"", "\xEF\xBF\xBD"},              // lone low surrogate
      {"\"\\u0000\"", "u0000"},                     // a NUL cannot live in a text
      {"\"\\u12\"", "u12"},                         // not four hex digits: literal 'u'
      {"\"\\uZZZZ\"", "uZZZZ"},
      {"\"\\q\\\"\\/\"", "q\"/"},                   // unknown escapes are literal
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"raw\x01\xff\t\"", "raw\x01\xff\t"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    const char* p = c.input;
    EXPECT_EQ(JSONValue::Parse(p).AsString(), c.expected);
    // The cursor must stop on the terminating NUL, just past the closing quote, so the whole
    // quoted text was consumed.
    EXPECT_EQ(*p, 0);
  }
}

// Each value is written with printf's "%.10f" and then trimmed. For 100, "100.0000000000" loses
// its zeros and then its point, giving "100". Values below half of 1e-10 round to "0", or to "-0"
// when negative.
TEST(JsonWriteTest, NumbersAreFixedWithTenDecimalsTrimmed) {
  struct WriteCase {
    double value;
    const char* text;
  };
  const WriteCase cases[] = {
      {5, "5"},       {100, "100"},       {0.5, "0.5"},  {-2.25, "-2.25"},
      {1.0 / 3, "0.3333333333"},          {1e20, "100000000000000000000"},
      {1e-11, "0"},   {2.5e-11, "0"},     {-0.0, "-0"},  {3, "3"},
      {0.1, "0.1"},   {-1e-11, "-0"},     {123456.789, "123456.789"},
      {0.00048828125, "0.0004882812"},    // an exact tie rounds to even, as printf does
      {1e15, "1000000000000000"},          {-4503599627370497.0, "-4503599627370497"},
      {HUGE_VAL, "null"},                  {-HUGE_VAL, "null"},  {NAN, "null"},
  };
  for (const WriteCase& c : cases) {
    std::string out;
    AppendJSONNumber(c.value, &out);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonWriteTest, NumbersMatchPrintfOnRandomValues) {
  // A fixed seed makes any failure reproducible.
  std::mt19937_64 rng(7);
  // Exponents between -14 and 22 span values from below the written precision up to 1e22.
  std::uniform_real_distribution<double> exponent(-14, 22);
  for (int i = 0; i < 60000; ++i) {
    double v = std::pow(10.0, exponent(rng)) * ((rng() & 1) ? -1 : 1);
    if (i % 3 == 1) v = std::round(v * 1e6) / 1e6;  // short decimals, the common case
    // This runs after the rounding above, so when i is divisible by 4 the value ends as a multiple
    // of 1/1024 regardless of the earlier step.
    if (i % 4 == 0) v = std::round(v * 1024) / 1024;  // many exact binary fractions
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%.10f", v);
    std::string ref = buf;
    while (!ref.empty() && ref.back() == '0') ref.pop_back();
    if (!ref.empty() && ref.back() == '.') ref.pop_back();
    std::string out;
    AppendJSONNumber(v, &out);
    // ASSERT stops at the first mismatch instead of reporting thousands of them.
    ASSERT_EQ(out, ref) << v;
  }
}

TEST(JsonWriteTest, TextsAndContainers) {
  JSONObject o;
  o.Set("s", "line\nfeed\ttab/slash\"quote\\back\x01\xC3\xA9");
  o.Set("i", 3);
  o.Set("b", false);
  // Newline, tab, slash, quote and backslash are escaped. The control byte and the high bytes are
  // written unchanged.
  EXPECT_EQ(JSONValue(o.Get("s")).ToString(),
            "\"line\\nfeed\\ttab\\/slash\\\"quote\\\\back\x01\xC3\xA9\"");
  // The written text must read back to the same member values.
  JSONObject back(o.ToString());
  EXPECT_EQ(back.GetString("s"), o.GetString("s"));
  EXPECT_EQ(Canonical(back), Canonical(o));
  EXPECT_EQ(JSONObject().ToString(), "{}");
  EXPECT_EQ(JSONArray().ToString(), "[]");
  EXPECT_EQ(JSONValue().ToString(), "null");
  JSONObject one;
  one.Set("k/", 0.1);
  EXPECT_EQ(one.ToString(), "{\"k\\/\":0.1}");
  JSONArray a;
  a.Add(one);
  a.Add(JSONValue(std::string("x")));
  EXPECT_EQ(a.ToString(), "[{\"k\\/\":0.1},\"x\"]");
}

TEST(JsonWriteTest, WrittenTextReadsBackToTheSameValues) {
  const char* docs[] = {
      "{\"a\":[1,2.5,-3,\"x\\/y\",{\"b\":null,\"c\":[true,false]}],\"d\":\"\\t\\u00e9\"}",
      "{\"n\":0.3333333333,\"big\":1e300,\"neg\":-0.0000001}",
      "{\"deep\":[[[[[[{\"e\":\"\"}]]]]]],\"ctl\":\"\x01\x1f\"}",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    JSONObject first(doc);
    ASSERT_FALSE(first.IsEmpty());
    JSONObject second(first.ToString());
    EXPECT_EQ(Canonical(second), Canonical(first));
    // Written and rewritten texts may list members in a different hash order, so only their
    // lengths are compared, not the texts.
    EXPECT_EQ(JSONObject(second.ToString()).ToString().size(), second.ToString().size());
  }
}

TEST(JsonHandleTest, GettersFallBackByKind) {
  JSONObject o("{\"s\":\"5\",\"n\":5,\"o\":{\"x\":1},\"a\":[1],\"z\":null,\"t\":true}");
  EXPECT_EQ(o.GetNumber("s"), 0);
  EXPECT_EQ(o.GetString("n"), "");
  EXPECT_EQ(o.GetNumber("n"), 5);
  EXPECT_EQ(o.GetString("s"), "5");
  EXPECT_TRUE(o.GetObject("a").IsEmpty());
  EXPECT_EQ(o.GetArray("o").Size(), 0u);
  EXPECT_EQ(o.GetObject("o").GetNumber("x"), 1);
  EXPECT_EQ(o.GetArray("a").Size(), 1u);
  EXPECT_TRUE(o.Has("z"));
  EXPECT_EQ(o.GetString("z"), "");
  EXPECT_FALSE(o.Has("missing"));
  JSONValue missing = o.Get("missing");
  // A missing member reads as an Object with an empty handle, not as Null, and writes as "{}".
  EXPECT_EQ(missing.kind(), JSONValue::Object);
  EXPECT_EQ(missing.ToString(), "{}");
  // A member present with a null value keeps the Null kind, unlike a missing one.
  EXPECT_EQ(o.Get("z").kind(), JSONValue::Null);
  EXPECT_EQ(o.Get("t").AsBool(), true);
  JSONObject empty;
  EXPECT_EQ(empty.Get("x").kind(), JSONValue::Object);
  EXPECT_TRUE(empty.Members().empty());
  JSONArray noArray;
  EXPECT_TRUE(noArray.GetObject(3).IsEmpty());
  JSONArray mixed("[1,{\"a\":2}]");
  EXPECT_TRUE(mixed.GetObject(0).IsEmpty());
  EXPECT_EQ(mixed.GetObject(1).GetNumber("a"), 2);
}

TEST(JsonHandleTest, CopiesShareTheContainerButEmptyHandlesStayApart) {
  JSONObject a("{\"m\":1}");
  JSONObject b = a;
  b.Set("x", 1);
  EXPECT_TRUE(a.Has("x"));
  EXPECT_TRUE(a.SameAs(b));

  JSONObject emptyA;
  // Copying an empty handle shares no container. The Set below gives only the copy a container of
  // its own, so emptyA stays empty.
  JSONObject emptyB = emptyA;
  emptyB.Set("x", 1);
  EXPECT_FALSE(emptyA.Has("x"));
  EXPECT_TRUE(emptyA.IsEmpty());

  JSONValue v(a);
  JSONValue w = v;
  // AsObject returns a handle on the same container, so the Set made through the copy w is seen
  // through a.
  w.AsObject().Set("y", true);
  EXPECT_TRUE(a.Has("y"));

  // Set replaces whatever kind was there; the old payload is released.
  a.Set("m", "text");
  EXPECT_EQ(b.GetString("m"), "text");
  // GetObject on a missing name gives an empty handle, and storing it changes the member's kind to
  // Object. b sees the change because it shares a's container.
  a.Set("m", a.GetObject("nothing"));
  EXPECT_EQ(b.Get("m").kind(), JSONValue::Object);

  // A container outlives the handle it was read through.
  JSONObject inner;
  {
    JSONObject outer("{\"in\":{\"k\":\"v\"}}");
    // The inner handle keeps its container alive after outer is destroyed at the end of the block.
    inner = outer.GetObject("in");
  }
  EXPECT_EQ(inner.GetString("k"), "v");

  // Self-assignment keeps the value.
  JSONValue s(std::string("keep"));
  JSONValue& alias = s;
  // Assigning a value to itself through an alias must not release the string before it is copied.
  s = alias;
  EXPECT_EQ(s.AsString(), "keep");
}

TEST(JsonHandleTest, TextsEndAtTheirFirstNul) {
  JSONObject o;
  // The string holds 5 bytes with a NUL in the middle. Set copies only up to the NUL, so both the
  // getter and the writer see "ab".
  o.Set("t", std::string("ab\0cd", 5));
  EXPECT_EQ(o.GetString("t"), "ab");
  EXPECT_EQ(o.ToString(), "{\"t\":\"ab\"}");
}

}  // namespace
}  // namespace parvel
