/*
 * Pins the text and on-disk formats of the time-series store: the label hash and label
 * normalization, fixed 7,200,000 ms block windows and their directory names, the one-line JSON
 * form of a sample and its reader, the pretty JSON block metadata and its reader, a byte-level
 * probe for a stored metric name, and the plain export line. Most tests run a table of cases
 * through one public function and compare exact bytes or exact error text, so any format change
 * fails a byte comparison. Readers are checked for round trips of what the writers emit, and every
 * refusal must name a position after " at line ".
 */
#include "tsdb/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace agent_core::tsdb {
namespace {

using ::testing::HasSubstr;

TEST(LabelsHash, KnownVectorsAndOrderIndependence) {
  // Fixed hash values make the algorithm part of the stored format; the gpu value reappears below
  // as a metadata key, so changing the hash breaks both tests.
  EXPECT_EQ(labels_hash({}), 15130871412783076140ULL);
  EXPECT_EQ(labels_hash({{"collector", "cpu"}}), 14147632471811926953ULL);
  EXPECT_EQ(labels_hash({{"collector", "gpu"}}), 16340418673627179428ULL);

  Labels a = {{"b", "2"}, {"a", "1"}};
  Labels b = {{"a", "1"}, {"b", "2"}};
  // Only a is normalized, while b is already sorted, so equal hashes show that sorting before
  // hashing makes input order irrelevant.
  normalize_labels(a);
  EXPECT_EQ(labels_hash(a), labels_hash(b));
  // The separator keeps ("ab","c") apart from ("a","bc"); longer messages cross 8-byte words.
  EXPECT_NE(labels_hash({{"ab", "c"}}), labels_hash({{"a", "bc"}}));
  // Two label sets that differ only in their last byte must still hash apart, so the tail of a
  // longer input has to reach the hash.
  EXPECT_NE(labels_hash({{"interface", "enp0s31f6"}, {"node", "x"}}),
            labels_hash({{"interface", "enp0s31f6"}, {"node", "y"}}));
}

TEST(Labels, NormalizeSortsAndKeepsLastOfRepeatedName) {
  // The later "a" replaces the earlier one and then sorts first, so four entries become three.
  Labels l = {{"z", "1"}, {"a", "first"}, {"m", "2"}, {"a", "last"}};
  normalize_labels(l);
  EXPECT_EQ(l, (Labels{{"a", "last"}, {"m", "2"}, {"z", "1"}}));
}

TEST(BlockNaming, BoundariesAndNames) {
  // Each start is t rounded down to a multiple of 7,200,000, e.g. 7,199,999 gives 0 and 7,200,000
  // gives itself.
  struct Case {
    int64_t t;
    int64_t start;
  } cases[] = {{0, 0},
               {1, 0},
               {7'199'999, 0},
               {7'200'000, 7'200'000},
               {14'399'999, 7'200'000},
               {1'765'800'000'123, 1'765'800'000'123 - (1'765'800'000'123 % 7'200'000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(block_start_for(c.t), c.start) << c.t;
  }
  // The directory name is "start-end" in plain decimal, with end = start + 7,200,000.
  EXPECT_EQ(block_dir_name(0, block_end_for(0)), "0-7200000");
  EXPECT_EQ(block_dir_name(7'200'000, block_end_for(7'200'000)), "7200000-14400000");
  // Near the int64 maximum, the end is clamped to that maximum instead of overflowing the signed
  // addition.
  EXPECT_EQ(block_end_for(std::numeric_limits<int64_t>::max() - 5),
            std::numeric_limits<int64_t>::max());
}

// The parser accepts a leading '+' and does not require start < end ("20-10" passes). It refuses
// negatives, extra dashes, empty parts, spaces and numbers that overflow int64.
TEST(BlockNaming, ParseDirectoryNames) {
  using R = std::optional<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    R expected;
  } cases[] = {
      {"0-7200000", R({0, 7'200'000})},
      {"+0-7200000", R({0, 7'200'000})},
      {"20-10", R({20, 10})},
      {"abc", std::nullopt},
      {"1-2-3", std::nullopt},
      {"-5-10", std::nullopt},
      {"5-", std::nullopt},
      {"a-5", std::nullopt},
      {"5 -10", std::nullopt},
      {"99999999999999999999-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_block_dir_name(c.name), c.expected) << c.name;
}

// Starts from an empty string, so the result is exactly the one line the writer appends.
std::string line_of(const Sample& s) {
  std::string out;
  append_sample_json(out, s);
  return out;
}

TEST(SampleJson, ExactLineForm) {
  // Members always come in the order metric, labels, ts_ms, value, and an integral value keeps its
  // ".0".
  Sample s{"korven_agent_errors_total", {{"collector", "gpu"}}, 5000, 3.0};
  EXPECT_EQ(
      line_of(s),
      R"({"metric":"korven_agent_errors_total","labels":{"collector":"gpu"},"ts_ms":5000,"value":3.0})");
  // Empty labels are written as "{}", and negative timestamps pass through unchanged.
  EXPECT_EQ(line_of(Sample{"m", {}, -1, 0.5}),
            R"({"metric":"m","labels":{},"ts_ms":-1,"value":0.5})");
}

// Values use the shortest digits that round-trip. They stay plain from 1e-5 up to 1e15 and switch
// to an exponent at 1e16 or at 1.5e-7, with no '+' and no padding. -0.0 keeps its sign, and NaN
// and both infinities become null.
TEST(SampleJson, ValueTexts) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string line = line_of(Sample{"m", {}, 0, c.v});
    EXPECT_EQ(line, std::string(R"({"metric":"m","labels":{},"ts_ms":0,"value":)") + c.text + "}")
        << c.text;
  }
}

TEST(SampleJson, EscapesAndInvalidUtf8) {
  // The line mixes a quote, a backslash, a newline, control byte 0x01, a stray 0xff and a valid
  // two-byte character.
  Sample s{"m\"x", {{"k", std::string("a\\b\n\x01\xff") + "\xc3\xa9"}}, 1, 1.0};
  std::string line = line_of(s);
  EXPECT_EQ(line,
            "{\"metric\":\"m\\\"x\",\"labels\":{\"k\":\"a\\\\b\\n\\u0001\xef\xbf\xbd\xc3\xa9\"},"
            "\"ts_ms\":1,\"value\":1.0}");
  auto back = read_sample(line);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->metric, "m\"x");
  // Reading back yields the replacement character, not 0xff, so writing invalid UTF-8 loses the
  // original byte.
  EXPECT_EQ(back->labels[0].second, "a\\b\n\x01\xef\xbf\xbd\xc3\xa9");
}

TEST(BlockMetaJson, ExactPrettyBytes) {
  BlockMeta m;
  m.start_ms = 0;
  m.end_ms = 7'200'000;
  m.samples = 1;
  m.metric_counts["korven_agent_errors_total"] = 1;
  m.label_hash_counts[16340418673627179428ULL] = 1;
  // Two-space indent, ": " after keys, and hash keys written as quoted decimal strings.
  EXPECT_EQ(block_meta_json(m),
            "{\n"
            "  \"start_ms\": 0,\n"
            "  \"end_ms\": 7200000,\n"
            "  \"samples\": 1,\n"
            "  \"metric_counts\": {\n"
            "    \"korven_agent_errors_total\": 1\n"
            "  },\n"
            "  \"label_hash_counts\": {\n"
            "    \"16340418673627179428\": 1\n"
            "  }\n"
            "}");
  BlockMeta empty;
  empty.end_ms = 7'200'000;
  // Empty maps are printed as "{}" on one line instead of an opened block.
  EXPECT_EQ(block_meta_json(empty),
            "{\n  \"start_ms\": 0,\n  \"end_ms\": 7200000,\n  \"samples\": 0,\n"
            "  \"metric_counts\": {},\n  \"label_hash_counts\": {}\n}");

  // Extra entries make the round trip cover maps with more than one member.
  m.metric_counts["a"] = 7;
  m.label_hash_counts[5] = 2;
  auto back = read_block_meta(block_meta_json(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->samples, 1u);
  EXPECT_EQ(back->metric_counts, m.metric_counts);
  EXPECT_EQ(back->label_hash_counts, m.label_hash_counts);
}

TEST(SampleReader, AcceptedForms) {
  struct Case {
    const char* text;
    Sample expected;
  } cases[] = {
      {R"( {"value":2,"ts_ms":7,"labels":{"b":"2","a":"1"},"metric":"m","extra":[1,{"x":null}]} )",
       {"m", {{"a", "1"}, {"b", "2"}}, 7, 2.0}},
      {R"(["m",{"a":"1","a":"2"},-9223372036854775808,1.5e3])",
       {"m", {{"a", "2"}}, INT64_MIN, 1500.0}},
      {"{\"metric\":\"\\u00e9\\ud83d\\ude00\",\"labels\":{},\"ts_ms\":0,\"value\":-0.25}\r\n",
       {"\xc3\xa9\xf0\x9f\x98\x80", {}, 0, -0.25}},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->metric, c.expected.metric);
    EXPECT_EQ(s->labels, c.expected.labels);
    EXPECT_EQ(s->ts_ms, c.expected.ts_ms);
    EXPECT_EQ(s->value, c.expected.value);
  }
}

// The export reads every line into one sample: nothing of an earlier line may survive into the
// next.
TEST(SampleReader, ReusedSampleHoldsOnlyTheLatestLine) {
  Sample reused;
  const std::string first =
      R"({"metric":"a_metric_name_longer_than_short_strings","labels":{"c":"3","a":"1","b":"2"},)"
      R"("ts_ms":5,"value":1.5})";
  ASSERT_TRUE(read_sample_into(first, reused).ok());
  EXPECT_EQ(reused.labels, (Labels{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  const std::string line =
      R"({"metric":"m","labels":{"z":"\u00e9","z":"last"},"ts_ms":-7,"value":-0.0})";
  auto r = read_sample_into(line, reused);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(reused.metric, "m");
  EXPECT_EQ(reused.labels, (Labels{{"z", "last"}}));
  EXPECT_EQ(reused.ts_ms, -7);
  // -0.0 compares equal to 0.0, so only the sign bit proves the new value was stored.
  EXPECT_TRUE(std::signbit(reused.value));
  // The bytes inside strings are checked: a line that is not UTF-8 is no sample.
  const std::string raw = "{\"metric\":\"m\xff\",\"labels\":{},\"ts_ms\":1,\"value\":1}";
  EXPECT_FALSE(read_sample_into(raw, reused).ok());
}

TEST(SampleReader, RefusedWithTheirTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"metric":"m","labels":{},"ts_ms":1})", "missing field `value` at line 1 column 36"},
      {R"({"labels":{},"ts_ms":1,"value":1})", "missing field `metric`"},
      {R"({"metric":"m","metric":"n","labels":{},"ts_ms":1,"value":1})",
       "duplicate field `metric`"},
      {R"({"metric":"m","labels":{},"ts_ms":1,"value":null})", "invalid type: null, expected f64"},
      {R"({"metric":"m","labels":{},"ts_ms":1.5,"value":1})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"metric":"m","labels":{},"ts_ms":9223372036854775808,"value":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"metric":"m","labels":{"a":1},"ts_ms":1,"value":1})",
       "invalid type: integer `1`, expected a string"},
      {R"(["m",{},1])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["m",{},1,2,3])", "trailing characters"},
      {R"("m")", "invalid type: string \"m\", expected struct Sample"},
      {R"({"metric":"m","labels":{},"ts_ms":1,"value":1} x)",
       "trailing characters at line 1 column 48"},
      {R"({"metric":"m","labels":{},"ts_ms":1,"value":1e999})", "number out of range"},
      {"{\"metric\":\"m\",\n\"labels\":{},",
       "unexpected end of input, expected a string key at line 2 column 12"},
      {"", "unexpected end of input, expected a value at line 1 column 0"},
      {"{\"metric\":\"\xff\",\"labels\":{},\"ts_ms\":1,\"value\":1}",
       "invalid UTF-8 in string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(" at line ")) << c.text;
  }
}

// The name is told from the bytes only where reading the line could give no other: whenever the
// reader takes the line, the two agree.
TEST(StoredMetricName, ToldOnlyWhereTheReaderAgrees) {
  // Shorthand for the cases where no name may be told.
  const std::optional<std::string_view> none;
  struct Case {
    std::string line;
    std::optional<std::string_view> name;
  } cases[] = {
      {R"({"metric":"cpu","labels":{"a":"1"},"ts_ms":1,"value":1.5})", "cpu"},
      {" \t{ \"metric\" :\t\"cpu\" ,\"labels\":{},\"ts_ms\":1,\"value\":1}\r", "cpu"},
      // Members before it, holding what looks like a metric member.
      {R"({"labels":{"metric":"mem"},"ts_ms":2,"metric":"cpu","value":1})", "cpu"},
      {R"({"value":1,"labels":{"a":"x\"metric\":\"mem","b":"y\\"},"metric":"cpu","ts_ms":1})",
       "cpu"},
      {R"({"extra":[{"metric":"mem"},"]}",-1.5e3,true,null],"n":7,"metric":"cpu","labels":{},)"
       R"("ts_ms":1,"value":1})",
       "cpu"},
      // A repeated member is refused by the reader: the first one is told.
      {R"({"metric":"mem","metric":"cpu","labels":{},"ts_ms":1,"value":1})", "mem"},
      // Damaged after the name: the reader refuses the line.
      {R"({"metric":"cpu","labels":{"a":)", "cpu"},
      {"{\"metric\":\"cpu\xff\",\"labels\":{},\"ts_ms\":1,\"value\":1}", "cpu\xff"},
      // An escape in the name or in a key before it: not told.
      {R"({"metric":"cp\u0075","labels":{},"ts_ms":1,"value":1})", none},
      {R"({"metric":"cpu\\","labels":{},"ts_ms":1,"value":1})", none},
      {R"({"metr\u0069c":"cpu","labels":{},"ts_ms":1,"value":1})", none},
      {R"({"metr\u0069c":"cpu","metric":"mem","labels":{},"ts_ms":1,"value":1})", none},
      {R"({"a\"b":1,"metric":"cpu","labels":{},"ts_ms":1,"value":1})", none},
      // Not an object with a string name.
      {R"(["cpu",{},1,1.0])", none},
      {R"({"metric":5,"labels":{},"ts_ms":1,"value":1})", none},
      {R"({"labels":{},"ts_ms":1,"value":1})", none},
      {R"({"labels":{},"ts_ms":1,"value":1} {"metric":"cpu"})", none},
      {R"({"labels":{} "metric":"cpu","ts_ms":1,"value":1})", none},
      {R"({"metric":"cpu)", none},
      {R"({"metric")", none},
      {R"({"labels":{"a":"1"})", none},
      {"\xef\xbb\xbf{\"metric\":\"cpu\",\"labels\":{},\"ts_ms\":1,\"value\":1}", none},
      {"", none},
      {"   ", none},
  };
  // The told name is compared with the reader's result only when the reader accepts the line and a
  // name is expected; refused lines, such as a repeated member, need no agreement.
  for (const auto& c : cases) {
    EXPECT_EQ(stored_metric_name(c.line), c.name) << c.line;
    auto read = read_sample(c.line);
    if (read.ok() && c.name) {
      EXPECT_EQ(read->metric, *c.name) << c.line;
    }
  }
}

