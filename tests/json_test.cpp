/*
 * Tests a JSON library: how it writes reals and strings, how it writes and reads back records and
 * enumerations described by `json_fields` and `json_enum`, and how it refuses bad input. `Inner`
 * and `Outer` are demo records, each described by a `json_fields` function that takes a `Tag`.
 * `Outer` carries one field of each kind. `read`, `read_into` and `to_string` are exercised on
 * them, and refusals are checked through `expect_refused`, which compares the error's kind (Syntax
 * or Data), message and field path. Later tests pin the nesting-depth limit, line and column
 * positions, and reals that underflow.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace demo {

namespace json = agent_core::json;

enum class Kind { Cpu, Gpu };

// Gives each `Kind` value its JSON name. The tests show a `Kind` written as that string and read
// back either from the string or from a one-key object whose value is null, such as
// `{"cpu":null}`. An unknown name is refused with a message listing every name.
constexpr auto json_enum(json::Tag<Kind>) {
  return json::enumeration<Kind>("Kind", {{Kind::Cpu, "cpu"}, {Kind::Gpu, "gpu"}});
}

struct Inner {
  // Read as a u32. The tests refuse 4294967296 and -1 here, naming the value and `u32`.
  uint32_t id = 0;
  std::optional<std::string> label;
  bool operator==(const Inner&) const = default;
};

// In the tests, `Inner` is read from an object or from an array. The array needs at least one
// element and takes at most two, so `[[3]]` gives `{3, nullopt}`, while `[]` and `[1,"a",3]` are
// refused.
constexpr auto json_fields(json::Tag<Inner>) {
  // A missing `id` is a "missing field" refusal. A missing or null `label` reads as `nullopt`, and
  // an empty `label` is written as `null`.
  return json::record<Inner>("Inner", 1, json::required("id", &Inner::id),
                             json::optional("label", &Inner::label));
}

// A record with one field of each kind the machinery offers.
struct Outer {
  std::string name;
  Kind kind = Kind::Cpu;
  // Absent or `null` both read as `nullopt`.
  std::optional<double> ratio;
  // i32: 2147483648 and -2147483649 are refused as out of range.
  int32_t offset = 0;
  int64_t stamp = 0;
  // u64: negatives, values above the maximum, fractions, exponent forms (`1e3` is reported as
  // `1000.0`) and quoted digits are all refused.
  uint64_t count = 0;
  std::vector<Inner> items;
  std::map<std::string, uint64_t> counts;
  // The tests show the keys written as quoted decimal text. A key that is not plain digits, or
  // that has a leading zero such as `"01"`, is refused.
  std::unordered_map<uint64_t, uint64_t> by_hash;
  // Written as a JSON object that keeps the vector's order rather than sorting by key.
  std::vector<std::pair<std::string, std::string>> labels;
  bool flag = false;
  bool operator==(const Outer&) const = default;
};

// Declares `Outer` as a record. `name` and `kind` must be present. `ratio` may be absent or null.
// Every defaulted field keeps its member initialiser when absent. In the array form the positions
// follow this declaration order, and the tests accept from 2 to 11 elements.
constexpr auto json_fields(json::Tag<Outer>) {
  using T = Outer;
  // `PairsObject<std::string>` reads `labels` as an object into a vector of pairs. With a repeated
  // key, the later value replaces the earlier one and keeps its first position:
  // `{"a":"1","b":"2","a":"3"}` gives `{{"a","3"},{"b","2"}}`.
  return json::record<T>("Outer", 2, json::required("name", &T::name),
                         json::required("kind", &T::kind), json::optional("ratio", &T::ratio),
                         json::defaulted("offset", &T::offset), json::defaulted("stamp", &T::stamp),
                         json::defaulted("count", &T::count), json::defaulted("items", &T::items),
                         json::defaulted("counts", &T::counts),
                         json::defaulted("by_hash", &T::by_hash),
                         json::defaulted<json::PairsObject<std::string>>("labels", &T::labels),
                         json::defaulted("flag", &T::flag));
}

}  // namespace demo

namespace agent_core::json {
namespace {

using demo::Inner;
using demo::Kind;
using demo::Outer;

// Wraps `append_real` so a test can compare the exact text it appends for one value.
std::string real(double v) {
  std::string out;
  append_real(out, v);
  return out;
}

// Does the same for `append_string`, whose output includes the surrounding quotes.
std::string str(std::string_view v) {
  std::string out;
  append_string(out, v);
  return out;
}

TEST(JsonWriter, RealsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {350.0, "350.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.0000099, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(real(c.value), c.text) << c.value;
    // NaN and the infinities are written as `null`, which cannot read back as a double, so only
    // finite values are round-tripped.
    if (std::isfinite(c.value)) {
      Result<double> back = read<double>(real(c.value));
      ASSERT_TRUE(back.ok()) << c.text;
      EXPECT_EQ(*back, c.value) << c.text;
      // `-0.0 == 0.0` holds, so only the sign bit shows whether `-0.0` kept its sign through the
      // round trip.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.text), c.json);
    Result<std::string> back = read<std::string>(c.json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The written text always reads back, but it equals the input only when the input was valid
    // UTF-8, because invalid bytes were replaced.
    if (text::is_valid_utf8(c.text)) {
      EXPECT_EQ(*back, c.text);
    }
  }
}

TEST(JsonReader, StringUnescaping) {
  struct Case {
    const char* json;
    std::string text;
  };
  const Case cases[] = {
      {R"("\/\"\\")", "/\"\\"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    Result<std::string> back = read<std::string>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.text) << c.json;
  }
}

// Fills every field of `Outer` with a non-default or boundary value: the i64 minimum, the u64
// maximum both as a value and as a map key, a name containing quotes, one `Inner` with a label and
// one without, and labels in reverse key order so that order keeping is visible.
Outer sample_outer() {
  Outer o;
  o.name = "dev \"0\"";
  o.kind = Kind::Gpu;
  o.ratio = 0.5;
  o.offset = -7;
  o.stamp = std::numeric_limits<int64_t>::min();
  o.count = std::numeric_limits<uint64_t>::max();
  o.items = {{1, "a"}, {2, std::nullopt}};
  o.counts = {{"x", 1}, {"y", 2}};
  o.by_hash = {{18446744073709551615u, 3}};
  o.labels = {{"b", "2"}, {"a", "1"}};
  o.flag = true;
  return o;
}

// Pins the written text. Keys follow declaration order, an absent label is written as `null`,
// integers at their limits are exact, `counts` comes out sorted because it is a `std::map`, and
// `labels` keeps its vector order.
TEST(JsonRecord, WritesEveryKeyInDeclarationOrderAndReadsItBack) {
  const Outer o = sample_outer();
  const std::string text = to_string(o);
  EXPECT_EQ(text,
            R"({"name":"dev \"0\"","kind":"gpu","ratio":0.5,"offset":-7,)"
            R"("stamp":-9223372036854775808,"count":18446744073709551615,)"
            R"("items":[{"id":1,"label":"a"},{"id":2,"label":null}],"counts":{"x":1,"y":2},)"
            R"("by_hash":{"18446744073709551615":3},"labels":{"b":"2","a":"1"},"flag":true})");
  Result<Outer> back = read<Outer>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, o);
}

// Second case: whitespace is skipped, and `kind` is read from a one-key object. Unknown keys are
// skipped with whatever nested value they hold, even when repeated. `"Name"` is treated as an
// unknown key, so its wrong-typed value is ignored. The array forms fill positions in declaration
// order, and trailing positions left out keep their defaults.
TEST(JsonRecord, ObjectAndArrayFormsThatRead) {
  struct Case {
    const char* json;
    Outer expected;
  };
  Outer minimal;
  minimal.name = "n";
  Outer by_array = minimal;
  by_array.kind = Kind::Gpu;
  by_array.ratio = 2.0;
  by_array.items = {{3, std::nullopt}};
  // In a map, the last duplicate key wins, so `counts` ends as `{"k":2}`.
  Outer repeated = minimal;
  repeated.counts = {{"k", 2}};
  repeated.labels = {{"a", "3"}, {"b", "2"}};
  repeated.by_hash = {{5, 6}};
  const Case cases[] = {
      {R"({"name":"n","kind":"cpu"})", minimal},
      {R"( {"kind" : {"cpu":null}, "Name":1, "name":"n", "x":{"y":[1,{"z":null}]}, "x":2} )",
       minimal},
      {R"({"name":"n","kind":"cpu","ratio":null,"items":[]})", minimal},
      {R"(["n","cpu"])", minimal},
      {R"(["n","gpu",2,0,0,0,[[3]]])", by_array},
      {R"({"name":"n","kind":"cpu","counts":{"k":1,"k":2},"by_hash":{"5":6},)"
       R"("labels":{"a":"1","b":"2","a":"3"}})",
       repeated},
  };
  for (const Case& c : cases) {
    Result<Outer> got = read<Outer>(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
  // The longest array form fills all 11 positions. Its `items` mixes the array and object forms of
  // `Inner`, and its three empty `{}` maps match the cleared maps in `full`.
  Outer full = sample_outer();
  full.counts.clear();
  full.by_hash.clear();
  full.labels.clear();
  Result<Outer> longest =
      read<Outer>(R"(["dev \"0\"","gpu",0.5,-7,-9223372036854775808,18446744073709551615,)"
                  R"([[1,"a"],{"id":2}],{},{},{},true])");
  ASSERT_TRUE(longest.ok()) << longest.error().message();
  EXPECT_EQ(*longest, full);
}

// One expected refusal. `path` uses dots and `[index]`, for example `items[1].id`, and is empty
// for the top level.
struct Refusal {
  const char* json;
  ErrorKind kind;
  const char* message;
  const char* path;
};

// `read_into` returns `nullopt` on success and a `ReadError` otherwise. Each case reads into a
// fresh `Outer`.
void expect_refused(const Refusal& c) {
  Outer out;
  std::optional<ReadError> error = read_into(c.json, out);
  ASSERT_TRUE(error.has_value()) << c.json;
  EXPECT_EQ(error->kind, c.kind) << c.json << " -> " << error->message;
  EXPECT_EQ(error->message, c.message) << c.json;
  EXPECT_EQ(error->path, c.path) << c.json;
}

// Each case here is well-formed JSON whose shape does not fit `Outer`. With several required
// fields missing, as in `{}`, the first in declaration order is named. For a missing field, the
// path is the object that lacks it, for example `items[0]`, not the field itself. Record fields
// may not repeat, unlike unknown keys and map keys.
TEST(JsonRecord, DataErrorsNameTheProblem) {
  const ErrorKind D = ErrorKind::Data;
  const Refusal cases[] = {
      {R"({"kind":"cpu"})", D, "missing field `name`", ""},
      {R"({})", D, "missing field `name`", ""},
      {R"({"name":"n"})", D, "missing field `kind`", ""},
      {R"({"name":"n","kind":"cpu","name":"n"})", D, "duplicate field `name`", ""},
      {R"({"name":"n","kind":"cpu","flag":false,"flag":false})", D, "duplicate field `flag`", ""},
      {R"({"name":null,"kind":"cpu"})", D, "invalid type: null, expected a string", "name"},
      {R"({"name":"n","kind":"cpu","flag":null})", D, "invalid type: null, expected a boolean",
       "flag"},
      {R"({"name":"n","kind":"CPU"})", D, "unknown variant `CPU`, expected one of `cpu`, `gpu`",
       "kind"},
      {R"({"name":"n","kind":{"gpu":1}})", D, "invalid type: integer `1`, expected unit variant",
       "kind"},
      {R"({"name":"n","kind":{"gpu":null,"cpu":null}})", D,
       "invalid length: a map with more than one key, expected enum Kind", "kind"},
      {R"({"name":"n","kind":5})", D, "invalid type: integer `5`, expected enum Kind", "kind"},
      {R"({"name":"n","kind":"cpu","count":-1})", D, "invalid value: integer `-1`, expected u64",
       "count"},
      {R"({"name":"n","kind":"cpu","count":18446744073709551616})", D,
       "invalid value: integer `18446744073709551616`, expected u64", "count"},
      {R"({"name":"n","kind":"cpu","count":1.5})", D,
       "invalid type: floating point `1.5`, expected u64", "count"},
      {R"({"name":"n","kind":"cpu","count":1e3})", D,
       "invalid type: floating point `1000.0`, expected u64", "count"},
      {R"({"name":"n","kind":"cpu","count":"1"})", D, "invalid type: string \"1\", expected u64",
       "count"},
      {R"({"name":"n","kind":"cpu","offset":2147483648})", D,
       "invalid value: integer `2147483648`, expected i32", "offset"},
      {R"({"name":"n","kind":"cpu","offset":-2147483649})", D,
       "invalid value: integer `-2147483649`, expected i32", "offset"},
      {R"({"name":"n","kind":"cpu","stamp":9223372036854775808})", D,
       "invalid value: integer `9223372036854775808`, expected i64", "stamp"},
      {R"({"name":"n","kind":"cpu","items":[{"id":1},{"id":4294967296}]})", D,
       "invalid value: integer `4294967296`, expected u32", "items[1].id"},
      {R"({"name":"n","kind":"cpu","items":[{"label":"x"}]})", D, "missing field `id`", "items[0]"},
      {R"({"name":"n","kind":"cpu","items":[null]})", D,
       "invalid type: null, expected struct Inner", "items[0]"},
      {R"({"name":"n","kind":"cpu","items":{}})", D, "invalid type: map, expected a sequence",
       "items"},
      {R"({"name":"n","kind":"cpu","items":[[]]})", D,
       "invalid length 0, expected struct Inner with 2 elements", "items[0]"},
      {R"({"name":"n","kind":"cpu","items":[[1,"a",3]]})", D,
       "trailing characters: more values than expected for struct Inner with 2 elements",
       "items[0]"},
      {R"({"name":"n","kind":"cpu","by_hash":{"x":1}})", D,
       "invalid value: expected key to be a number in quotes", "by_hash"},
      {R"({"name":"n","kind":"cpu","by_hash":{"01":1}})", D,
       "invalid value: expected key to be a number in quotes", "by_hash"},
      {R"({"name":"n","kind":"cpu","counts":{"a":true}})", D,
       "invalid type: boolean `true`, expected u64", "counts.a"},
      {R"(["n"])", D, "invalid length 1, expected struct Outer with 11 elements", ""},
      {R"([])", D, "invalid length 0, expected struct Outer with 11 elements", ""},
      {R"(["n","cpu",null,0,0,0,[],{},{},{},false,1])", D,
       "trailing characters: more values than expected for struct Outer with 11 elements", ""},
      {R"("text")", D, "invalid type: string \"text\", expected struct Outer", ""},
      // A sender's text in the refusal is written escaped: it may reach a terminal or a log.
      {R"("a\"b\\c\u001b[2J\nd\u0085")", D,
       R"(invalid type: string "a\"b\\c\u{1b}[2J\nd\u{85}", expected struct Outer)", ""},
      {R"(null)", D, "invalid type: null, expected struct Outer", ""},
      {R"(12)", D, "invalid type: integer `12`, expected struct Outer", ""},
  };
  // Every case in the list must be refused with exactly its kind, message and path.
  for (const Refusal& c : cases) expect_refused(c);
}

TEST(JsonReader, SyntaxErrorsAreToldFromDataErrors) {
  const ErrorKind S = ErrorKind::Syntax;
  const Refusal cases[] = {
      {"", S, "unexpected end of input, expected a value", ""},
      {"   ", S, "unexpected end of input, expected a value", ""},
      {R"({"name":"n","kind":"cpu"} x)", S, "trailing characters", ""},
      {R"({"name":"n","kind":"cpu"}{})", S, "trailing characters", ""},
      {R"({"name":"n","kind":"cpu")", S, "unexpected end of input, expected `,` or `}`", ""},
      {R"({"name":"n",})", S, "expected a string key", ""},
      {R"({"name" "n"})", S, "expected `:`", ""},
      {R"({'name':"n"})", S, "expected a string key", ""},
      {R"({"name":"n","kind":"cpu","x":[1,]})", S, "expected a value", ""},
      {R"({"name":"n","kind":"cpu","x":01})", S, "expected `,` or `}`", ""},
      {R"({"name":"n","kind":"cpu","x":1.})", S, "invalid number", ""},
      {R"({"name":"n","kind":"cpu","x":-})", S, "invalid number", ""},
      {R"({"name":"n","kind":"cpu","x":tru})", S, "expected ident", ""},
      {R"({"name":"n","kind":"cpu","x":NaN})", S, "expected a value", ""},
      {R"({"name":"n","kind":"cpu","x":1e400})", S, "number out of range", ""},
      {R"({"name":"n","kind":"cpu","ratio":-1e400})", S, "number out of range", ""},
      {"{\"name\":\"a\tb\",\"kind\":\"cpu\"}", S,
       "control character (\\u0000-\\u001F) found while parsing a string", ""},
      {"{\"name\":\"a\xff\",\"kind\":\"cpu\"}", S, "invalid UTF-8 in string", ""},
      {"{\"name\":\"\xed\xa0\x80\",\"kind\":\"cpu\"}", S, "invalid UTF-8 in string", ""},
      {R"({"name":"\q","kind":"cpu"})", S, "invalid escape", ""},
      {R"({"name":"\ud800","kind":"cpu"})", S, "lone leading surrogate in hex escape", ""},
      {R"({"name":"\udc00","kind":"cpu"})", S, "lone trailing surrogate in hex escape", ""},
      // Malformed text wins over a shape problem met earlier in it.
      {R"({"name":5,"kind":"cpu")", S, "unexpected end of input, expected `,` or `}`", ""},
      {R"({"kind":"cpu"} ])", S, "trailing characters", ""},
  };
  for (const Refusal& c : cases) expect_refused(c);
}

// Gives `depth` nested empty arrays, for example `nested(2)` is `[[]]`.
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The depth limit applies even to a value under an unknown key that is only being skipped.
TEST(JsonReader, NestingDepthIsLimitedAlsoInSkippedValues) {
  const std::string prefix = R"({"name":"n","kind":"cpu","x":)";
  // The record itself is one level, so the skipped value may hold 127 more.
  Result<Outer> ok = read<Outer>(prefix + nested(kMaxDepth - 1) + "}");
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  Outer out;
  // One level more than the accepted case is a `Syntax` refusal.
  std::optional<ReadError> deep = read_into(prefix + nested(kMaxDepth) + "}", out);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->kind, ErrorKind::Syntax);
  EXPECT_EQ(deep->message, "recursion limit exceeded");
  // Far deeper than any stack could take by recursion.
  deep = read_into(prefix + std::string(1'000'000, '[') + "}", out);
  ASSERT_TRUE(deep.has_value());
  // A million unclosed brackets still yield the depth error rather than an end-of-input error, so
  // depth is checked as the brackets are opened.
  EXPECT_EQ(deep->message, "recursion limit exceeded");
}

// Lines and columns count from 1. The column is that of the last character read when the error was
// found: the closing `}` for a missing field, the `7` itself in case two, and the last `"` when
// input ends early. `text()` appends " at line L column C" to the message.
TEST(JsonReader, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* json;
    size_t line;
    size_t column;
    const char* text;
  };
  const Case cases[] = {
      {"{\"kind\":\"cpu\"}", 1, 14, "missing field `name` at line 1 column 14"},
      {"{\n  \"name\": \"n\",\n  \"kind\": 7\n}", 3, 11,
       "invalid type: integer `7`, expected enum Kind at line 3 column 11"},
      {"{\"name\":\"n\",\"kind\":\"cpu\"}\n\n x", 3, 2, "trailing characters at line 3 column 2"},
      {"[\"n\"", 1, 4, "unexpected end of input, expected `,` or `]` at line 1 column 4"},
  };
  for (const Case& c : cases) {
    Outer out;
    std::optional<ReadError> error = read_into(c.json, out);
    ASSERT_TRUE(error.has_value()) << c.json;
    EXPECT_EQ(error->line, c.line) << c.json;
    EXPECT_EQ(error->column, c.column) << c.json;
    EXPECT_EQ(error->text(), c.text);
  }
  // In `{"name":"n","kind":"cpu","items":[{"id":-1}]}` the `1` of `-1` is character 42, which is
  // where the u32 refusal is placed. `Result::error().message()` gives the same text as `text()`.
  Result<Outer> r = read<Outer>(R"({"name":"n","kind":"cpu","items":[{"id":-1}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: integer `-1`, expected u32 at line 1 column 42");
  Outer out;
  // `text_with_path()` puts the path and ": " before that text.
  EXPECT_EQ(read_into(R"({"name":"n","kind":"cpu","items":[{"id":-1}]})", out)->text_with_path(),
            "items[0].id: invalid value: integer `-1`, expected u32 at line 1 column 42");
}

// A real too small to represent reads as the nearest double, so `1e-400` gives 0.0 and `-4.9e-324`
// gives the smallest subnormal, `-5e-324`, where a too-large real is a syntax error. An integer
// past the u64 range reads fine when the target is a double.
TEST(JsonReader, UnderflowingRealsReadAsTinyValues) {
  Result<double> r = read<double>("1e-400");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 0.0);
  r = read<double>("-4.9e-324");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, -5e-324);
  r = read<double>("18446744073709551616");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 18446744073709551616.0);
}

}  // namespace
}  // namespace agent_core::json
