/*
 * Pins how Variant stores, converts, compares and prints values, and how the JSON reader and
 * writer map text to and from it. Refusals go through error_text, which turns a thrown exception
 * into its text so that a test can compare it with a literal. The JSON tests check number kinds,
 * compare results with nlohmann::json as the reference, and fix the nesting limit. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <oru_sdk/error.h>
#include <oru_sdk/json.h>
#include <oru_sdk/variant.h>

using namespace zelko::oru_sdk;

namespace {

// The text of the 9013 exception `f` throws, or "" when it throws nothing.
std::string error_text(const std::function<void()>& f) {
  try {
    // An exception of another type is not caught here and fails the calling test.
    f();
  } catch (const exception& e) {
    EXPECT_EQ(e.code(), make_oru_error(9013));
    EXPECT_EQ(std::string(e.what()), "Variant type error: " + e.text());
    return e.text();
  }
  // The empty string stands for success, so callers compare with "" where they expect no
  // exception.
  return "";
}

}  // namespace

TEST(Variant, TypedAccessorsRefuseOtherKindsWithTheirTexts) {
  // One sample for each kind, with separate signed and unsigned integers.
  const std::vector<Variant> samples = {Variant(), Variant(true), Variant(-3), Variant(3u), Variant(1.5),
                                        Variant("x"), Variant(VariantMap{}), Variant(VariantArray{})};
  struct Accessor {
    const char* text;
    std::function<void(const Variant&)> call;
    // Both integer accessors take Int and UInt, while get_double refuses integers: Variant(3u)
    // gives "not a double".
    std::vector<VariantType> accepts;
  };
  const std::vector<Accessor> accessors = {
      {"not a bool", [](const Variant& v) { v.get_bool(); }, {VariantType::Bool}},
      {"not an int", [](const Variant& v) { v.get_int(); }, {VariantType::Int, VariantType::UInt}},
      {"not an uint", [](const Variant& v) { v.get_uint(); }, {VariantType::Int, VariantType::UInt}},
      {"not a double", [](const Variant& v) { v.get_double(); }, {VariantType::Double}},
      {"not a string", [](const Variant& v) { v.get_string(); }, {VariantType::String}},
      {"not a map", [](const Variant& v) { v.get_map(); }, {VariantType::Map}},
      {"not an array", [](const Variant& v) { v.get_array(); }, {VariantType::Array}},
  };
  for (const auto& a : accessors) {
    for (const auto& v : samples) {
      bool accepted = std::find(a.accepts.begin(), a.accepts.end(), v.get_type()) != a.accepts.end();
      // Checks the full grid of 8 samples by 7 accessors, so a newly accepted kind fails as surely
      // as a changed text.
      EXPECT_EQ(error_text([&] { a.call(v); }), accepted ? "" : a.text) << a.text << " on " << v;
    }
  }
}

TEST(Variant, IntegerAccessorsCrossTagsAndKeepTheBits) {
  EXPECT_EQ(Variant(7u).get_int(), 7);
  // No range check takes place: the 64 bits of -1 are all ones, which read unsigned is 2^64 - 1.
  EXPECT_EQ(Variant(-1).get_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(Variant(5).is_int());
  EXPECT_FALSE(Variant(5).is_uint());
  EXPECT_TRUE(Variant(5ull).is_uint());
  EXPECT_EQ(Variant(5).get_type(), VariantType::Int);
  // Fixes the numeric value of the UInt enumerator, so reordering VariantType fails here.
  EXPECT_EQ(static_cast<int>(Variant(5ul).get_type()), 3);
}

TEST(Variant, NonFiniteDoubleIsRefused) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The constructor itself throws, so no Variant ever holds a value that JSON cannot write.
    EXPECT_EQ(error_text([&] { Variant v(d); }), "not a valid double");
  }
}

TEST(Variant, MapLookup) {
  Variant m(VariantMap{{"a", 1}, {"b", "two"}});
  EXPECT_EQ(m.at("b").get_string(), "two");
  EXPECT_EQ(error_text([&] { m.at("zz"); }), "key 'zz' not found");
  EXPECT_EQ(error_text([&] { Variant(3).at("a"); }), "not a map");
  EXPECT_TRUE(m.has("a"));
  EXPECT_FALSE(m.has("zz"));
  // On a value that is not a map, has() answers false where at() throws.
  EXPECT_FALSE(Variant("a").has("a"));
}

TEST(Variant, CopyAssignFromOwnMemberAndEquality) {
  Variant v(VariantMap{{"inner", VariantArray{1, "x", VariantMap{{"k", true}}}}});
  Variant copy = v;
  EXPECT_EQ(copy, v);
  // An assignment that released the old map before taking the new value would read freed memory
  // here.
  v = v.at("inner");  // the source lives inside the target
  EXPECT_EQ(v, (Variant(VariantArray{1, "x", VariantMap{{"k", true}}})));
  EXPECT_NE(Variant(1), Variant(1u));  // tags differ
  EXPECT_NE(Variant(1), Variant(1.0));
}

TEST(Variant, PrintsAsJson) {
  Variant v(VariantMap{{"error", VariantMap{{"v", "bad"}, {"ts", -5}}}, {"n", Variant()}, {"d", 1.5}});
  std::ostringstream os;
  os << v;
  // Keys come out sorted at both levels, whatever the order in the initializer: d, error, n, and
  // ts before v.
  EXPECT_EQ(os.str(), R"({"d":1.5,"error":{"ts":-5,"v":"bad"},"n":null})");
  EXPECT_EQ(v.to_string(), os.str());
}

TEST(Json, NumberKinds) {
  struct Case {
    const char* text;
    VariantType type;
  };
  // The spelling decides the kind: no sign gives UInt, a minus gives Int, and a fraction or
  // exponent gives Double even for whole numbers such as 1e3. The long integers are the 64-bit
  // limits.
  for (const Case& c : std::vector<Case>{{"0", VariantType::UInt},
                                         {"18446744073709551615", VariantType::UInt},
                                         {"-1", VariantType::Int},
                                         {"-9223372036854775808", VariantType::Int},
                                         {"1.0", VariantType::Double},
                                         {"1e3", VariantType::Double},
                                         {"-0.5", VariantType::Double}}) {
    EXPECT_EQ(json::from_json_string(c.text).get_type(), c.type) << c.text;
  }
  Variant doc = json::from_json_string(R"({"port": 502, "scale": 2.5, "neg": -4, "ok": true, "a": [null, "s"]})");
  EXPECT_EQ(doc.at("port").get_uint(), 502u);
  EXPECT_EQ(doc.at("scale").get_double(), 2.5);
  EXPECT_EQ(doc.at("neg").get_int(), -4);
  EXPECT_TRUE(doc.at("a").get_array()[0].is_null());
  // Text written from a Variant reads back as the same Variant.
  EXPECT_EQ(json::from_json_string(json::to_json_string(doc, true)), doc);
}

// The reader gives what the document reader gives, kind for kind, for every text it
// takes, and refuses what that one refuses.
TEST(Json, ReadsTextAsTheDocumentReaderDoes) {
  // The accepted texts include a repeated key, where the last value wins, and integers one past
  // the 64-bit limits, which become doubles.
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": [true, false, null], "c": {"z": -0, "y": "x"}})",
      R"({"k": 1, "k": 2})",
      " \t\r\n[ 0 , -1 , 1.5e-3 , 2E+2 , 18446744073709551615 , 18446744073709551616 ] \n",
      "[-9223372036854775808, -9223372036854775809, 1e308, 0.1, -0.0]",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "caf\u00e9 Ã© â¬ ð"])",
      "{}", "[]", "\"\"", "\xef\xbb\xbf[1]",
      // Refused by both:
      "[01]", "[1.]", "[.5]", "[1e]", "[-]", "[+1]", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "[\"\\x\"]",
      "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\u12\"]", "[\"a\nb\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xc0\xaf\"]", "[\"\xf5\x80\x80\x80\"]", "[1] x", "tru", "[1e400]", "{\"a\":1"};
  for (const std::string& text : texts) {
    std::string expected;
    try {
      // With the replace handler, dump does not throw on invalid UTF-8, so reaching the catch
      // means that the parse refused the text.
      expected = nlohmann::json::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
      EXPECT_THROW(json::from_json_string(text), std::exception) << text;
      continue;
    }
    EXPECT_EQ(json::to_json_string(json::from_json_string(text)), expected) << text;
  }
}

TEST(Json, ParseErrorCarriesTheReadersMessage) {
  for (const char* bad : {"{\"a\": }", "", "[1, 2", "nul"}) {
    try {
      json::from_json_string(bad);
      // ADD_FAILURE records the failure without throwing, so the handler below sees only the
      // reader's own exceptions.
      ADD_FAILURE() << "no error for " << bad;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
  }
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
  // Outside text nested far deeper than any document must fail cleanly.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets balance, so depth is the only reason to refuse; a reader recursing once per level
  // could exhaust the stack.
  EXPECT_THROW(json::from_json_string(deep), std::exception);
  const std::string deep_map = [] {
    std::string t;
    for (int i = 0; i < 50000; ++i) t += "{\"a\":";
    t += "1";
    return t + std::string(50000, '}');
  }();
  EXPECT_THROW(json::from_json_string(deep_map), std::exception);
  // Ordinary nesting still reads.
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json::from_json_string(fine).is_array());
  // The bound is 512 levels; brackets inside strings (escaped quotes too) do not count.
  EXPECT_TRUE(json::from_json_string(std::string(512, '[') + std::string(512, ']')).is_array());
  // One level past the limit, so together with the line above it catches an off-by-one in either
  // direction.
  EXPECT_THROW(json::from_json_string(std::string(513, '[') + std::string(513, ']')), std::exception);
  // The text is one string holding an escaped quote and 1000 opening brackets. A depth count that
  // took the escaped quote for the string's end would see over 512 levels and refuse it.
  const std::string brackets = "[\"\\\"" + std::string(1000, '[') + "\"]";
  EXPECT_EQ(json::from_json_string(brackets).get_array()[0].get_string(), "\"" + std::string(1000, '['));
}

TEST(Exception, WhatIsCategoryMessageColonText) {
  exception e(make_oru_error(9013), "detail");
  EXPECT_STREQ(e.what(), "Variant type error: detail");
  EXPECT_EQ(e.text(), "detail");
  EXPECT_STREQ(oru_error_category().name(), "oru_sdk");
  exception other(7, std::generic_category(), "x");
  // A second category shows that the prefix comes from the error code's own category and is not
  // fixed to the SDK's.
  EXPECT_EQ(std::string(other.what()), std::generic_category().message(7) + ": x");
  EXPECT_EQ(other.code().value(), 7);
}
