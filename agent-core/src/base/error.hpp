#pragma once
// Error values with a chain of context texts, outermost first, and their rendered reports.
#include <string>
#include <string_view>
#include <vector>

namespace agent_core {

class Error {
 public:
  explicit Error(std::string message);

  // Wraps this error in one more context text, which becomes the outermost message.
  Error context(std::string text) const&;
  Error context(std::string text) &&;

  // The outermost text.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; the causes are every entry after the first.
  const std::vector<std::string>& chain() const { return chain_; }
  bool has_causes() const { return chain_.size() > 1; }

  // The message followed, when there are causes, by an empty line, "Caused by:" and one line
  // per cause (indented by four, or numbered in five columns when there are several). No final
  // line break. This is the form of recorded collector errors, and of the collection task's
  // warnings, which repeat them.
  std::string render() const;
  // Every text of the chain, outermost first, joined by ": " ("reading x: No such file or
  // directory (os error 2)"): one line as its texts are, so that a log line stays one line. The
  // form of every other log line that tells an error.
  std::string log_text() const;
  // The process entry's report: "Error: " + render() + "\n".
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// The operating system's text for an errno value, as reports show it: "No such file or directory
// (os error 2)".
std::string os_error_text(int err);

}  // namespace agent_core
