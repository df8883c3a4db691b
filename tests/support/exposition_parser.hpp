#pragma once
// A strict reader of the exposition text the registry writes, for checking it independently of
// the writer: HELP, TYPE and sample lines, escapes, name-ordered labels and families.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korven_test {

struct ParsedSample {
  std::vector<std::pair<std::string, std::string>> labels;  // unescaped, as written
  double value = 0;
};

struct ParsedFamily {
  std::string name;
  std::string help;  // unescaped
  std::string type;
  std::vector<ParsedSample> samples;
};

struct ParseOutcome {
  std::vector<ParsedFamily> families;
  std::optional<std::string> error;  // first problem, with its line number
};

ParseOutcome parse_exposition(std::string_view text);

// The series a sample line starts with: its name, then its labels in braces if it has any, in
// name order, values unescaped. `rest` is what follows, from the blank before the value on.
struct ParsedSeries {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string_view rest;
};
// Nothing when the line does not start with a well-formed series; `why` then says what is wrong.
std::optional<ParsedSeries> parse_series(std::string_view line, std::string* why = nullptr);

}  // namespace korven_test
