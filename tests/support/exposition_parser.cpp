/*
 * Parses exposition text line by line with a small cursor over each line, and stops at the first
 * line that breaks the expected form. Each family must be a HELP line, then its TYPE line, then
 * its samples. Families must come in strictly rising name order, and samples in strictly rising
 * order of their label values. parse_series reads a sample's name and labels, and the value is
 * then parsed from what is left. An error is returned with its 1-based line number, together with
 * the families read up to that point.
 */
#include "support/exposition_parser.hpp"

#include "text/format.hpp"

namespace korven_test {

namespace {

struct Reader {
  std::string_view line;
  size_t pos = 0;
  bool done() const { return pos >= line.size(); }
  bool eat(std::string_view s) {
    if (line.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
  std::string_view name() {
    size_t start = pos;
    while (pos < line.size()) {
      char c = line[pos];
      // Digits are allowed only after the first character, so a name that starts with a digit
      // yields an empty view, which callers treat as an error.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                (pos > start && c >= '0' && c <= '9');
      if (!ok) break;
      ++pos;
    }
    return line.substr(start, pos - start);
  }
};

// Undoes the escapes; `quoted` also allows \" and stops at an unescaped quote.
std::optional<std::string> unescape(Reader& r, bool quoted) {
  std::string out;
  while (!r.done()) {
    char c = r.line[r.pos];
    // The closing quote is left unread; the caller eats it and fails if it is not there.
    if (quoted && c == '"') return out;
    if (c == '\\') {
      // A backslash as the last character of the line is an error.
      if (r.pos + 1 >= r.line.size()) return std::nullopt;
      char e = r.line[r.pos + 1];
      if (e == '\\') {
        out += '\\';
      } else if (e == 'n') {
        out += '\n';
      } else if (quoted && e == '"') {
        out += '"';
      } else {
        return std::nullopt;
      }
      r.pos += 2;
      continue;
    }
    out += c;
    ++r.pos;
  }
  // Unquoted text, as in HELP, runs to the end of the line and succeeds there.
  if (quoted) return std::nullopt;  // no closing quote
  return out;
}

}  // namespace

std::optional<ParsedSeries> parse_series(std::string_view line, std::string* why) {
  auto fail = [&](const char* what) -> std::optional<ParsedSeries> {
    if (why) *why = what;
    return std::nullopt;
  };
  Reader r{line};
  ParsedSeries series;
  series.name = r.name();
  if (series.name.empty()) return fail("bad name");
  if (r.eat("{")) {
    while (true) {
      std::string label(r.name());
      // A label name takes no colon, and "__name__" is the metric's own.
      if (label.empty() || label.find(':') != std::string::npos || label == "__name__" ||
          !r.eat("=\""))
        return fail("bad label");
      auto value = unescape(r, true);
      if (!value || !r.eat("\"")) return fail("bad label value");
      // Using >= rejects repeated names as well as names out of order: "b" then "a" fails, and so
      // does "a" then "a".
      if (!series.labels.empty() && series.labels.back().first >= label) {
        return fail("labels out of name order");
      }
      series.labels.emplace_back(label, *value);
      if (r.eat("}")) break;
      if (!r.eat(",")) return fail("expected , or }");
    }
  }
  // rest is a view into line, so it is valid only while the caller's text lives.
  series.rest = line.substr(r.pos);
  return series;
}

ParseOutcome parse_exposition(std::string_view text) {
  ParseOutcome out;
  size_t line_no = 0;
  auto fail = [&](std::string why) {
    out.error = "line " + std::to_string(line_no) + ": " + why;
    return out;
  };
  if (!text.empty() && text.back() != '\n') {
    line_no = 0;
    return fail("text does not end with a line feed");
  }
  size_t start = 0;
  while (start < text.size()) {
    ++line_no;
    size_t end = text.find('\n', start);
    // Because the text ends with a line feed, find always succeeds here, so each line excludes its
    // feed and start moves past it.
    Reader r{text.substr(start, end - start)};
    start = end + 1;
    if (r.eat("# HELP ")) {
      std::string name(r.name());
      if (name.empty() || !r.eat(" ")) return fail("bad HELP line");
      if (!out.families.empty() && out.families.back().name >= name) {
        return fail("family " + name + " out of name order or repeated");
      }
      auto help = unescape(r, false);
      if (!help) return fail("bad escape in help");
      // The type stays empty until the TYPE line is seen; an empty type is what later marks a
      // family still waiting for TYPE.
      out.families.push_back({name, *help, "", {}});
      continue;
    }
    if (r.eat("# TYPE ")) {
      if (out.families.empty() || !out.families.back().type.empty())
        return fail("TYPE without HELP");
      // The TYPE name must repeat the HELP name and be followed by one blank; anything after that
      // blank is the type.
      if (!r.eat(out.families.back().name) || !r.eat(" ")) return fail("TYPE name differs");
      std::string type(r.line.substr(r.pos));
      if (type != "gauge" && type != "counter") return fail("unknown type " + type);
      out.families.back().type = type;
      continue;
    }
    if (out.families.empty() || out.families.back().type.empty()) {
      return fail("sample outside a family");
    }
    ParsedFamily& family = out.families.back();
    std::string why;
    auto series = parse_series(r.line, &why);
    if (!series) return fail(why);
    if (series->name != family.name) return fail("sample name differs from its family");
    ParsedSample sample;
    sample.labels = std::move(series->labels);
    Reader rest{series->rest};
    if (!rest.eat(" ")) return fail("expected a blank before the value");
    // The value is everything after the single blank; the whole remainder must parse.
    auto value = agent_core::text::parse_f64(rest.line.substr(rest.pos));
    if (!value) return fail("bad value");
    sample.value = *value;
    if (!family.samples.empty()) {
      // Samples are ordered by their label values in label-name order.
      std::vector<std::string> prev, cur;
      for (auto& [k, v] : family.samples.back().labels) prev.push_back(v);
      for (auto& [k, v] : sample.labels) cur.push_back(v);
      // Vectors compare element by element: values ["a","x"] then ["b"] pass because "a" < "b",
      // while equal vectors fail as a repeat. Only values are compared, not label names.
      if (!(prev < cur)) return fail("samples out of order or repeated");
    }
    family.samples.push_back(std::move(sample));
  }
  for (const auto& f : out.families) {
    // A family with HELP and TYPE but no sample fails here, reported with the last line's number.
    if (f.samples.empty()) return fail("family " + f.name + " without samples");
  }
  return out;
}

}  // namespace korven_test
