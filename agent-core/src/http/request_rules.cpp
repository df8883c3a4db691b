/*
 * Implements the header checks. A byte-by-byte counter tracks field lines and stops at the blank
 * line. The framing, Host and Expect checks read field values through case-insensitive lookups and
 * comma-list splitting. The checks keep no state: each call inspects only the Headers it is given
 * and returns a 400 or an Expectation.
 */
#include "http/request_rules.hpp"

#include <string>
#include <vector>

namespace agent_core::http {

// A line counts once its '\n' arrives with some character other than '\r' before it. A '\n' ending
// an empty line marks the header complete, and every later byte is ignored, even within the same
// piece. For example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives lines_ 2, so fields() gives 1.
void HeaderFieldCounter::feed(std::string_view piece) {
  for (char c : piece) {
    if (complete_) return;
    if (c == '\n') {
      if (line_has_text_)
        ++lines_;
      else
        complete_ = true;
      line_has_text_ = false;
    } else if (c != '\r') {
      line_has_text_ = true;
    }
  }
}

namespace {

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// The members of every field of that name, in order, as one comma-separated list; empty members
// are dropped, as list syntax allows them.
std::vector<std::string_view> list_members(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers.items()) {
    if (!iequals(n, name)) continue;
    std::string_view rest(v);
    for (;;) {
      // When no comma is left, find gives npos and substr takes the rest, so the last member is
      // pushed before the break. For example, "gzip, ,chunked" yields "gzip" and "chunked".
      auto comma = rest.find(',');
      std::string_view member = trimmed(rest.substr(0, comma));
      if (!member.empty()) out.push_back(member);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::size_t count_fields(const Headers& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& item : headers.items()) n += iequals(item.first, name) ? 1 : 0;
  return n;
}

// A host with an optional port: the characters of a registered name, an IP literal or a port.
bool valid_host(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The last member must be exactly "chunked", so any parameter on it refuses the request. Earlier
// members are compared with everything after ';' cut off, so "chunked;x=1, chunked" is refused as
// chunked twice.
bool chunked_last_and_only_once(const std::vector<std::string_view>& codings) {
  if (codings.empty() || !iequals(codings.back(), "chunked")) return false;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(trimmed(codings[i].substr(0, codings[i].find(';'))), "chunked")) return false;
  }
  return true;
}

}  // namespace

std::optional<Response> refuse_framing(const Headers& headers, unsigned version,
                                       bool chunked_by_parser) {
  const bool coded = headers.contains("transfer-encoding");
  if (coded) {
    // HTTP/1.0 has no transfer codings: such a message's framing cannot be trusted.
    if (version < 11 || headers.contains("content-length") || !chunked_by_parser ||
        !chunked_last_and_only_once(list_members(headers, "transfer-encoding")))
      return Response::empty(400);
  } else if (chunked_by_parser) {
    return Response::empty(400);
  }
  const std::size_t hosts = count_fields(headers, "host");
  // Two Host fields are refused at any version. A missing one is refused only from version 11
  // (HTTP/1.1) up.
  if (hosts > 1 || (hosts == 0 && version >= 11)) return Response::empty(400);
  if (const std::string* host = headers.find("host"); host && !valid_host(*host))
    return Response::empty(400);
  return std::nullopt;
}

Expectation expectation_of(const Headers& headers, unsigned version) {
  std::vector<std::string_view> members = list_members(headers, "expect");
  if (members.empty()) return Expectation::None;
  // Only a lone member counts: "100-continue, 100-continue" has two members and is Unmet. Under
  // version 10 a lone 100-continue yields None rather than a refusal.
  if (members.size() == 1 && iequals(members.front(), "100-continue"))
    return version >= 11 ? Expectation::Continue : Expectation::None;
  return Expectation::Unmet;
}

Response reject_expectation() {
  return Response::empty(417);
}

}  // namespace agent_core::http
