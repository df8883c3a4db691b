#pragma once
// UTF-8 by Unicode's rules, in one place: no overlong forms, no surrogates, nothing past
// U+10FFFF. Outside texts are not always well-formed; where one is not, each maximal ill-formed
// subpart (the longest start of a sequence that could still have become valid) stands for one
// U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length of the well-formed sequence that starts at `pos` (1 for ASCII), or 0 when it is
// ill-formed; then `ill_formed` is the length of its maximal ill-formed subpart (at least 1).
// Inline, as the JSON reader calls it for every byte beyond ASCII.
inline size_t sequence_length(std::string_view text, size_t pos, size_t& ill_formed) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(pos);
  ill_formed = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) {
      ill_formed = k;
      return 0;
    }
    const unsigned char b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      ill_formed = k;
      return 0;
    }
  }
  return need + 1;
}

// Calls `piece` with the sequence of each code point in order, and with U+FFFD for each maximal
// ill-formed subpart.
template <class Piece>
void for_each_sequence(std::string_view text, Piece&& piece) {
  size_t ill_formed = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i, ill_formed);
    if (n == 0) {
      piece(std::string_view("\xEF\xBF\xBD"));
      i += ill_formed;
    } else {
      piece(text.substr(i, n));
      i += n;
    }
  }
}

struct Decoded {
  char32_t code_point = 0;
  size_t length = 0;  // bytes taken: the sequence, or the ill-formed subpart U+FFFD stands for
};

// The code point that starts at `pos` (which must be inside `text`).
Decoded decode_at(std::string_view text, size_t pos);

// Appends `c` as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The text as one piece per code point, in order, each a well-formed sequence.
std::vector<std::string> split_code_points(std::string_view text);

// Where the last code point of `text` begins (0 when empty): back over at most three
// continuation bytes, the most a well-formed sequence has.
inline size_t last_sequence_start(std::string_view text) {
  if (text.empty()) return 0;
  size_t begin = text.size() - 1;
  while (begin > 0 && text.size() - begin < 4 &&
         (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
    --begin;
  return begin;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Without the white space at both ends; an ill-formed byte is not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace agent_core::text
