/*
 * Tests how curses input becomes Key values: decode_curses_key turns one curses read, a character
 * or a key code, into a Key or into nothing, and decode_after_escape pulls further reads through a
 * caller-given function after a lone Esc to tell a bare Esc, Alt+key and whole escape sequences
 * apart. The second test drives decode_after_escape from a queue and checks both the key it
 * returns and every input it handed back or left unread, so the exact number of reads is pinned as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/curses_terminal.hpp"

// Set before curses.h so its functions are not also defined as macros and its wide-character
// declarations are included; the KEY_ constants used in the cases come from this header.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace {

using korven_core::console::CursesInput;
using korven_core::console::decode_after_escape;
using korven_core::console::decode_curses_key;
using korven_core::console::Key;
using korven_core::console::KeyCode;

TEST(CursesKeys, DecodesControlBytesCharactersAndKeyCodes) {
  // One curses read and the Key it must decode to; name is given only for codes past KEY_MAX,
  // which the decoder tells apart by their terminfo name, so kLFT5 and kRIT3 decode as Left and
  // Right and kxIN as Other.
  struct Case {
    bool is_code;
    uint32_t value;
    const char* name;
    Key want;
  };
  // For letters a control byte is the letter's code minus 0x60, so 0x11 decodes as 'q' (0x71);
  // shifted and control function keys fold back by 12 and 24, so KEY_F(15) is F3 and KEY_F(29) is
  // F5.
  const std::vector<Case> cases = {
      // Ctrl+letter is the letter: Ctrl+C types "c" and does not quit.
      {false, 0x03, nullptr, Key::character(U'c')},
      {false, 0x11, nullptr, Key::character(U'q')},
      {false, 0x1A, nullptr, Key::character(U'z')},
      {false, 0x1C, nullptr, Key::character(U'4')},
      {false, 0x00, nullptr, Key::character(U' ')},
      // ...except the bytes that are keys of their own.
      {false, 0x09, nullptr, Key::of(KeyCode::Tab)},
      {false, 0x0A, nullptr, Key::of(KeyCode::Enter)},
      {false, 0x0D, nullptr, Key::of(KeyCode::Enter)},
      {false, 0x7F, nullptr, Key::of(KeyCode::Backspace)},
      {false, 0x08, nullptr, Key::of(KeyCode::Backspace)},
      {false, 0x1B, nullptr, Key::of(KeyCode::Esc)},
      {false, U'7', nullptr, Key::character(U'7')},
      {false, 0xE9, nullptr, Key::character(U'\u00e9')},
      {false, 0x65E5, nullptr, Key::character(U'\u65e5')},
      {true, KEY_ENTER, nullptr, Key::of(KeyCode::Enter)},
      {true, KEY_BACKSPACE, nullptr, Key::of(KeyCode::Backspace)},
      {true, KEY_LEFT, nullptr, Key::of(KeyCode::Left)},
      {true, KEY_SRIGHT, nullptr, Key::of(KeyCode::Right)},
      {true, KEY_F(1), nullptr, Key::function(1)},
      {true, KEY_F(12), nullptr, Key::function(12)},
      // Shift+F3 and Ctrl+F5 are F3 and F5.
      {true, KEY_F(15), nullptr, Key::function(3)},
      {true, KEY_F(29), nullptr, Key::function(5)},
      {true, KEY_MAX + 5, "kLFT5", Key::of(KeyCode::Left)},
      {true, KEY_MAX + 6, "kRIT3", Key::of(KeyCode::Right)},
      {true, KEY_MAX + 7, "kxIN", Key::of(KeyCode::Other)},
      {true, KEY_DC, nullptr, Key::of(KeyCode::Other)},
      {true, KEY_BTAB, nullptr, Key::of(KeyCode::Other)},
  };
  // ASSERT_TRUE ends the test at the first case that decodes to nothing, before got is
  // dereferenced below.
  for (const auto& c : cases) {
    auto got = decode_curses_key(c.is_code, c.value, c.name);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->code, c.want.code) << c.is_code << " " << c.value;
    EXPECT_EQ(got->ch, c.want.ch) << c.value;
    EXPECT_EQ(got->f_number, c.want.f_number) << c.value;
  }
  // KEY_RESIZE decodes to no key at all, so a terminal resize is not turned into a keystroke by
  // this decoder.
  EXPECT_FALSE(decode_curses_key(true, KEY_RESIZE, nullptr));
}

CursesInput ch(uint32_t c) {
  return {false, c};
}
CursesInput code(uint32_t c) {
  return {true, c};
}

// Each byte becomes one character read; the cast through unsigned char keeps a byte such as 0xE9
// at 233 rather than a negative value where char is signed.
std::vector<CursesInput> chars(std::string_view s) {
  std::vector<CursesInput> out;
  for (char c : s) out.push_back(ch(static_cast<unsigned char>(c)));
  return out;
}

// Equal only with the same length and the same reads in the same order; the four-iterator
// std::equal checks the lengths itself.
bool same(const std::vector<CursesInput>& a, const std::vector<CursesInput>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.is_key_code == y.is_key_code && x.value == y.value;
  });
}

TEST(CursesKeys, WhatFollowsAnUnmatchedEsc) {
  struct Case {
    const char* what;
    std::vector<CursesInput> after;  // what curses gives after the Esc, then nothing
    Key want;
    std::vector<CursesInput> left;  // handed back or never read, in order
  };
  const Key unknown = Key::of(KeyCode::Other);
  const Key esc = Key::of(KeyCode::Esc);
  // In "broken by Enter" the '\r' cannot be part of a sequence, so the decoder gives Other and
  // hands the '\r' back through unread instead of dropping it with the digits before it.
  const std::vector<Case> cases = {
      {"lone Esc", {}, esc, {}},
      {"Alt+x", chars("x"), Key::character(U'x'), {}},
      {"Alt+x, then y", chars("xy"), Key::character(U'x'), chars("y")},
      {"Alt+é", {ch(0xE9)}, Key::character(U'\u00e9'), {}},
      {"Esc then Enter", chars("\r"), esc, chars("\r")},
      {"Esc then Esc", chars("\x1b["), esc, chars("\x1b[")},
      {"Esc then a key", {code(KEY_UP)}, esc, {code(KEY_UP)}},
      // Whole sequences: one key that does nothing, and the next byte is a key of its own.
      {"Home as tmux sends it", chars("[1~7"), unknown, chars("7")},
      {"modified Home", chars("[1;9H"), unknown, {}},
      {"no parameters", chars("[A"), unknown, {}},
      {"intermediate byte", chars("[2 q"), unknown, {}},
      {"SS3", chars("Ox1"), unknown, chars("1")},
      // Cut short or broken: what was read is dropped; a byte that cannot belong is kept.
      {"cut short", chars("[12;"), unknown, {}},
      {"broken by Enter", chars("[12\r"), unknown, chars("\r")},
      {"broken by a key", {ch('['), ch('1'), code(KEY_F(5))}, unknown, {code(KEY_F(5))}},
      // ESC [ and ESC O with nothing of a sequence after them are Alt+[ and Alt+O.
      {"Alt+[", chars("["), Key::character(U'['), {}},
      {"Alt+[, then Enter", chars("[\r"), Key::character(U'['), chars("\r")},
      {"Alt+O", chars("O"), Key::character(U'O'), {}},
      {"Alt+O, then Tab", chars("O\t"), Key::character(U'O'), chars("\t")},
  };
  for (const auto& c : cases) {
    std::deque<CursesInput> input(c.after.begin(), c.after.end());
    bool first_read_done = false;
    // Serves reads from the queue; an empty queue answers nullopt, the decoder's sign that no more
    // input came, and the EXPECT_FALSE fails a case whose decoder asks a second time with
    // in_sequence false.
    auto next = [&](bool in_sequence) -> std::optional<CursesInput> {
      // Only the first read, right after the Esc, does not wait.
      if (!in_sequence) {
        EXPECT_FALSE(first_read_done) << c.what;
        first_read_done = true;
      }
      if (input.empty()) return std::nullopt;
      CursesInput in = input.front();
      input.pop_front();
      return in;
    };
    const auto got = decode_after_escape(next);
    EXPECT_EQ(got.key.code, c.want.code) << c.what;
    EXPECT_EQ(got.key.ch, c.want.ch) << c.what;
    // The handed-back read goes first, then whatever the decoder never took, so for "Home as tmux
    // sends it" the sequence stops at '~' and left is just "7".
    std::vector<CursesInput> left;
    if (got.unread) left.push_back(*got.unread);
    for (const auto& in : input) left.push_back(in);
    EXPECT_TRUE(same(left, c.left)) << c.what;
  }
}

}  // namespace
