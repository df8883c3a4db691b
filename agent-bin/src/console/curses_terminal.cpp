#include "console/curses_terminal.hpp"

#include "console/char_width.hpp"
#include "console/terminfo_check.hpp"
#include "text/utf8.hpp"

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <string_view>
#include <utility>

// Function-like curses macros (clear, refresh, timeout, move, ...) would collide with ordinary
// names; the functions are used by their window forms instead.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace korven_core::console {

namespace {

// Short enough that Esc is not held back, long enough for an escape sequence to arrive whole.
constexpr int kEscapeDelayMs = 25;

agent_core::Error os_error(const char* what) {
  return agent_core::Error(std::string(what) + ": " + std::strerror(errno));
}

// The wide characters of a cell: its character and the combining marks after it, as many as a
// curses cell holds.
std::wstring cell_text(const std::string& symbol) {
  std::wstring out;
  for (size_t i = 0; i < symbol.size() && out.size() + 1 < CCHARW_MAX;) {
    const auto decoded = agent_core::text::decode_at(symbol, i);
    out.push_back(static_cast<wchar_t>(decoded.code_point));
    i += decoded.length;
  }
  return out;
}

bool codeset_is_utf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

short curses_color(Color c) {
  switch (c) {
    case Color::Black:
      return COLOR_BLACK;
    case Color::Green:
      return COLOR_GREEN;
    case Color::Yellow:
      return COLOR_YELLOW;
    case Color::Red:
      return COLOR_RED;
    case Color::Cyan:
      return COLOR_CYAN;
    case Color::White:
      return COLOR_WHITE;
    case Color::Default:
      break;
  }
  return -1;
}

class CursesTerminal final : public Terminal {
 public:
  explicit CursesTerminal(bool no_color) : no_color_(no_color) {}
  ~CursesTerminal() override {
    // The loop gives the terminal back itself; this only covers a terminal dropped half set up.
    (void)leave_screen();
    (void)disable_raw_mode();
  }

  agent_core::Result<void> enable_raw_mode() override {
    if (!::isatty(STDIN_FILENO)) return agent_core::Error("standard input is not a terminal");
    if (!::isatty(STDOUT_FILENO)) return agent_core::Error("standard output is not a terminal");
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return os_error("reading terminal modes");
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return os_error("setting terminal modes");
    raw_ = true;
    return agent_core::Ok();
  }

  agent_core::Result<void> enter_screen() override {
    // Wide-character input and the box-drawing characters need a UTF-8 character type; only
    // LC_CTYPE is touched so that no number anywhere is written with a local decimal comma.
    if (const char* prev = std::setlocale(LC_CTYPE, nullptr)) saved_ctype_ = prev;
    if (std::setlocale(LC_CTYPE, "") == nullptr || !codeset_is_utf8())
      std::setlocale(LC_CTYPE, "C.UTF-8");

    if (auto known = check_terminal_description(STDOUT_FILENO); !known.ok()) return known;
    // curses gives back the modes it finds at start, also from its own SIGINT/SIGTERM
    // handlers, so it must find the original ones; raw() below puts raw mode back at once.
    if (raw_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    // newterm, unlike initscr, reports an unusable terminal instead of ending the process.
    screen_ = ::newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) return agent_core::Error("the terminal could not be set up");
    ::set_term(screen_);
    ::raw();
    ::noecho();
    ::nonl();
    ::intrflush(stdscr, FALSE);
    ::keypad(stdscr, TRUE);
    ::set_escdelay(kEscapeDelayMs);
    ::curs_set(1);
    // curses switches to the alternate screen with its first update.
    if (::wrefresh(stdscr) == ERR) return agent_core::Error("writing to the terminal failed");
    return agent_core::Ok();
  }

  agent_core::Result<void> start_ui() override {
    if (!no_color_ && ::has_colors() && ::start_color() == OK) {
      colors_ = true;
      default_colors_ = ::use_default_colors() == OK;
    }
    ::wclear(stdscr);
    ::curs_set(1);
    if (::wrefresh(stdscr) == ERR) return agent_core::Error("writing to the terminal failed");
    return agent_core::Ok();
  }

  agent_core::Result<void> leave_screen() override {
    int ended = OK;
    if (screen_ != nullptr) {
      ::curs_set(1);
      ended = ::endwin();
      ::delscreen(screen_);
      screen_ = nullptr;
      std::fflush(stdout);
    }
    if (!saved_ctype_.empty()) {
      std::setlocale(LC_CTYPE, saved_ctype_.c_str());
      saved_ctype_.clear();
    }
    if (ended == ERR) return agent_core::Error("leaving the screen failed");
    return agent_core::Ok();
  }

