// Our reader's verdict on whether a text is JSON at all, against an independent parser.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "status/status_json.hpp"

namespace agent_core {
namespace {

// Each entry must be accepted by the oracle, which the first test asserts before comparing
// verdicts; the list covers duplicate keys, escapes, whitespace around values and integers too
// large for 64 bits.
const char* const kValid[] = {
    "null",
    "true",
    "false",
    "0",
    "-0",
    "-0.0",
    "1.5",
    "-1e-5",
    "1E+2",
    "2e-0",
    "0.5e10",
    "123456789012345678901234567890",
    "-18446744073709551616",
    "1e-400",
    R"("")",
    R"("a\nb\u00e9\ud83d\ude00\/\"\\")",
    "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
    "[]",
    "{}",
    "[1,[2,[3]]]",
    R"({"a":{"b":[true,false,null]},"a":1})",
    " [ 1 , 2 ] ",
    "\t\r\n{\"k\" :\n\"v\"}\n",
    R"([{"":""},{"\u0000":0}])",
    R"({"x":[[],{}],"y":{"z":[{}]}})",
};

// Each entry must be refused by the oracle; the list covers truncations, trailing garbage, bad
// escapes, unpaired surrogates, raw control characters and malformed UTF-8 bytes.
const char* const kInvalid[] = {
    "",
    " ",
    "nul",
    "tru",
    "nulll",
    "True",
    "01",
    "-01",
    "1.",
    ".5",
    "-",
    "+1",
    "1e",
    "1e+",
    "0x1",
    "[1,]",
    "[,1]",
    "[1 2]",
    "[1]]",
    "[",
    "]",
    "{",
    "}",
    R"({"a"})",
    R"({"a":})",
    "{a:1}",
    "{'a':1}",
    R"({"a":1,})",
    R"({"a":1 "b":2})",
    R"({,"a":1})",
    R"("\x")",
    R"("\u12")",
    R"("\u12g4")",
    R"("\ud800")",
    R"("\udc00x")",
    R"("\ud800\u0041")",
    "\"a\tb\"",
    "\"a\nb\"",
    "\"\xff\"",
    "\"\xc0\x80\"",
    "\"\xed\xa0\x80\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xe2\x82\"",
    "\"abc",
    "NaN",
    "Infinity",
    "-Infinity",
    "1 2",
    "[1] x",
    "{\"a\":1}}",
    "[\"a\" \"b\"]",
    "{\"a\"::1}",
    "[-]",
    "[1e5.5]",
    "\"\\",
    "[\"\\u\"]",
};

// Appended after the test value in `embed`, so the embedded text is judged inside a full status
// document rather than alone.
const char* const kRequiredMembers =
    R"("healthy":true,"load_avg_1m":0.5,"last_scrape_unix_ms":0,"last_errors":[],)"
    R"("cpu_package_power_watts":[],"cpu_temperatures":[],"gpus":[])";

std::string embed(const std::string& value) {
  // For text "1" this yields {"zz_unknown":1,"healthy":true,...}; invalid text makes the whole
  // document invalid, so both readers should refuse it.
  return std::string("{\"zz_unknown\":") + value + "," + kRequiredMembers + "}";
}

// Nesting depth, counting brackets outside strings (an estimate is enough to leave out texts
// near the depth limit).
size_t max_depth(const std::string& text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth rises before comparing, so "[[{}]]" gives 3.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool holds_infinite_number(const nlohmann::json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& element : v) {
      if (holds_infinite_number(element)) return true;
    }
  }
  return false;
}

// Texts where the two deliberately differ: nesting past our limit, and numbers beyond the
// range of a double, which we refuse and the oracle turns into infinities.
bool deliberately_different(const std::string& text) {
  // The +1 counts the object that `embed` wraps around the text, which adds one more level in the
  // document check.
  if (max_depth(text) + 1 >= json::kMaxDepth) return true;
  // With exceptions disabled, invalid text comes back as a discarded value instead of throwing, so
  // it falls through to the normal comparison.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded() && holds_infinite_number(parsed);
}

void expect_same_verdict(const std::string& text) {
  // Such texts are skipped entirely, so neither the bare nor the embedded check runs for them.
  if (deliberately_different(text)) return;
  const bool oracle = nlohmann::json::accept(text);
  json::ReadError error;
  // First compares the bare text; the error text is printed only to explain a mismatch.
  EXPECT_EQ(json::validate_syntax(text, error), oracle) << "text: " << text << "\n" << error.text();
  const std::string doc = embed(text);
  const bool oracle_doc = nlohmann::json::accept(doc);
  status::StatusSnapshot out;
  // An empty result means the document was read without error.
  std::optional<json::ReadError> read = status::read_status_json_into(doc, out);
  // Only a syntax error counts as refusal here; any other error still means the text parsed,
  // matching the oracle's acceptance.
  const bool ours = !read || !read->is_syntax();
  EXPECT_EQ(ours, oracle_doc) << "document: " << doc << "\n" << (read ? read->text() : "");
}

TEST(JsonDifferential, FixedCorpusAgreesWithTheOracle) {
  for (const char* text : kValid) {
    // Guards the corpus itself, so a misfiled entry stops the test instead of being blamed on our
    // reader.
    ASSERT_TRUE(nlohmann::json::accept(text)) << "corpus entry is not valid: " << text;
    expect_same_verdict(text);
  }
  for (const char* text : kInvalid) {
    ASSERT_FALSE(nlohmann::json::accept(text)) << "corpus entry is valid: " << text;
    expect_same_verdict(text);
  }
}

TEST(JsonDifferential, MutatedDocumentsAgreeWithTheOracle) {
  std::vector<std::string> bases(std::begin(kValid), std::end(kValid));
  bases.push_back(R"({"a":[1,-2.5e3,"x\"y",{"b":null}],"c":{"d":[true,false]},"e":""})");
  bases.push_back(R"([{"collector":"c","message":"m\n","unix_ms":1},[0.00001,1e16,"\u00e9"]])");
  static const char kAlphabet[] = "{}[]:,\"\\ 0123456789eE+-.tnfalsru\t\n\x01\xff\xc3\xa9";
  // A fixed seed makes every run produce the same mutations, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  size_t accepted = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = bases[rng() % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size so insertion can append at the end; erase and replace skip
      // that position.
      const size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
      // Subtracting one excludes the array's terminating NUL from the choices.
      const char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        default:
          if (pos < text.size()) text[pos] = c;
      }
    }
    (nlohmann::json::accept(text) ? accepted : refused)++;
    expect_same_verdict(text);
  }
  // The mutations must exercise both verdicts for the comparison to mean anything.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace agent_core
