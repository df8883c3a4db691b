/*
 * Builds errors as a chain of texts, outermost first, and renders that chain three ways. The three
 * forms are a multi-line report with a "Caused by:" section, a single ": "-joined log line, and
 * the process entry's "Error: " report. Wrapping an error in more context puts the new text at the
 * front of the chain. The lvalue form of context copies the error and then reuses the rvalue form.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstring>

namespace agent_core {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
}

Error Error::context(std::string text) const& {
  // The lvalue form leaves the original error untouched and delegates to the rvalue overload, so
  // the insertion logic lives in one place.
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

Error Error::context(std::string text) && {
  // Inserting at the front keeps the chain outermost first, which message(), render() and
  // log_text() all rely on.
  chain_.insert(chain_.begin(), std::move(text));
  return std::move(*this);
}

namespace {
// Appends text, continuing every further line of it with the given indentation.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    if (!first) out.append(indent);
    out.append(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
    first = false;
  }
}
}  // namespace

std::string Error::render() const {
  std::string out;
  append_indented(out, chain_.front(), "");
  // A chain of one entry renders as the bare message, with no "Caused by:" section.
  if (chain_.size() == 1) return out;
  out.append("\n\nCaused by:");
  if (chain_.size() == 2) {
    out.append("\n    ");
    append_indented(out, chain_[1], "    ");
    return out;
  }
  // With three or more entries, {"a","b","c"} renders as "a\n\nCaused by:\n    0: b\n    1: c".
  // The seven-space continuation indent lines up with the width of "%5zu: ".
  for (size_t i = 1; i < chain_.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%5zu: ", i - 1);
    out.push_back('\n');
    out.append(number);
    append_indented(out, chain_[i], "       ");
  }
  return out;
}

std::string Error::log_text() const {
  std::string out;
  for (const std::string& text : chain_) {
    if (!out.empty()) out.append(": ");
    out.append(text);
  }
  return out;
}

std::string Error::report() const {
  return "Error: " + render() + "\n";
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace agent_core