TEST(BlockMetaReader, Rules) {
  const std::string full =
      R"({"start_ms":0,"end_ms":7200000,"samples":2,"metric_counts":{"a":1,"a":2},"label_hash_counts":{"18446744073709551615":2},"more":{}})";
  auto ok = read_block_meta(full);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->metric_counts.at("a"), 2u);
  EXPECT_EQ(ok->label_hash_counts.at(18446744073709551615ULL), 2u);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{}})",
       "missing field `label_hash_counts`"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"samples":0,"metric_counts":{},"label_hash_counts":{}})",
       "duplicate field `samples`"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{},"label_hash_counts":{"x":1}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{},"label_hash_counts":{"18446744073709551616":1}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"start_ms":0,"end_ms":1,"samples":-1,"metric_counts":{},"label_hash_counts":{}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"start_ms":0,"end_ms":1,"samples":-0,"metric_counts":{},"label_hash_counts":{}})",
       "invalid value: integer `-0`, expected u64"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{"m":-0},"label_hash_counts":{}})",
       "invalid value: integer `-0`, expected u64"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{},"label_hash_counts":{"+3":1}})",
       "invalid value: expected key to be a number in quotes"},
      {R"([0,1,0])", "invalid length 3, expected struct BlockMeta with 5 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct BlockMeta"},
      {R"({"start_ms":0,"end_ms":1,"samples":0,"metric_counts":{},"label_hash_counts":{}})"
       "\n{}",
       "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto m = read_block_meta(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(c.error)) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(" at line ")) << c.text;
  }
  // The array form takes five elements, with the two maps given as objects.
  auto arr = read_block_meta(R"([5,10,1,{"m":1},{"3":1}])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(arr->start_ms, 5);
  EXPECT_EQ(arr->label_hash_counts.at(3), 1u);
  // Hash keys are decimal text, leading zeros taken.
  auto padded = read_block_meta(R"([5,10,1,{},{"003":1}])");
  ASSERT_TRUE(padded.ok()) << padded.error().message();
  EXPECT_EQ(padded->label_hash_counts.at(3), 1u);
}

