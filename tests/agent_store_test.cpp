// The agent's store as its configuration opens it: the switch, the path, a failure logged.
#include "agent_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_logging.hpp"
#include "support/tsdb_fixture.hpp"

namespace agent_core {
namespace {

namespace fs = std::filesystem;
using korven_test::spit;
using korven_test::TempDir;
using ::testing::HasSubstr;

// Opens a store, then checks three cases that yield null: a second open of a path already held, a
// path beneath a regular file, and a turned-off switch.
TEST(AgentStore, SwitchPathAndFailure) {
  TempDir tmp;
  config::AgentConfig config = config::AgentConfig::defaults();
  config.local_tsdb_path = (tmp.path() / "store").string();
  config.local_tsdb_retention_hours = 5;
  config.local_tsdb_max_disk_mb = 7;
  auto store = open_agent_store(config);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->root(), tmp.path() / "store");
  EXPECT_EQ(store->retention_hours(), 5u);
  EXPECT_EQ(store->max_disk_mb(), 7u);

  // Stdout is captured from here on, so the two warnings below can be matched in the log text.
  testing::internal::CaptureStdout();
  korven_test::install_test_logger(LogLevel::Warn);
  EXPECT_EQ(open_agent_store(config), nullptr);  // the first one holds the store
  // A regular file named file makes every path beneath it impossible to create as a directory.
  spit(tmp.path() / "file", "x");
  // The held path is saved before config changes, because the first warning names it.
  const std::string in_use = config.local_tsdb_path;
  config.local_tsdb_path = (tmp.path() / "file" / "store").string();
  EXPECT_EQ(open_agent_store(config), nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      log, HasSubstr("Local TSDB disabled: failed to init at " + in_use + " (locking TSDB path " +
                     in_use + ": in use by another process); on-agent buffer is OFF."));
  // The warning keeps the OS cause after the context.
  EXPECT_THAT(log, HasSubstr("Local TSDB disabled: failed to init at " + config.local_tsdb_path +
                             " (creating TSDB path " + config.local_tsdb_path +
                             ": Not a directory (os error 20)); on-agent buffer is OFF."));
  config.local_tsdb_path = (tmp.path() / "other").string();
  config.enable_local_tsdb = false;
  // With the switch off, the open yields null without touching the disk, which the exists check
  // below confirms.
  EXPECT_EQ(open_agent_store(config), nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

}  // namespace
}  // namespace agent_core
