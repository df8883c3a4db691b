/*
 * Tests the export route's reply from query text to status, headers and body. reply_for parses the
 * query, asks export_refusal whether to refuse it given the parse result and whether a store
 * exists, and only then prepares a reply from the store. The test first checks refused queries,
 * which come back as plain text with one content-type header and no stream. It then checks 200
 * replies, whose body is streamed and read with read_all. Last, it checks a read failure after the
 * store's directory is deleted.
 */
#include "api/export_reply.hpp"

#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"
#include "tsdb/export_query.hpp"
#include "tsdb/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_core::api {
namespace {

using tsdb::LocalTsdb;
using tsdb::parse_export_query;

namespace fs = std::filesystem;
using korven_test::open_store;
using korven_test::sample;
using korven_test::spit;
using korven_test::TempDir;
using ::testing::HasSubstr;

// The export's reply as the route builds it: the query checked once, then refused, or prepared.
ExportReply reply_for(const std::shared_ptr<LocalTsdb>& store, std::string_view raw_query) {
  auto query = parse_export_query(raw_query);
  // The first case shows a parse error outranking a missing store: "from=abc" with no store gets
  // 400, not 404; the last case gets 404 for a null store, before the dereference below.
  if (auto refusal = export_refusal(query, store != nullptr)) return std::move(*refusal);
  return prepare_export_reply(*store, *query);
}

TEST(ExportReplyTest, StatusOrderHeadersAndBody) {
  TempDir tmp;
  std::shared_ptr<LocalTsdb> none;
  struct Case {
    const char* query;
    bool with_store;
    unsigned status;
    std::string body;
  } cases[] = {
      {"from=abc", false, 400, "Failed to deserialize query string: invalid digit found in string"},
      {"to=1&to=2", true, 400, "Failed to deserialize query string: duplicate field `to`"},
      {"from=", true, 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"from=1", false, 404, "local TSDB disabled"},
  };
  // One store is opened for all cases; cases with with_store false pass the null pointer none
  // instead.
  auto store = open_store(tmp.path());
  for (const auto& c : cases) {
    auto reply = reply_for(c.with_store ? store : none, c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(reply.stream, nullptr);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].second, "text/plain; charset=utf-8");
  }

  // An empty query on an empty store succeeds with an empty stream, and 200 replies carry a second
  // header, cache-control.
  auto empty = reply_for(store, "");
  EXPECT_EQ(empty.status, 200u);
  ASSERT_NE(empty.stream, nullptr);
  auto empty_body = empty.stream->read_all();
  ASSERT_TRUE(empty_body.ok());
  EXPECT_EQ(*empty_body, "");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(empty.headers, (H{{"content-type", "text/plain; charset=utf-8"},
                              {"cache-control", "no-store, max-age=0, must-revalidate"}}));

  ASSERT_TRUE(store
                  ->write_samples(
                      {sample("m", 1000, 1.0), sample("m", 2000, 2.0, {{"b", "2"}, {"a", "1"}})})
                  .ok());
  // In a query string '+' decodes to a space and %2B to a plus sign, so the name arrives as " m "
  // and the bound as "+1000". The expected body shows both still match, the lower bound includes
  // the sample at 1000, and the unknown metric x adds nothing.
  auto full = reply_for(store, "metrics=+m+,x&from=%2B1000");
  ASSERT_NE(full.stream, nullptr);
  auto full_body = full.stream->read_all();
  ASSERT_TRUE(full_body.ok());
  // Labels were written b then a but print sorted by name; values have six decimals and lines are
  // joined by newlines with none at the end.
  EXPECT_EQ(*full_body, "m 1000 1.000000\nm{a=\"1\",b=\"2\"} 2000 2.000000");

  // The flush comes before the directory is deleted, so that the next export reads from the
  // removed path and fails.
  ASSERT_TRUE(store->flush_current().ok());
  fs::remove_all(tmp.path());
  testing::internal::CaptureStdout();
  // The logger is installed after capture starts so that the failure line lands in the captured
  // stdout.
  korven_test::install_test_logger(LogLevel::Warn);
  auto failed = reply_for(store, "");
  // The error and its cause on the one log line.
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("tsdb export failed: reading " + tmp.path().string() +
                        ": No such file or directory (os error 2)\n"));
  // Unlike refusals, a failed read gets 500 with no headers and an empty body.
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.headers.empty());
  EXPECT_EQ(failed.body, "");
}

}  // namespace
}  // namespace agent_core::api
