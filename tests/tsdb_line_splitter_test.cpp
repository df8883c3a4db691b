/*
 * Checks that PieceLineSplitter, fed text in fixed-size pieces, yields every line up to
 * kMaxStoredLineBytes and drops any longer line, wherever a piece boundary falls. Each case joins
 * runs of one repeated byte with line feeds, feeds the text piece by piece, and drains next_line
 * after every feed. Any unterminated tail is then taken with take_rest.
 */
#include "tsdb/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_core::tsdb {
namespace {

// Lines as (first byte, length); an over-long line never comes out, whatever the pieces.
TEST(PieceLineSplitter, LinesOverTheCapAreDroppedAsTheyCome) {
  constexpr size_t kCap = kMaxStoredLineBytes;
  using L = std::pair<char, size_t>;
  // piece is the size of each slice fed; out lists the lines expected, as (first byte, length).
  struct Case {
    const char* what;
    std::vector<L> lines;
    bool final_line_feed;
    size_t piece;
    std::vector<L> out;
  } cases[] = {
      {"below the cap",
       {{'a', 1}, {'x', kCap - 1}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'x', kCap - 1}, {'b', 1}}},
      {"at the cap",
       {{'a', 1}, {'x', kCap}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'x', kCap}, {'b', 1}}},
      {"over the cap, ended inside a piece",
       {{'a', 1}, {'x', kCap + 1}, {'b', 1}},
       true,
       65536,
       {{'a', 1}, {'b', 1}}},
      {"at the cap, a piece ending with it",
       {{'x', kCap}, {'b', 1}},
       false,
       kCap,
       {{'x', kCap}, {'b', 1}}},
      {"over the cap, a piece ending with it",
       {{'x', kCap + 1}, {'b', 1}},
       true,
       kCap + 1,
       {{'b', 1}}},
      {"over the cap at the end, no line feed",
       {{'a', 1}, {'x', kCap + 1}},
       false,
       65536,
       {{'a', 1}}},
      {"at the cap at the end, no line feed",
       {{'a', 1}, {'x', kCap}},
       false,
       65536,
       {{'a', 1}, {'x', kCap}}},
      {"two over-long lines in small pieces",
       {{'x', kCap + 5}, {'y', 2 * kCap}, {'b', 1}},
       true,
       4096,
       {{'b', 1}}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(c.lines[i].second, c.lines[i].first);
    }
    if (c.final_line_feed) text.push_back('\n');
    PieceLineSplitter splitter;
    std::vector<L> out;
    // The last slice may be shorter than piece, since substr clamps at the end; with piece kCap +
    // 1, the over-long line fills the first slice exactly.
    for (size_t at = 0; at < text.size(); at += c.piece) {
      splitter.feed(std::string_view(text).substr(at, c.piece));
      while (auto line = splitter.next_line()) out.emplace_back(line->front(), line->size());
    }
    // Checked before take_rest, which empties the tail, so that a second take_rest yields nothing.
    EXPECT_EQ(splitter.in_line(), !c.final_line_feed) << c.what;
    if (auto rest = splitter.take_rest()) out.emplace_back(rest->front(), rest->size());
    EXPECT_FALSE(splitter.take_rest()) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace agent_core::tsdb
