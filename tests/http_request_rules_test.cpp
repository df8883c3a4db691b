// The rules a request's header must meet: its field count as it arrives, its framing and Host,
// and what it expects before sending its body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_rules.hpp"

using agent_core::http::Expectation;
using agent_core::http::HeaderFieldCounter;
using agent_core::http::Headers;

namespace {

// Feeding the same bytes split at every size from 1 up to the whole length puts each line ending,
// and the blank line, across a piece boundary for some size, so the count must not depend on where
// pieces split. The request line is never counted as a field.
TEST(HeaderFieldCounter, CountsFieldLinesAsTheyArriveUpToTheBlankLine) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n folded\r\nB: 2\r\n\r\nGET /next HTTP/1.1\r\nC: 3\r\n";
  // In pieces of every size, as clients send it: the same count as all at once.
  for (std::size_t size = 1; size <= head.size(); ++size) {
    HeaderFieldCounter c;
    // The last piece may be shorter than `size`, since substr stops at the end of the string.
    for (std::size_t at = 0; at < head.size(); at += size)
      c.feed(std::string_view(head).substr(at, size));
    EXPECT_TRUE(c.complete()) << size;
    // Host, A, its folded continuation and B; nothing of the pipelined request after it.
    EXPECT_EQ(c.fields(), 4u) << size;
  }

  // A counter fed a header that has not ended yet must report only the lines it has seen end.
  HeaderFieldCounter partial;
  partial.feed("GET / HTTP/1.1\nA: 1\nB: 2");  // bare line feeds end lines too
  EXPECT_FALSE(partial.complete());
  EXPECT_EQ(partial.fields(), 1u);  // B's line has not ended yet
  // "\n" ends B's line, raising the count to 2. A lone "\r" after it does not yet make the blank
  // line; only the following "\n" completes the header.
  partial.feed("\n\r");
  EXPECT_EQ(partial.fields(), 2u);
  EXPECT_FALSE(partial.complete());
  partial.feed("\n");
  EXPECT_TRUE(partial.complete());

  // An unfinished request line gives neither a field nor completion.
  HeaderFieldCounter none;
  none.feed("GET / HTT");
  EXPECT_EQ(none.fields(), 0u);
  EXPECT_FALSE(none.complete());
}

// Fields are added in order and one at a time, so repeated names such as two Host or two
// Transfer-Encoding fields stay separate, as the cases below need.
Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  Headers h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

// `chunked_by_parser` is the parser's own reading of the framing; a case passes only when the
// fields and that reading agree, the codings end in a single chunked, and exactly one Host is
// present.
TEST(RefuseFraming, OnlyChunkedLastOnceAndOneHostPass) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned version;
    bool chunked_by_parser;
    bool refused;
  };
  // Under HTTP/1.0 any Transfer-Encoding is refused, even chunked, and a missing Host passes. Two
  // Hosts are refused under both versions. An empty Host passes, but one with a space or a slash
  // is refused.
  const std::vector<Case> cases = {
      {"plain 1.1", {{"Host", "x"}}, 11, false, false},
      {"chunked", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, 11, true, false},
      {"chunked in capitals", {{"Host", "x"}, {"transfer-encoding", "CHUNKED"}}, 11, true, false},
      {"chunked last", {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, 11, true, false},
      {"codings over two fields",
       {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       11,
       true,
       false},
      {"gzip", {{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, 11, false, true},
      {"identity", {{"Host", "x"}, {"Transfer-Encoding", "identity"}}, 11, false, true},
      {"xchunked", {{"Host", "x"}, {"Transfer-Encoding", "xchunked"}}, 11, false, true},
      {"empty", {{"Host", "x"}, {"Transfer-Encoding", ""}}, 11, false, true},
      {"chunked not last",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}},
       11,
       false,
       true},
      {"chunked twice",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}},
       11,
       false,
       true},
      {"chunked with parameters twice",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked;a=b, chunked"}},
       11,
       true,
       true},
      {"with Content-Length",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
       11,
       true,
       true},
      // The parser's reading and this one must agree, or the body would be framed two ways.
      {"parser disagrees", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, 11, false, true},
      {"parser chunked without the field", {{"Host", "x"}}, 11, true, true},
      {"under HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 10, true, true},
      {"no Host", {}, 11, false, true},
      {"two Hosts", {{"Host", "x"}, {"host", "x"}}, 11, false, true},
      {"two Hosts under 1.0", {{"Host", "x"}, {"Host", "y"}}, 10, false, true},
      {"1.0 without Host", {}, 10, false, false},
      {"empty Host", {{"Host", ""}}, 11, false, false},
      {"Host with a port and an IP literal", {{"Host", "[::1]:9100"}}, 11, false, false},
      {"Host with a space", {{"Host", "a b"}}, 11, false, true},
      {"Host with a slash", {{"Host", "a/b"}}, 11, false, true},
  };
  // SCOPED_TRACE labels each failure with its case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused =
        agent_core::http::refuse_framing(headers_of(c.fields), c.version, c.chunked_by_parser);
    EXPECT_EQ(refused.has_value(), c.refused);
    // Every refusal is a 400 with an empty body.
    if (refused) {
      EXPECT_EQ(refused->status, 400u);
      EXPECT_TRUE(refused->body.empty());
    }
  }
}

// Only the single token 100-continue is met. Its case does not matter, and surrounding spaces or a
// trailing empty list element are allowed. Under HTTP/1.0 it is ignored (None), but any other
// value stays Unmet. A second Expect field, an extra element or parameters make it Unmet, and an
// empty value means None.
TEST(ExpectationOf, OnlyOneHundredContinueIsMetAndOnlyUnderHttp11) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned version;
    Expectation expected;
  };
  const std::vector<Case> cases = {
      {{}, 11, Expectation::None},
      {{{"Expect", "100-continue"}}, 11, Expectation::Continue},
      {{{"expect", "100-Continue"}}, 11, Expectation::Continue},
      {{{"Expect", " 100-continue ,"}}, 11, Expectation::Continue},
      {{{"Expect", "100-continue"}}, 10, Expectation::None},
      {{{"Expect", ""}}, 11, Expectation::None},
      {{{"Expect", "200-ok"}}, 11, Expectation::Unmet},
      {{{"Expect", "200-ok"}}, 10, Expectation::Unmet},
      {{{"Expect", "100-continue, x"}}, 11, Expectation::Unmet},
      {{{"Expect", "100-continue"}, {"Expect", "100-continue"}}, 11, Expectation::Unmet},
      {{{"Expect", "100-continue;a=b"}}, 11, Expectation::Unmet},
      {{{"Expect", "100-continuex"}}, 11, Expectation::Unmet},
  };
  for (const auto& c : cases) {
    // Failures are labelled by the first field's value, or "none" when there are no fields.
    const std::string what = c.fields.empty() ? "none" : c.fields.front().second;
    EXPECT_EQ(agent_core::http::expectation_of(headers_of(c.fields), c.version), c.expected)
        << what << " under " << c.version;
  }
}

}  // namespace
