/*
 * Builds code points, UTF-8 bytes, per-code-point pieces and trimmed views on the header's
 * sequence_length check. Decoding trusts that check, and trimming walks from the front with
 * decode_at and from the back with last_sequence_start.
 */
#include "text/utf8.hpp"

namespace agent_core::text {

Decoded decode_at(std::string_view text, size_t pos) {
  size_t ill_formed = 0;
  const size_t n = sequence_length(text, pos, ill_formed);
  if (n == 0) return {kReplacementCharacter, ill_formed};
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
  };
  // The mask 0x7F >> n keeps the lead byte's payload bits: for "é" (C3 A9), n is 2, so 0xC3 & 0x1F
  // = 3, and (3 << 6) | 0x29 = 0xE9.
  char32_t c = n == 1 ? b(pos) : b(pos) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(pos + k) & 0x3F);
  return {c, n};
}

void append_utf8(std::string& out, char32_t c) {
  // Out-of-range values and surrogates would give ill-formed bytes, so they become U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::vector<std::string> split_code_points(std::string_view text) {
  std::vector<std::string> out;
  // At most one piece per byte, so this reserve covers any input.
  out.reserve(text.size());
  for_each_sequence(text, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_at(text, 0);
    if (!is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    const size_t begin = last_sequence_start(text);
    const Decoded d = decode_at(text, begin);
    // A decode that does not reach the end means the last bytes are ill-formed, which never counts
    // as white space.
    if (begin + d.length != text.size() || !is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace agent_core::text
