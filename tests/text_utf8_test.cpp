/*
 * Tests the UTF-8 helpers against tables of inputs. It covers splitting text into code points with
 * one replacement per maximal ill-formed subpart, decoding one code point at an offset, encoding
 * every length, and trimming Unicode white space. Each failure prints the offending input.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace text = agent_core::text;

namespace {

// Expected piece for every ill-formed part, and the bytes appended for a value that is no
// character.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Text, SplitsIntoCodePointsAndReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // C0 and ED A0 can begin no valid sequence, so each byte stands alone, while E2 82 is a valid
  // start that x cuts short, so both bytes become one replacement.
  const std::vector<Case> cases = {
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}},
      {"", {}},
      // Overlong forms, surrogates and values past U+10FFFF are ill-formed byte by byte...
      {"\xC0\x80", {R, R}},
      {"\xED\xA0\x80", {R, R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\x80x", {R, "x"}},
      // ...while a sequence cut short is one replacement.
      {"\xE2\x82x", {R, "x"}},
      {"\xF0\x9F\x98", {R}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_code_points(c.text), c.pieces) << c.text;

  const auto emoji = text::decode_at("a\xF0\x9F\x98\x80", 1);
  EXPECT_EQ(emoji.code_point, U'\U0001F600');
  EXPECT_EQ(emoji.length, 4u);
  // Decoding at offset 0 reports the cut sequence as one replacement spanning its two bytes, so a
  // caller advancing by length resumes at x.
  const auto cut = text::decode_at("\xE2\x82x", 0);
  EXPECT_EQ(cut.code_point, text::kReplacementCharacter);
  EXPECT_EQ(cut.length, 2u);
}

TEST(Utf8Text, EncodesEachLengthAndReplacesWhatIsNoCharacter) {
  struct Case {
    char32_t c;
    size_t bytes;
  };
  // The lowest and highest code point of each encoded length must round-trip through decode_at
  // with the same byte count.
  for (const Case c : {Case{0, 1},
                       {0x7F, 1},
                       {0x80, 2},
                       {0x7FF, 2},
                       {0x800, 3},
                       {0xFFFF, 3},
                       {0x10000, 4},
                       {0x10FFFF, 4}}) {
    std::string out;
    text::append_utf8(out, c.c);
    EXPECT_EQ(out.size(), c.bytes) << std::hex << static_cast<uint32_t>(c.c);
    const auto back = text::decode_at(out, 0);
    EXPECT_EQ(back.code_point, c.c);
    EXPECT_EQ(back.length, c.bytes);
  }
  // Surrogate bounds and one past U+10FFFF append a single replacement after the text already in
  // the string, which stays intact.
  for (const char32_t c : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out = "x";
    text::append_utf8(out, c);
    EXPECT_EQ(out, "x" + R) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceButNoIllFormedByte) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"\t a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xC2\x85x\xE2\x80\xA8", "x"},
      {"\xE3\x80\x80 ", ""},
      // An overlong blank and lone continuation bytes are not white space.
      {"x \xC0\xA0", "x \xC0\xA0"},
      {"\xA0x\x80", "\xA0x\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
