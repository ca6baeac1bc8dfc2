#include "cloud_client/JsonFields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace KumuloClientLib;
using web::json::json_exception;
using web::json::value;

namespace {

// A record whose fields start at values no reader would produce, so "setter not called" shows.
struct Probe {
  std::string text = "untouched";
  int32_t number = -777;
  bool flag = true;
  std::vector<std::string> list{"untouched"};
  StringMap strings{{"untouched", "x"}};
  IntMap ints{{"untouched", -1}};
  int calls = 0;
};

value Parse(const std::string& text) { return value::parse(text); }

enum class Outcome { NotCalled, Called, Throws };

struct TextCase {
  const char* json;
  Outcome outcome;
  std::string expected;
};

TEST(JsonFieldsTest, ReadStringFieldTable) {
  const TextCase cases[] = {
      {R"({"k":"abc"})", Outcome::Called, "abc"},
      {R"({"k":""})", Outcome::Called, ""},
      {R"({"other":"abc"})", Outcome::NotCalled, ""},
      {R"({"k":null})", Outcome::NotCalled, ""},
      {R"({"k":5})", Outcome::Throws, ""},
      {R"({"k":true})", Outcome::Throws, ""},
      {R"({"k":{}})", Outcome::Throws, ""},
      {R"({"k":"\u00e9\u20ac"})", Outcome::Called, "\xC3\xA9\xE2\x82\xAC"},
      {R"({"k":"\u4e00\u4e22"})", Outcome::Called, "\xE4\xB8\x80\xE4\xB8\xA2"},
      {R"({"k":"\uffe9"})", Outcome::Called, "\xE9"},  // the byte form of 0xE9
      {R"("not an object")", Outcome::NotCalled, ""},
      {R"([1,2])", Outcome::NotCalled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe probe;
    auto setter = [](Probe& p, std::string v) {
      p.text = std::move(v);
      ++p.calls;
    };
    const value json = Parse(c.json);
    if (c.outcome == Outcome::Throws) {
      EXPECT_THROW(ReadStringField(json, "k", probe, setter), json_exception);
      EXPECT_EQ("untouched", probe.text);
      continue;
    }
    ReadStringField(json, "k", probe, setter);
    EXPECT_EQ(c.outcome == Outcome::Called ? 1 : 0, probe.calls);
    EXPECT_EQ(c.outcome == Outcome::Called ? c.expected : "untouched", probe.text);
  }
}

TEST(JsonFieldsTest, ReadIntFieldTable) {
  struct Case {
    const char* json;
    Outcome outcome;
    int32_t expected;
  } const cases[] = {
      {R"({"k":3})", Outcome::Called, 3},
      {R"({"k":-2147483648})", Outcome::Called, INT32_MIN},
      {R"({"k":2147483647})", Outcome::Called, INT32_MAX},
      {R"({"k":7.9})", Outcome::Called, 7},  // a fraction is cut toward zero
      {R"({"k":-7.9})", Outcome::Called, -7},
      {R"({"k":null})", Outcome::NotCalled, 0},
      {R"({})", Outcome::NotCalled, 0},
      {R"({"k":"3"})", Outcome::Throws, 0},  // a number sent as text fails
      {R"({"k":false})", Outcome::Throws, 0},
      {R"({"k":2147483648})", Outcome::Throws, 0},  // no silent wrap-around
      {R"({"k":-2147483649})", Outcome::Throws, 0},
      {R"({"k":1e300})", Outcome::Throws, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe probe;
    auto setter = [](Probe& p, int32_t v) {
      p.number = v;
      ++p.calls;
    };
    const value json = Parse(c.json);
    if (c.outcome == Outcome::Throws) {
      EXPECT_THROW(ReadIntField(json, "k", probe, setter), json_exception);
      EXPECT_EQ(-777, probe.number);
      continue;
    }
    ReadIntField(json, "k", probe, setter);
    EXPECT_EQ(c.outcome == Outcome::Called ? 1 : 0, probe.calls);
    EXPECT_EQ(c.outcome == Outcome::Called ? c.expected : -777, probe.number);
  }
}

TEST(JsonFieldsTest, ReadBoolFieldTable) {
  struct Case {
    const char* json;
    std::optional<bool> expected;  // nullopt: throws
  } const cases[] = {
      {R"({"k":true})", true},
      {R"({"k":false})", false},
      {R"({})", false},
      {R"({"k":null})", std::nullopt},
      {R"({"k":"true"})", std::nullopt},
      {R"({"k":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe probe;
    auto setter = SetField(&Probe::flag);
    const value json = Parse(c.json);
    if (!c.expected) {
      EXPECT_THROW(ReadBoolField(json, "k", probe, setter), json_exception);
      continue;
    }
    probe.flag = !*c.expected;
    ReadBoolField(json, "k", probe, setter);
    EXPECT_EQ(*c.expected, probe.flag);
  }
}

TEST(JsonFieldsTest, ReadStringListFieldTable) {
  struct Case {
    const char* json;
    Outcome outcome;
    std::vector<std::string> expected;
  } const cases[] = {
      {R"({"k":["a","b","a"]})", Outcome::Called, {"a", "b", "a"}},
      {R"({"k":[]})", Outcome::Called, {}},
      {R"({"k":null})", Outcome::Called, {}},  // null reads as an empty list
      {R"({})", Outcome::NotCalled, {}},
      {R"({"k":["a",2]})", Outcome::Throws, {}},  // fails at the second element
      {R"({"k":[null]})", Outcome::Throws, {}},
      {R"({"k":{"a":"b"}})", Outcome::Throws, {}},  // an object where an array belongs
      {R"({"k":"a"})", Outcome::Throws, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe probe;
    auto setter = [](Probe& p, const std::vector<std::string>& v) {
      p.list = v;
      ++p.calls;
    };
    const value json = Parse(c.json);
    if (c.outcome == Outcome::Throws) {
      EXPECT_THROW(ReadStringListField(json, "k", probe, setter), json_exception);
      EXPECT_EQ(std::vector<std::string>{"untouched"}, probe.list);
      continue;
    }
    ReadStringListField(json, "k", probe, setter);
    EXPECT_EQ(c.outcome == Outcome::Called ? 1 : 0, probe.calls);
    EXPECT_EQ(c.outcome == Outcome::Called ? c.expected : std::vector<std::string>{"untouched"},
              probe.list);
  }
}

TEST(JsonFieldsTest, ReadStringMapFieldTable) {
  struct Case {
    const char* json;
    Outcome outcome;
    StringMap expected;
  } const cases[] = {
      {R"({"k":{"s":"v","n":1,"b":true,"z":null,"o":{},"a":[]}})", Outcome::Called, {{"s", "v"}}},
      {R"({"k":{"d":"first","d":"last"}})", Outcome::Called, {{"d", "last"}}},
      // Two names that narrow to the same bytes: the later member wins.
      {"{\"k\":{\"\\u00e9\":\"first\",\"\xC3\xA9\":\"last\"}}",
       Outcome::Called,
       {{"\xC3\xA9", "last"}}},
      // Names that differ only above the low byte stay apart.
      {R"({"k":{"\u0141":"1","\u0241":"2"}})",
       Outcome::Called,
       {{"\xC5\x81", "1"}, {"\xC9\x81", "2"}}},
      {R"({"k":{}})", Outcome::Called, {}},
      {R"({"k":null})", Outcome::Called, {}},
      {R"({})", Outcome::NotCalled, {}},
      {R"({"k":["a"]})", Outcome::Throws, {}},
      {R"({"k":"text"})", Outcome::Throws, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe probe;
    auto setter = [](Probe& p, const StringMap& v) {
      p.strings = v;
      ++p.calls;
    };
    const value json = Parse(c.json);
    if (c.outcome == Outcome::Throws) {
      EXPECT_THROW(ReadStringMapField(json, "k", probe, setter), json_exception);
      continue;
    }
    ReadStringMapField(json, "k", probe, setter);
    EXPECT_EQ(c.outcome == Outcome::Called ? 1 : 0, probe.calls);
    if (c.outcome == Outcome::Called) {
      EXPECT_EQ(c.expected, probe.strings);
    }
  }
}

TEST(JsonFieldsTest, ReadIntMapFieldFollowsAtoiAndSkipsOtherKinds) {
  const value json = Parse(R"({"k":{
      "num":5, "text":"3", "letters":"abc", "blank":" 7", "signed":"-2x", "plus":"+12",
      "tabbed":"\t\n-4", "digitsThenLetters":"42abc", "empty":"", "bool":true, "null":null,
      "obj":{}, "arr":[1], "huge":"99999999999", "hugeNegative":"-99999999999",
      "dup":1, "dup":"9"}})");
  Probe probe;
  ReadIntMapField(json, "k", probe, SetField(&Probe::ints));
  const IntMap expected{{"num", 5},
                        {"text", 3},
                        {"letters", 0},
                        {"blank", 7},
                        {"signed", -2},
                        {"plus", 12},
                        {"tabbed", -4},
                        {"digitsThenLetters", 42},
                        {"empty", 0},
                        {"huge", INT32_MAX},
                        {"hugeNegative", INT32_MIN},
                        {"dup", 9}};
  EXPECT_EQ(expected, probe.ints);
}

TEST(JsonFieldsTest, ReadIntMapFieldAbsentNullAndWrongKind) {
  Probe probe;
  ReadIntMapField(Parse(R"({})"), "k", probe, SetField(&Probe::ints));
  EXPECT_EQ((IntMap{{"untouched", -1}}), probe.ints);
  ReadIntMapField(Parse(R"({"k":null})"), "k", probe, SetField(&Probe::ints));
  EXPECT_TRUE(probe.ints.empty());
  EXPECT_THROW(ReadIntMapField(Parse(R"({"k":[1]})"), "k", probe, SetField(&Probe::ints)),
               json_exception);
}

// A character travels as itself; a byte of no character, or of a character of U+FF80..U+FFFF (the
// byte forms), travels as the character U+FF00|byte. Any narrow text comes back byte for byte.
TEST(JsonFieldsTest, WidenPerCharKeepsCharactersAndMapsOtherBytesToTheFF00Block) {
  struct Case {
    std::string narrow;
    std::string wideUtf8;
  } const cases[] = {
      {"A", "A"},
      {std::string("\0", 1), std::string("\0", 1)},
      {"\x7F", "\x7F"},
      {"\x80", "\xEF\xBE\x80"},                                  // U+FF80
      {"\xE9", "\xEF\xBF\xA9"},                                  // U+FFE9
      {"\xFF", "\xEF\xBF\xBF"},                                  // U+FFFF
      {"\xC3\xA9", "\xC3\xA9"},                                  // UTF-8 é stays one character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // so does U+1F600
      {"\xEF\xBD\xBD", "\xEF\xBD\xBD"},                          // U+FF7D, below the byte forms
      {"\xEF\xBF\xA9", "\xEF\xBF\xAF\xEF\xBE\xBF\xEF\xBE\xA9"},  // U+FFE9: a byte form each
      {"\xED\xA0\x80", "\xEF\xBF\xAD\xEF\xBE\xA0\xEF\xBE\x80"},  // a surrogate: no character
      {"\xC0\xAF", "\xEF\xBF\x80\xEF\xBE\xAF"},                  // an overlong form
      {"\xC3z", "\xEF\xBF\x83z"},                                // a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wideUtf8);
    EXPECT_EQ(c.wideUtf8, WidenPerChar(c.narrow));
    EXPECT_EQ(c.narrow, NarrowPerChar(WidenPerChar(c.narrow)));  // comes back byte for byte
  }
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  EXPECT_EQ(everyByte, NarrowPerChar(WidenPerChar(everyByte)));
  for (int first = 0x80; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string text = {static_cast<char>(first), static_cast<char>(second), '\xBF', 'z'};
      ASSERT_EQ(text, NarrowPerChar(WidenPerChar(text))) << first << " " << second;
    }
  }
}

// A record text read from the cloud keeps every character whole, but for the byte forms
// U+FF80..U+FFFF; a text read and written back is the same characters.
TEST(JsonFieldsTest, NarrowPerCharKeepsEveryCharacterButTheByteForms) {
  struct Case {
    std::string wideUtf8;
    std::string narrow;
  } const cases[] = {
      {"A", "A"},
      {"\xC3\xA9", "\xC3\xA9"},                  // U+00E9
      {"\xEF\xBF\xA9", "\xE9"},                  // U+FFE9, a byte form
      {"\xEF\xBE\x80", "\x80"},                  // U+FF80, the first byte form
      {"\xEF\xBD\xBF", "\xEF\xBD\xBF"},          // U+FF7F, just below them
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // U+20AC
      {"\xE4\xB8\x80", "\xE4\xB8\x80"},          // U+4E00, whose low byte is 0
      {"\xE4\xB8\xA2", "\xE4\xB8\xA2"},          // U+4E22, whose low byte is '"'
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFFz", "\xFFz"},                // not UTF-8: the byte is kept
      {"\xC3", "\xC3"},                  // cut sequence at the end
      {"\xED\xB0\x80", "\xED\xB0\x80"},  // the library's escaped lone surrogate: kept as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wideUtf8);
    EXPECT_EQ(c.narrow, NarrowPerChar(c.wideUtf8));
  }
  // Read from the cloud and written back: the same characters on the wire.
  const std::string cloud =
      "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\x80\xE4\xB8\xA2 \xF0\x9F\x98\x80 \xEF\xBF\xA9";
  EXPECT_EQ(cloud, WidenPerChar(NarrowPerChar(cloud)));
}

TEST(JsonFieldsTest, TextSurvivesABodyRoundTripOverTheWire) {
  // A record byte goes out in a body, is serialised, parsed again and read back.
  const std::string original = std::string("caf\xE9 \x01\x00 end", 11);
  value body;
  AddStringMember(body, "t", original);
  const std::string wire = body.serialize();
  EXPECT_NE(std::string::npos, wire.find("\xEF\xBF\xA9"));  // U+FFE9 in UTF-8
  Probe probe;
  ReadStringField(value::parse(wire), "t", probe, SetField(&Probe::text));
  EXPECT_EQ(original, probe.text);
}

TEST(JsonFieldsTest, StringMapToJsonIsNullWhenEmptyAndSortedOtherwise) {
  EXPECT_TRUE(StringMapToJson({}).is_null());
  const value json = StringMapToJson({{"b", "2"}, {"a", "1"}, {"\xE9", "\xFF"}});
  EXPECT_EQ("{\"a\":\"1\",\"b\":\"2\",\"\xEF\xBF\xA9\":\"\xEF\xBF\xBF\"}", json.serialize());
}

TEST(JsonFieldsTest, BodiesKeepTheOrderInWhichMembersWereAdded) {
  value body;
  EXPECT_TRUE(body.is_null());
  AddStringMember(body, "zeta", "1");
  AddMember(body, "alpha", value::number(2));
  AddMember(body, "mid", value::boolean(false));
  EXPECT_EQ(R"({"zeta":"1","alpha":2,"mid":false})", body.serialize());
  // Parsed objects keep document order as well.
  EXPECT_EQ(R"({"z":1,"a":2})", value::parse(R"({"z":1,"a":2})").serialize());
}

}  // namespace