  agent_core::Result<void> disable_raw_mode() override {
    if (!raw_) return agent_core::Ok();
    raw_ = false;
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_) != 0)
      return os_error("setting terminal modes");
    return agent_core::Ok();
  }

  TerminalSize size() override {
    if (screen_ == nullptr) return {};
    auto clamp = [](int v) { return static_cast<uint16_t>(std::clamp(v, 0, 0xFFFF)); };
    return {clamp(::getmaxx(stdscr)), clamp(::getmaxy(stdscr))};
  }

  agent_core::Result<void> draw(const Frame& frame) override {
    if (screen_ == nullptr) return agent_core::Error("the screen is not set up");
    const Buffer& buf = frame.buffer;
    const int rows = std::min<int>(buf.height(), ::getmaxy(stdscr));
    const int cols = std::min<int>(buf.width(), ::getmaxx(stdscr));
    for (int y = 0; y < rows; ++y) {
      bool covered = false;  // the previous cell's glyph took this column too
      for (int x = 0; x < cols; ++x) {
        const Cell& cell = buf.at(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        if (cell.symbol.empty() && covered) {
          covered = false;
          continue;
        }
        std::wstring text = cell.symbol.empty() ? std::wstring(L" ") : cell_text(cell.symbol);
        // The buffer lays out columns by our own table; where the terminal's idea of a
        // character's width differs, a replacement keeps the columns where the buffer put them.
        const int ours = column_width(static_cast<char32_t>(text[0]));
        const int theirs = ::wcwidth(text[0]);
        const bool pair_follows =
            x + 1 < cols &&
            buf.at(static_cast<uint16_t>(x + 1), static_cast<uint16_t>(y)).symbol.empty();
        if (theirs < 1 || (theirs == 2 && !(ours == 2 && pair_follows)))
          text = std::wstring(1, static_cast<wchar_t>(agent_core::text::kReplacementCharacter));
        covered = theirs == 2 && ours == 2 && pair_follows;
        cchar_t cc;
        if (::setcchar(&cc, text.c_str(), attributes(cell.style), pair_for(cell.style), nullptr) ==
            ERR) {
          const wchar_t base[2] = {text[0], 0};
          ::setcchar(&cc, base, attributes(cell.style), pair_for(cell.style), nullptr);
        }
        // Writing the bottom-right cell reports an error only because the cursor cannot
        // move past it; the cell is written.
        (void)::mvwadd_wch(stdscr, y, x, &cc);
      }
    }
    if (frame.cursor && rows > 0 && cols > 0) {
      ::curs_set(1);
      ::wmove(stdscr, std::min<int>(frame.cursor->y, rows - 1),
              std::min<int>(frame.cursor->x, cols - 1));
    } else {
      ::curs_set(0);
    }
    if (::wnoutrefresh(stdscr) == ERR || ::doupdate() == ERR)
      return agent_core::Error("writing to the terminal failed");
    return agent_core::Ok();
  }

  agent_core::Result<std::optional<TerminalEvent>> wait_event(
      std::chrono::milliseconds timeout) override {
    if (screen_ == nullptr) return agent_core::Error("the screen is not set up");
    ::wtimeout(stdscr, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1'000'000)));
    wint_t ch = 0;
    const int rc = ::wget_wch(stdscr, &ch);
    if (rc == ERR) {
      // A hung-up terminal reads as an endless stream of nothing; end instead of spinning.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return agent_core::Error("terminal input closed");
      return std::optional<TerminalEvent>();
    }
    const bool is_code = rc == KEY_CODE_YES;
    if (is_code && ch == KEY_RESIZE)
      return std::optional(TerminalEvent{TerminalEvent::Kind::Resize, {}});
    if (!is_code && ch == 0x1B) return std::optional(after_escape());
    const char* name = is_code && ch > KEY_MAX ? ::keyname(static_cast<int>(ch)) : nullptr;
    auto key = decode_curses_key(is_code, static_cast<uint32_t>(ch), name);
    if (!key) return std::optional(TerminalEvent{});
    return std::optional(TerminalEvent::press(*key));
  }

 private:
  // An Esc that curses did not match to a key of the description: Alt+key, a sequence the
  // description does not name, or Esc itself.
  TerminalEvent after_escape() {
    auto next = [](bool in_sequence) -> std::optional<CursesInput> {
      // The bytes curses read while looking for a key are already queued; the rest of a
      // sequence may still be on its way.
      ::wtimeout(stdscr, in_sequence ? kEscapeDelayMs : 0);
      wint_t ch = 0;
      const int rc = ::wget_wch(stdscr, &ch);
      if (rc == ERR) return std::nullopt;
      return CursesInput{rc == KEY_CODE_YES, static_cast<uint32_t>(ch)};
    };
    const EscapeOutcome outcome = decode_after_escape(next);
    if (outcome.unread) {
      if (outcome.unread->is_key_code)
        ::ungetch(static_cast<int>(outcome.unread->value));
      else
        ::unget_wch(static_cast<wchar_t>(outcome.unread->value));
    }
    return TerminalEvent::press(outcome.key);
  }

  attr_t attributes(const Style& s) const { return !no_color_ && s.bold ? A_BOLD : A_NORMAL; }

  short pair_for(const Style& s) {
    if (no_color_ || !colors_) return 0;
    short fg = curses_color(s.fg);
    short bg = curses_color(s.bg);
    if (fg == -1 && bg == -1) return 0;
    if (!default_colors_) {
      if (fg == -1) fg = COLOR_WHITE;
      if (bg == -1) bg = COLOR_BLACK;
    }
    const auto found = pairs_.find({fg, bg});
    if (found != pairs_.end()) return found->second;
    if (next_pair_ >= COLOR_PAIRS || ::init_pair(next_pair_, fg, bg) == ERR) return 0;
    pairs_.emplace(std::make_pair(fg, bg), next_pair_);
    return next_pair_++;
  }

  bool no_color_;
  SCREEN* screen_ = nullptr;
  termios saved_{};
  bool raw_ = false;
  std::string saved_ctype_;
  bool colors_ = false;
  bool default_colors_ = false;
  std::map<std::pair<short, short>, short> pairs_;
  short next_pair_ = 1;
};

}  // namespace

