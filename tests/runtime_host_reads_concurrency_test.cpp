// The host reads' deadline and the one worker a file that never answers holds (a FIFO stands for
// a stuck sensor bus), between the workers and the callers that wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/host_reads.hpp"
#include "support/fixture_tree.hpp"
#include "support/io_runner.hpp"
#include "support/stuck_file.hpp"

namespace agent_core::sys {
namespace {

using runtime::HostReads;

TEST(HostReads, AFileThatDoesNotAnswerFailsByNameAndKeepsOneWorkerAlone) {
  korven_test::FixtureTree tree;
  tree.write("ok", "42\n");
  const std::string ok = tree.path("ok");
  const std::string stuck_path = tree.path("stuck");
  korven_test::IoRunner io(1);
  HostReads reads;
  korven_test::StuckFile stuck(stuck_path);

  // Jobs own what they touch: one may read on after its test has ended.
  auto both = [ok, stuck_path](FileReader& files) {
    return std::pair{files.read_file(ok), files.read_file(stuck_path)};
  };
  auto first = io.run(reads.run(both));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().render(), korven_test::no_answer_error(stuck_path));
  EXPECT_EQ(reads.unfinished(), 1u);

  // While it stays stuck, every reader is refused it at once, waiting and sync alike, and no
  // worker is added; other files are read as ever.
  for (int round = 0; round < 3; ++round) {
    auto again = io.run(reads.run(both));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().render(), korven_test::held_error(stuck_path));
    auto now = reads.run_now(both);
    ASSERT_FALSE(now.ok());
    EXPECT_EQ(now.error().render(), korven_test::held_error(stuck_path));
    EXPECT_EQ(reads.unfinished(), 1u);
  }
  auto only_ok = io.run(reads.run([ok](FileReader& files) { return files.read_file(ok); }));
  ASSERT_TRUE(only_ok.ok());
  EXPECT_EQ(*only_ok, std::optional<std::string>("42\n"));

  // Once it has returned, the file is read again (here it is gone).
  stuck.release();
  ASSERT_TRUE(korven_test::all_returned(reads));
  auto after = io.run(reads.run(both));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->first, std::optional<std::string>("42\n"));
  EXPECT_EQ(after->second, std::nullopt);
}

TEST(HostReads, TheWaitOnTheCallingThreadHasTheSameDeadline) {
  korven_test::FixtureTree tree;
  const std::string stuck_path = tree.path("stuck");
  HostReads reads;
  korven_test::StuckFile stuck(stuck_path);
  auto read = [stuck_path](FileReader& files) { return files.read_text_file(stuck_path); };
  auto first = reads.run_now(read);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().render(), korven_test::no_answer_error(stuck_path));
  EXPECT_EQ(reads.unfinished(), 1u);
}

TEST(HostReads, TheDeadlineIsEachFilesNotTheWholeJobs) {
  korven_test::FixtureTree tree;
  tree.write("a", "1\n");
  const std::string a = tree.path("a");
  korven_test::IoRunner io(1);
  HostReads reads;
  // Longer than one deadline in all, never as long between two files.
  auto slow = [a](FileReader& files) {
    std::size_t read = 0;
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(HostReads::kDeadline / 3);
      read += files.read_file(a) ? 1 : 0;
    }
    return read;
  };
  auto result = io.run(reads.run(slow));
  ASSERT_TRUE(result.ok()) << result.error().render();
  EXPECT_EQ(*result, 4u);
}

}  // namespace
}  // namespace agent_core::sys
