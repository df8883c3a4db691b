/*
 * Tests the logging module along its path from directive text to written line.
 * filter_from_directives splits comma-separated directives into a default level and per-target
 * levels, and reports each rejected piece back to the caller. install makes the resulting options
 * process-wide, after which enabled resolves a target to its level by longest matching prefix.
 * format_line renders timestamp, level, target, message and fields, with or without ANSI colour.
 * Field values that could pass for extra fields or new lines are quoted and escaped.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace agent_core::logging {
namespace {

TEST(LogFilter, DirectivesAndTheConfiguredDefault) {
  std::vector<std::string> rejected;
  // Pieces are trimmed (" agent_core::http" is accepted) and empty ones are skipped silently,
  // since ",," is not rejected. Unknown levels ("bogus", "x=loud") and an empty target ("=info")
  // are rejected as written, and target levels ignore case ("INFO").
  LoggerOptions o =
      filter_from_directives("trace, agent_core::http=debug,korven_core=INFO,,bogus,x=loud,=info",
                             LogLevel::Warn, rejected);
  EXPECT_EQ(o.default_level, LogLevel::Warn);  // the configured level replaces the bare "trace"
  const std::vector<std::pair<std::string, LogLevel>> targets = {
      {"agent_core::http", LogLevel::Debug}, {"korven_core", LogLevel::Info}};
  // Targets keep the order of their directives.
  EXPECT_EQ(o.targets, targets);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "x=loud", "=info"}));

  rejected.clear();
  // An empty directive string yields no targets and no rejections.
  EXPECT_TRUE(filter_from_directives("", LogLevel::Info, rejected).targets.empty());
  EXPECT_TRUE(rejected.empty());
}

// A directive's level, bare or after a target, is read leniently: any ASCII case, "warning".
TEST(LogFilter, LevelSpellings) {
  const std::pair<const char*, LogLevel> accepted[] = {
      {"error", LogLevel::Error}, {"WARNING", LogLevel::Warn},   {"Warn", LogLevel::Warn},
      {"warn", LogLevel::Warn},   {"INFO", LogLevel::Info},      {"DeBuG", LogLevel::Debug},
      {"trace", LogLevel::Trace}, {" Trace\t", LogLevel::Trace},
  };
  for (const auto& [text, level] : accepted) {
    SCOPED_TRACE(text);
    std::vector<std::string> rejected;
    LoggerOptions o =
        filter_from_directives(std::string(text) + ",t=" + text, LogLevel::Info, rejected);
    EXPECT_TRUE(rejected.empty());
    const std::vector<std::pair<std::string, LogLevel>> targets = {{"t", level}};
    EXPECT_EQ(o.targets, targets);
  }
  // Rejections include longer words, "warnings", a non-ASCII spelling (case folding is ASCII
  // only), digits and a plain word.
  for (const char* text : {"information", "LOUD", "warnings", "\xC3\x89RROR", "3", "t"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> rejected;
    LoggerOptions o =
        filter_from_directives(std::string(text) + ",t=" + text, LogLevel::Info, rejected);
    EXPECT_TRUE(o.targets.empty());
    // Both forms are rejected whole and in order, the targeted one with its "t=" prefix.
    EXPECT_EQ(rejected, (std::vector<std::string>{text, std::string("t=") + text}));
  }
}

TEST(LogFilter, LongestTargetPrefixWins) {
  std::vector<std::string> rejected;
  ASSERT_TRUE(install(filter_from_directives("agent_core=debug,agent_core::http=error,korven=trace",
                                             LogLevel::Warn, rejected)));
  // agent_core::tsdb falls under agent_core=debug, so Debug passes and Trace does not.
  EXPECT_TRUE(enabled("agent_core::tsdb", LogLevel::Debug));
  EXPECT_FALSE(enabled("agent_core::tsdb", LogLevel::Trace));
  // The longer prefix agent_core::http=error overrides agent_core=debug, so even Warn is off.
  EXPECT_FALSE(enabled("agent_core::http", LogLevel::Warn));
  EXPECT_TRUE(enabled("agent_core::http", LogLevel::Error));
  // Prefixes match on characters, not on "::" segments: "korven" covers "korven_core".
  EXPECT_TRUE(enabled("korven_core", LogLevel::Trace));
  // A target with no matching prefix falls back to the default Warn.
  EXPECT_TRUE(enabled("audit", LogLevel::Warn));
  EXPECT_FALSE(enabled("audit", LogLevel::Info));
  // Installed once per process: a second logger is refused and the first stays.
  EXPECT_FALSE(install(LoggerOptions{}));
  EXPECT_TRUE(enabled("korven_core", LogLevel::Trace));
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  // 2021-03-04T05:06:07.000089Z
  const int64_t micros = 1614834367LL * 1'000'000 + 89;
  // The level is right-aligned in five characters (" INFO", "ERROR") after one space, and fields
  // follow the message as key=value.
  EXPECT_EQ(
      format_line(micros, LogLevel::Info, "korven_core", "Starting", {{"port", "9100"}}, false),
      "2021-03-04T05:06:07.000089Z  INFO korven_core: Starting port=9100");
  EXPECT_EQ(format_line(micros, LogLevel::Error, "agent_core::tsdb", "failed", {}, false),
            "2021-03-04T05:06:07.000089Z ERROR agent_core::tsdb: failed");
  std::string coloured = format_line(micros, LogLevel::Warn, "t", "m", {}, true);
  // Only the presence of an escape sequence and the padded level are checked, not the exact colour
  // codes.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
}

// The one place values are written: a value that could pass for several, or end the line, is
// quoted and escaped; every other display value is written as it is.
TEST(LogLine, FieldValuesCannotForgeFieldsOrLines) {
  struct Case {
    std::string value;
    Field::Form form;
    const char* written;
  } cases[] = {
      {"gpu-0", Field::Form::Display, "gpu-0"},
      {"", Field::Form::Display, ""},
      {"gr\xC3\xBCn/9.5:x,y", Field::Form::Display, "gr\xC3\xBCn/9.5:x,y"},
      {"a b", Field::Form::Display, R"("a b")"},
      {R"(t9 action="orchestrator_auth_fail" token_present=false)", Field::Form::Display,
       R"("t9 action=\"orchestrator_auth_fail\" token_present=false")"},
      {"k=v", Field::Form::Display, R"("k=v")"},
      {R"(C:\dir)", Field::Form::Display, R"("C:\\dir")"},
      {"x\ny", Field::Form::Display, R"("x\ny")"},
      {"\r\t", Field::Form::Display, R"("\r\t")"},
      {std::string("a\0b", 3), Field::Form::Display, R"("a\0b")"},
      {"\x1b[2J\x7f", Field::Form::Display, R"("\u{1b}[2J\u{7f}")"},
      // C1 (NEL, CSI) and the line separators, which terminals and readers act on too.
      {"nel\xC2\x85x csi\xC2\x9B"
       "2J",
       Field::Form::Display, R"("nel\u{85}x csi\u{9b}2J")"},
      {"ls\xE2\x80\xA8x\xE2\x80\xA9", Field::Form::Display, R"("ls\u{2028}x\u{2029}")"},
      {"\xC2\xA0\xE2\x80\xAA", Field::Form::Display, "\xC2\xA0\xE2\x80\xAA"},
      {"orchestrator_auth_ok", Field::Form::Text, R"("orchestrator_auth_ok")"},
      {"", Field::Form::Text, R"("")"},
      {R"(say "hi")", Field::Form::Text, R"("say \"hi\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The trailing n=1 field, built with no form, prints unquoted and shows where the quoted value
    // must end.
    const Fields fields = {{"id", c.value, c.form}, {"n", "1"}};
    // An empty message leaves a single space between "audit:" and the first field.
    EXPECT_EQ(format_line(0, LogLevel::Info, "audit", "", fields, false),
              std::string("1970-01-01T00:00:00.000000Z  INFO audit: id=") + c.written + " n=1");
    // Colours change nothing in the value itself.
    const std::string coloured =
        format_line(0, LogLevel::Info, "audit", "m", {{"id", c.value, c.form}}, true);
    // In colour the key ends with a reset and "=" is dimmed and reset, while the value itself is
    // written uncoloured.
    const std::string tail = std::string("id\x1b[0m\x1b[2m=\x1b[0m") + c.written;
    // std::min keeps substr in range when the coloured line is shorter than the tail, so the check
    // fails instead of throwing.
    EXPECT_EQ(coloured.substr(coloured.size() - std::min(coloured.size(), tail.size())), tail);
  }
}

}  // namespace
}  // namespace agent_core::logging