std::unique_ptr<Terminal> make_curses_terminal(bool no_color) {
  return std::make_unique<CursesTerminal>(no_color);
}

std::optional<Key> decode_curses_key(bool is_key_code, uint32_t value, const char* key_name) {
  if (!is_key_code) {
    switch (value) {
      case 0x09:
        return Key::of(KeyCode::Tab);
      case 0x0A:
      case 0x0D:
        return Key::of(KeyCode::Enter);
      case 0x08:
      case 0x7F:
        return Key::of(KeyCode::Backspace);
      case 0x1B:
        return Key::of(KeyCode::Esc);
      default:
        break;
    }
    // Control bytes stand for Ctrl plus a key; the key alone counts.
    if (value == 0x00) return Key::character(U' ');
    if (value <= 0x1A) return Key::character(U'a' + value - 1);
    if (value <= 0x1F) return Key::character(U'4' + value - 0x1C);
    return Key::character(static_cast<char32_t>(value));
  }
  switch (value) {
    case KEY_LEFT:
    case KEY_SLEFT:
      return Key::of(KeyCode::Left);
    case KEY_RIGHT:
    case KEY_SRIGHT:
      return Key::of(KeyCode::Right);
    case KEY_UP:
    case KEY_SR:
      return Key::of(KeyCode::Up);
    case KEY_DOWN:
    case KEY_SF:
      return Key::of(KeyCode::Down);
    case KEY_ENTER:
      return Key::of(KeyCode::Enter);
    case KEY_BACKSPACE:
      return Key::of(KeyCode::Backspace);
    case KEY_RESIZE:
    case KEY_MOUSE:
      return std::nullopt;
    default:
      break;
  }
  // Terminal descriptions number the shifted, control and alt function keys on from F13 in
  // blocks of twelve.
  if (value >= static_cast<uint32_t>(KEY_F(1)) && value <= static_cast<uint32_t>(KEY_F(60)))
    return Key::function(static_cast<uint8_t>((value - KEY_F(1)) % 12 + 1));
  if (key_name != nullptr) {
    const std::string_view name(key_name);
    if (name.starts_with("kLFT")) return Key::of(KeyCode::Left);
    if (name.starts_with("kRIT")) return Key::of(KeyCode::Right);
    if (name.starts_with("kUP")) return Key::of(KeyCode::Up);
    if (name.starts_with("kDN")) return Key::of(KeyCode::Down);
  }
  return Key::of(KeyCode::Other);
}

namespace {

bool is_printable(uint32_t c) {
  return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F);
}

// ESC [ with nothing, or nothing of a sequence, after it is Alt+[.
EscapeOutcome after_csi(const std::function<std::optional<CursesInput>(bool)>& next) {
  bool begun = false;
  const Key unknown = Key::of(KeyCode::Other);
  const Key alt_bracket = Key::character(U'[');
  for (;;) {
    const auto in = next(true);
    if (!in) return {begun ? unknown : alt_bracket, std::nullopt};
    const uint32_t c = in->value;
    if (!in->is_key_code && c >= 0x40 && c <= 0x7E) return {unknown, std::nullopt};
    if (in->is_key_code || c < 0x20 || c > 0x3F) return {begun ? unknown : alt_bracket, in};
    begun = true;  // a parameter or intermediate byte, taken in any order
  }
}

}  // namespace

EscapeOutcome decode_after_escape(
    const std::function<std::optional<CursesInput>(bool in_sequence)>& next) {
  const Key esc = Key::of(KeyCode::Esc);
  const auto first = next(false);
  if (!first) return {esc, std::nullopt};
  if (first->is_key_code) return {esc, first};
  if (first->value == U'[') return after_csi(next);
  if (first->value == U'O') {
    const auto second = next(true);
    if (!second) return {Key::character(U'O'), std::nullopt};
    if (!second->is_key_code && second->value >= 0x20 && second->value <= 0x7E)
      return {Key::of(KeyCode::Other), std::nullopt};
    return {Key::character(U'O'), second};
  }
  if (is_printable(first->value)) return {Key::character(first->value), std::nullopt};
  return {esc, first};
}

}  // namespace korven_core::console
