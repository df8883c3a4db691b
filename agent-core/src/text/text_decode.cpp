#include "text/text_decode.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>

#include "text/utf8.hpp"

namespace agent_core::text {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Converts with iconv, replacing each undecodable unit with U+FFFD. Returns false when the
// character set is unknown.
bool convert(std::string_view bytes, const char* from, size_t unit, MappedString& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated at the end): replace one unit and go on.
      out.append("\xEF\xBF\xBD");
      size_t skip = in_left < unit ? in_left : unit;
      in += skip;
      in_left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

// The bytes after `skip` as UTF-8 in one pass: well-formed, they stay in their own buffer;
// otherwise they are copied in runs, each maximal ill-formed subpart replaced by U+FFFD.
MappedString as_utf8(MappedString bytes, size_t skip) {
  const std::string_view text = std::string_view(bytes).substr(skip);
  MappedString out;
  size_t copied = 0;  // where the run not yet copied starts; 0 while all was well-formed
  size_t ill_formed = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = sequence_length(text, i, ill_formed); n != 0) {
      i += n;
      continue;
    }
    if (copied == 0) out.reserve(text.size() + 2);
    out.append(text.substr(copied, i - copied)).append("\xEF\xBF\xBD");
    i += ill_formed;
    copied = i;
  }
  if (copied == 0) {
    bytes.erase(0, skip);
    return bytes;
  }
  out.append(text.substr(copied));
  return out;
}
}  // namespace

std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

MappedString decode_to_utf8(MappedString bytes, std::string_view charset) {
  const std::string_view view(bytes);
  auto starts = [&](std::string_view bom) { return view.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return as_utf8(std::move(bytes), 3);
  MappedString out;
  if (starts("\xFF\xFE") && convert(view.substr(2), "UTF-16LE", 2, out)) return out;
  if (starts("\xFE\xFF") && convert(view.substr(2), "UTF-16BE", 2, out)) return out;
  std::string name = lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return as_utf8(std::move(bytes), 0);
  // Web convention: a bare "utf-16" label means little-endian.
  if (name == "utf-16") name = "utf-16le";
  size_t unit = name.rfind("utf-16", 0) == 0 ? 2 : name.rfind("utf-32", 0) == 0 ? 4 : 1;
  if (convert(view, name.c_str(), unit, out)) return out;
  return as_utf8(std::move(bytes), 0);
}

}  // namespace agent_core::text