// An export line is the name, then optional {k="v",...} in stored order, then the timestamp and
// the value with six fixed decimals.
TEST(ExportLine, Forms) {
  struct Case {
    Sample s;
    const char* line;
  } cases[] = {
      {{"m", {}, 1000, 1.0}, "m 1000 1.000000"},
      {{"m", {{"a", "1"}, {"b", "2"}}, 1000, 1.0}, "m{a=\"1\",b=\"2\"} 1000 1.000000"},
      // Label values escaped as in the exposition: a quote, a backslash, a line feed.
      {{"m", {{"a", "x\"y,}\n\\"}}, -5, 0.1}, "m{a=\"x\\\"y,}\\n\\\\\"} -5 0.100000"},
      {{"m", {}, 0, 2.5e-7}, "m 0 0.000000"},
      {{"m", {}, 0, -2.5e-7}, "m 0 -0.000000"},
      {{"m", {}, 0, 1e21}, "m 0 1000000000000000000000.000000"},
      {{"m", {}, 0, std::nan("")}, "m 0 NaN"},
      {{"m", {}, 0, -std::nan("")}, "m 0 NaN"},
      {{"m", {}, 0, INFINITY}, "m 0 inf"},
      {{"m", {}, 0, -INFINITY}, "m 0 -inf"},
      // Exact halves go to the even digit.
      {{"m", {}, 0, 0.0078125}, "m 0 0.007812"},
      {{"m", {}, 0, 0.0234375}, "m 0 0.023438"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_export_line(c.s), c.line);

  // Agrees with the C library's correctly rounded fixed form across magnitudes.
  for (double v : {1.0 / 3, 2.0 / 3, 123456.7890125, 1e300, 5e-324, 0.5e-6, 1.4999995e-6}) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    EXPECT_EQ(format_export_line(Sample{"m", {}, 0, v}), std::string("m 0 ") + buf);
  }
}

}  // namespace
}  // namespace agent_core::tsdb
