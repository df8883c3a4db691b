#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/curses_terminal.hpp"

#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace {

using korven_core::console::decode_curses_key;
using korven_core::console::Key;
using korven_core::console::KeyCode;

TEST(CursesKeys, DecodesControlBytesCharactersAndKeyCodes) {
  struct Case {
    bool is_code;
    uint32_t value;
    const char* name;
    Key want;
  };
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
  for (const auto& c : cases) {
    auto got = decode_curses_key(c.is_code, c.value, c.name);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->code, c.want.code) << c.is_code << " " << c.value;
    EXPECT_EQ(got->ch, c.want.ch) << c.value;
    EXPECT_EQ(got->f_number, c.want.f_number) << c.value;
  }
  EXPECT_FALSE(decode_curses_key(true, KEY_RESIZE, nullptr));
}

}  // namespace
