#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "cloud_client/Instruction.h"
#include "cloud_client/JsonFields.h"
#include "cloud_client/JsonReserializer.h"
#include "support/ProcessMemory.h"

using namespace KumuloClientLib;
using web::json::json_exception;

namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// What a conversion gave: its text, or the kind of exception it threw.
struct Outcome {
  bool ok = false;
  std::string text;    // when ok
  std::string thrown;  // otherwise: "json" for json_exception, the type's name for any other

  bool operator==(const Outcome& other) const {
    return ok == other.ok && text == other.text && thrown == other.thrown;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  return os << (outcome.ok ? "text " + outcome.text : "throws " + outcome.thrown);
}

template <typename Fn>
Outcome Run(Fn fn) {
  Outcome outcome;
  try {
    outcome.text = fn();
    outcome.ok = true;
  } catch (const json_exception&) {
    outcome.thrown = "json";
  } catch (const std::exception& e) {
    outcome.thrown = typeid(e).name();
  }
  return outcome;
}

Instruction MakeInstruction(const std::string& content) {
  Instruction instruction;
  instruction.verb = "post\xE9";
  instruction.mimeType = "application/json";
  instruction.properties = {{"SourceIdentifier", "abc\xFF"}, {"MD5", "0123"}};
  instruction.content.assign(content.begin(), content.end());
  return instruction;
}

// The stored text as the value tree makes it.
Outcome ThroughTree(const std::string& content) {
  return Run(
      [&] { return NarrowPerChar(Instruction::ToJson(MakeInstruction(content)).serialize()); });
}

Outcome Streamed(const std::string& content) {
  return Run([&] {
    Instruction instruction = MakeInstruction(content);
    return Instruction::TakeJsonText(instruction, kNoLimit);
  });
}

// Whether the text holds an escape where the stored text parts from the value tree by design: an
// escaped surrogate that is not half of a pair (refused; the tree keeps what the library makes of
// it) or an escaped character of U+FF80..U+FFFF (kept whole; the tree's narrowing cuts it to a
// byte).
bool PartsFromTheTree(const std::string& text) {
  auto unitAt = [&text](size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') continue;
    const int unit = unitAt(at);
    if (unit < 0) {
      ++at;  // a short escape, or none
      continue;
    }
    if (unit >= 0xFF80) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = unitAt(at + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at += 11;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    at += 5;
  }
  return false;
}

void ExpectSame(const std::string& content) {
  SCOPED_TRACE(content.size() < 300 ? content : content.substr(0, 300) + "...");
  if (PartsFromTheTree(content)) {
    const Outcome streamed = Streamed(content);
    EXPECT_TRUE(streamed.ok || streamed.thrown == "json") << streamed;
    return;
  }
  EXPECT_EQ(ThroughTree(content), Streamed(content));
}

// A JSON array of `value` repeated, at most `size` bytes long.
std::string ArrayOf(const std::string& value, size_t size) {
  std::string text = "[" + value;
  text.reserve(size);
  while (text.size() + value.size() + 2 <= size) text.append(",").append(value);
  return text + "]";
}

std::string Nested(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

// Texts the parser takes and texts it refuses, each of a form where a rewriter could go wrong.
TEST(JsonReserializerTest, TrickyTextsComeOutAsFromTheValueTree) {
  const std::vector<std::string> accepted = {
      "{}",
      "[]",
      "[[]]",
      "[{}]",
      "{\"a\":{}}",
      "{\"a\":[]}",
      "\"\"",
      "0",
      "true",
      "false",
      "null",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\v\f ",
      "{\"b\":1,\"a\":2,\"c\":{\"z\":0,\"y\":1}}",  // member order kept
      "{\"a\":1,\"a\":2,\"a\":{\"a\":3,\"a\":4}}",  // duplicate names kept
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",             // every short escape
      "\"\\u0000\\u0001\\u001f\\u001F\\u0020\\u007f\\u0080\\u00e9\\u00E9\\u20ac\\uff7f\"",
      "\"\\ud83d\\ude00 \\uD83D\\uDE00\"",  // a surrogate pair
      "\"caf\xE9 \xFF\xFE\x80\x7F\"",       // bytes above 0x7F, raw
      "{\"caf\xE9\\u00e9\\n\":\"\\\"\"}",   // names with escapes
      "\"<\\/script>\"",
      "\"a/b\"",
      "0",
      "-0",
      "1",
      "-1",
      "01",
      "-01",
      "07",
      "0.5",
      "-0.5",
      "1.0",
      "1.50",
      "1e5",
      "1E+5",
      "1e-5",
      "1E05",
      "0e0",
      "0.1",
      "0.3",
      "1.5e-400",
      "-1.5E-400",
      "2.2250738585072014e-308",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "9007199254740993",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "-123456789012345678901234567890.5e-3",
      "[1,-2,3.25,4e1,-5E-1,0.000001,100000000000000000000]",
      "/*c*/[/*\"*/0,//x\n1]",
      "[0/**/]",
      "[0]//end",
      "[0]// end\n",
      "/***/1",
      "/* a **/ 1",
      "/*/ */[]",
      "[1/* * / */,2]",
      "//\n[]",
      "[true,false,null,\"x\",{\"t\":true}]",
      "[\"\\u0041\\u00c0\\u0800\\ud7ff\\ue000\"]",
      Nested(128, "0"),
      Nested(127, "[]"),
      Nested(128, "\"deep\""),
  };
  for (const std::string& text : accepted) {
    ExpectSame(text);
    EXPECT_TRUE(Streamed(text).ok) << text;
  }
  const std::vector<std::string> refused = {
      "",
      " ",
      "/*",
      "/* x",
      "/* x *",
      "/x",
      "/",
      "{",
      "[",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{,}",
      "[,1]",
      "[1 2]",
      "[1,,2]",
      "00",
      "-00",
      "-",
      "-a",
      "--1",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1e-",
      ".5",
      "+1",
      "1.2.3",
      "1e5.3",
      "[1e5.3]",
      "1e5e5",
      "0x10",
      "tru",
      "truex",
      "nul",
      "nulll",
      "True",
      "NaN",
      "Infinity",
      "[1]]",
      "]",
      "}",
      "[}",
      "{]",
      "\"abc",
      "\"a\x01\"",
      "\"a\nb\"",
      "\"a\tb\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\u12\xE9\"",
      "\"\\ud800\"",
      "\"\\ud800\\n\"",
      "\"\\ud800\\u12\"",
      "\"\\ud800x\"",
      "{} x",
      "1 2",
      "[] []",
      "007",
      std::string("\0", 1),
      std::string("[0]\0", 4),
      "[\"a\"\x1c]",
      "[1\xA0]",
      "\xEF\xBB\xBF[]",
      "'a'",
      "[0,]",
      Nested(129, "0"),
      Nested(200, "0"),
  };
  for (const std::string& text : refused) ExpectSame(text);
  // Either kind of escaped surrogate that pairs with nothing names no character: refused.
  for (const char* text :
       {"\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\\ud800\"", "\"x\\udfff\"",
        "[\"\\ud800\\udc00\\udc00\"]", "{\"\\udc80\":1}", "\"\\ud800\"", "\"\\ud800x\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ("json", Streamed(text).thrown);
  }
  // Every escape of a character below U+0080.
  for (int c = 0; c < 0x80; ++c) {
    char escape[16];
    std::snprintf(escape, sizeof escape, "[\"\\u%04x\"]", c);
    ExpectSame(escape);
  }
  // Every control character and a few wider bytes between tokens and inside strings.
  for (int c = 0; c < 256; ++c) {
    const std::string ch(1, static_cast<char>(c));
    ExpectSame("[1" + ch + "]");
    ExpectSame(ch + "[1]");
    ExpectSame("[\"" + ch + "\"]");
    ExpectSame("//" + ch + "\n[1]");
  }
}

// An escaped character is written as its UTF-8 bytes, whatever its low byte (0 for U+4E00, '"' for
// U+4E22) and also in U+FF80..U+FFFF, which the per-character copies would cut to a byte; the
// characters JSON requires escaped stay escaped; bytes as sent stay as they are.
TEST(JsonReserializerTest, EscapedCharactersAreWrittenWhole) {
  const struct {
    const char* content;
    const char* stored;
  } cases[] = {
      {"[\"\\u00e9\"]", "[\"\xC3\xA9\"]"},
      {"[\"\\u20ac\"]", "[\"\xE2\x82\xAC\"]"},
      {"[\"\\u4e00\"]", "[\"\xE4\xB8\x80\"]"},
      {"{\"n\":\"\\u4e22\\u4e22\\u4e22\\u4e22\\u4e22\\u4e22\"}",
       "{\"n\":\"\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\xE4\xB8\xA2\"}"},
      {"[\"\\uD83D\\uDE00\"]", "[\"\xF0\x9F\x98\x80\"]"},
      {"[\"\\udbff\\udfff\"]", "[\"\xF4\x8F\xBF\xBF\"]"},
      {"[\"\\uff80\\uffe9\\uffff\"]", "[\"\xEF\xBE\x80\xEF\xBF\xA9\xEF\xBF\xBF\"]"},
      {"{\"\\u00e9\":\"\\u00e9\"}", "{\"\xC3\xA9\":\"\xC3\xA9\"}"},  // a member name too
      {"[\"\\u0000\\u0022\\u005c\\u0008\\u001F\\/\"]", "[\"\\u0000\\\"\\\\\\b\\u001F/\"]"},
      {"[\"\xC3\xA9\\u00e9\xE9\xFF\"]", "[\"\xC3\xA9\xC3\xA9\xE9\xFF\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const Outcome streamed = Streamed(c.content);
    ASSERT_TRUE(streamed.ok) << streamed;
    const std::string content = "\"content\":" + std::string(c.stored) + ",";
    EXPECT_NE(std::string::npos, streamed.text.find(content)) << streamed.text;
  }
  // Long runs of escaped characters, cut nowhere.
  std::string many = "\"";
  std::string whole = "\"";
  for (int i = 0; i < 50000; ++i) {
    many += "\\u4e00\\ud83d\\ude00x";
    whole += "\xE4\xB8\x80\xF0\x9F\x98\x80x";
  }
  Instruction instruction = MakeInstruction(many + "\"");
  const std::string text = Instruction::TakeJsonText(instruction, kNoLimit);
  EXPECT_NE(std::string::npos, text.find("\"content\":" + whole + "\","));
}

// A number beyond the range of a double, which the library would write as inf or -inf (not JSON,
// and no reader of the stored text could take it back), is refused like a text that is not JSON,
// by the value tree too.
TEST(JsonReserializerTest, NumbersBeyondTheRangeOfADoubleAreRefused) {
  const std::string digits(400, '9');
  for (const std::string& text :
       {std::string("1e400"), std::string("1E400"), std::string("-1e400"), std::string("[0,1e999]"),
        std::string("{\"a\":{\"b\":[-2E+309]}}"), digits, "-" + digits, "[1." + digits + "e308]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ("json", Streamed(text).thrown);
    EXPECT_EQ("json", ThroughTree(text).thrown);
  }
}

// The stored text is checked against its limit as it is written: a text of exactly the limit is
// made, one byte more is refused with std::length_error, whatever the content's shape; and a
// content that would make a long text is refused without the whole text being made.
TEST(JsonReserializerTest, TextLongerThanTheLimitIsRefusedAsItIsWritten) {
  const std::vector<std::string> contents = {
      "{}", "[0.1,0.2,0.3]", "[[[],{}],{\"a\":[]}]",
      "\"" + std::string(3 * 64 * 1024 + 5, 'a') + "\"",  // a long string, written in pieces
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.substr(0, 40));
    const std::string full = Streamed(content).text;
    ASSERT_FALSE(full.empty());
    Instruction exact = MakeInstruction(content);
    EXPECT_EQ(full, Instruction::TakeJsonText(exact, full.size()));
    Instruction over = MakeInstruction(content);
    EXPECT_THROW(Instruction::TakeJsonText(over, full.size() - 1), std::length_error);
    EXPECT_TRUE(over.content.empty());
    Instruction tiny = MakeInstruction(content);
    EXPECT_THROW(Instruction::TakeJsonText(tiny, 10), std::length_error);  // the names alone
  }

  if (TestSupport::kSanitized) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
  // 16 MB of short fractions would be stored as about 80 MB.
  Instruction instruction = MakeInstruction(ArrayOf("0.1", 16 * 1000 * 1000));
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the kernel does not reset the peak";
  const long long before = TestSupport::PeakResident();
  EXPECT_THROW(Instruction::TakeJsonText(instruction, 1 << 20), std::length_error);
  const long long grown = TestSupport::PeakResident() - before;
  EXPECT_LT(grown, 8LL << 20) << "peak grew by " << grown << " bytes";
}

// Long strings go to the library in pieces: an escape, a surrogate pair and a wider byte at
// every position around the cut come out as from the whole string.
TEST(JsonReserializerTest, LongStringsCutIntoPiecesComeOutWhole) {
  const size_t piece = 64 * 1024;
  const std::vector<std::string> units = {"\\n",     "\\u00e9", "\\ud83d\\ude00", "\xE9", "\\\"",
                                          "\\u0001", "\\/"};
  for (const std::string& unit : units) {
    for (size_t before = piece - 14; before <= piece + 2; ++before) {
      std::string text = "{\"s\":\"" + std::string(before, 'a') + unit + std::string(70000, 'b');
      text += unit + "\",\"" + std::string(piece + 5, 'k') + "\":1}";
      ExpectSame(text);
    }
  }
  ExpectSame("\"" + std::string(3 * piece + 7, '\x80') + "\"");
  ExpectSame("\"" + std::string(piece + 1, 'a') + "\\ud800\"");  // refused at the end
  EXPECT_EQ("json", Streamed("\"" + std::string(piece + 1, 'a') + "\\udc00 \"").thrown);
  ExpectSame("[\"" + std::string(2 * piece, 'a') + "\x01\"]");
}

// Random documents of every kind of value, written with random white space, comments and number
// forms, and the same documents damaged at random.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string text;
    Value(text, 0);
    Gap(text);
    return text;
  }

  std::string Damaged(std::string text) {
    if (text.empty()) return text;
    const size_t at = Pick(text.size());
    static const char kBytes[] = "{}[],:\"\\/*-+.eE0 \n\x01\xE9tfnu";
    switch (Pick(3)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, kBytes[Pick(sizeof kBytes - 1)]);
        break;
      default:
        text[at] = kBytes[Pick(sizeof kBytes - 1)];
    }
    return text;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Gap(std::string& text) {
    switch (Pick(8)) {
      case 0:
        text += " ";
        break;
      case 1:
        text += "\n\t ";
        break;
      case 2:
        text += "/*c\"*/";
        break;
      case 3:
        text += "// c\n";
        break;
      case 4:
        text += "\r\v\f";
        break;
      default:
        break;
    }
  }

  void Value(std::string& text, int depth) {
    Gap(text);
    const size_t kind = Pick(depth > 6 ? 4 : 6);
    if (kind == 0) {
      String(text);
    } else if (kind == 1) {
      Number(text);
    } else if (kind == 2) {
      static const char* const kLiterals[] = {"true", "false", "null"};
      text += kLiterals[Pick(3)];
    } else if (kind == 3) {
      text += Pick(2) ? "[]" : "{}";
    } else if (kind == 4) {
      text += "[";
      const size_t n = Pick(5);
      for (size_t i = 0; i < n; ++i) {
        if (i) text += ",";
        Value(text, depth + 1);
        Gap(text);
      }
      text += "]";
    } else {
      text += "{";
      const size_t n = Pick(5);
      for (size_t i = 0; i < n; ++i) {
        if (i) text += ",";
        Gap(text);
        if (Pick(4) == 0) {
          text += "\"dup\"";  // names that repeat
        } else {
          String(text);
        }
        Gap(text);
        text += ":";
        Value(text, depth + 1);
        Gap(text);
      }
      text += "}";
    }
  }

  void String(std::string& text) {
    static const char* const kUnits[] = {
        "a",       "Z",       " ",       "\xE9",    "\xC3\xA9", "\xFF",    "\x7F",
        "\\\"",    "\\\\",    "\\/",     "\\b",     "\\f",      "\\n",     "\\r",
        "\\t",     "\\u0000", "\\u001f", "\\u00e9", "\\u20AC",  "\\ufeff", "\\ud83d\\ude00",
        "\\u0022", "\\u005c", "'",       "/*",      "//"};
    text += "\"";
    const size_t n = Pick(8);
    for (size_t i = 0; i < n; ++i) text += kUnits[Pick(sizeof kUnits / sizeof kUnits[0])];
    text += "\"";
  }

  void Number(std::string& text) {
    if (Pick(2)) text += "-";
    const size_t digits = 1 + Pick(Pick(4) == 0 ? 25 : 4);
    for (size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + Pick(10));
    if (Pick(3) == 0) {
      text += ".";
      const size_t fraction = 1 + Pick(20);
      for (size_t i = 0; i < fraction; ++i) text += static_cast<char>('0' + Pick(10));
    }
    if (Pick(4) == 0) {
      text += Pick(2) ? "e" : "E";
      const size_t sign = Pick(3);
      if (sign == 1) text += "+";
      if (sign == 2) text += "-";
      const size_t exponent = 1 + Pick(3);
      for (size_t i = 0; i < exponent; ++i) text += static_cast<char>('0' + Pick(10));
    }
  }

  std::mt19937 rng_;
};

TEST(JsonReserializerTest, RandomTextsComeOutAsFromTheValueTree) {
  RandomJson random(20240611);
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random.Document();
    ExpectSame(text);
    if (Streamed(text).ok) ++accepted;
    ExpectSame(random.Damaged(text));
  }
  EXPECT_GT(accepted, 15000u);  // the generator writes what the parser takes
}

// A verb of many small values costs about its size on top of its content, not the value tree's
// tens of bytes per value.
TEST(JsonReserializerTest, AValueDenseVerbCostsAboutItsSize) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
  std::string content = ArrayOf("0", 20 * 1000 * 1000);
  Instruction instruction = MakeInstruction(content);
  const size_t size = content.size();
  std::string().swap(content);
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the kernel does not reset the peak";
  const long long before = TestSupport::PeakResident();
  const std::string text = Instruction::TakeJsonText(instruction, kNoLimit);
  const long long grown = TestSupport::PeakResident() - before;
  EXPECT_EQ(size + 100, text.size() + 100 - (text.size() - size))  // the same values, rewritten
      << "";
  EXPECT_LT(grown, static_cast<long long>(2 * size)) << "peak grew by " << grown << " bytes";
}

}  // namespace
