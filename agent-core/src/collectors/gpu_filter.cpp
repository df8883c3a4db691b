#include "collectors/gpu_filter.hpp"

#include <cstdint>

namespace agent_core::collectors {

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `pos`; sets `len` to its byte length (1 for a bad byte,
// which never counts as white space).
uint32_t decode_at(std::string_view t, std::size_t pos, std::size_t& len) {
  auto b = static_cast<unsigned char>(t[pos]);
  std::size_t need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || pos + need > t.size()) {
    len = 1;
    return 0xFFFFFFFF;
  }
  uint32_t c = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    auto cont = static_cast<unsigned char>(t[pos + i]);
    if ((cont & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFFFFFF;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  len = need;
  return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::size_t len = 0;
    uint32_t c = decode_at(text, begin, len);
    if (begin + len != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

DeviceFilter build_filter(const std::optional<std::string>& text) {
  if (!text.has_value() || text->empty() || *text == "all") return std::nullopt;
  std::set<std::string, std::less<>> names;
  std::string_view rest = *text;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) names.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool filter_admits(const DeviceFilter& filter, std::string_view uuid, std::string_view index) {
  if (!filter.has_value()) return true;
  return filter->find(uuid) != filter->end() || filter->find(index) != filter->end();
}

}  // namespace agent_core::collectors
