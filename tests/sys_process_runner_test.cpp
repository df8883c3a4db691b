#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/fixture_tree.hpp"
#include "sys/command_runner.hpp"

namespace agent_core::sys {
namespace {

using namespace std::chrono_literals;

// A script in a scratch directory, run by absolute path.
std::string script(const korven_test::FixtureTree& tree, const std::string& name,
                   const std::string& body) {
  tree.write(name, "#!/bin/sh\n" + body);
  ::chmod(tree.path(name).c_str(), 0755);
  return tree.path(name);
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
  korven_test::FixtureTree tree;
  auto runner = make_process_runner();
  auto path = script(tree, "two", "echo out \"$1\"; echo err >&2; exit 3\n");
  auto outcome = runner->run({path, "arg with space"}, 5s);
  EXPECT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 3);
  EXPECT_EQ(outcome.stdout_text, "out arg with space\n");
  EXPECT_EQ(outcome.stderr_text, "err\n");
}

TEST(ProcessRunner, StandardInputIsEmptyAndLargeOutputDoesNotDeadlock) {
  korven_test::FixtureTree tree;
  auto runner = make_process_runner();
  // 256 KiB on each stream, more than a pipe buffer holds, written before the child exits.
  auto path =
      script(tree, "big",
             "head -c 262144 /dev/zero | tr '\\0' a; head -c 262144 /dev/zero | tr '\\0' b >&2;"
             " cat; exit 0\n");
  auto outcome = runner->run({path}, 10s);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stdout_text.size(), 262144u);
  EXPECT_EQ(outcome.stderr_text.size(), 262144u);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroupAndReaps) {
  korven_test::FixtureTree tree;
  auto runner = make_process_runner();
  // The shell's child keeps the pipes open: killing only the shell would leave us waiting.
  auto path = script(tree, "hang", "echo started; sleep 30; echo never\n");
  auto before = std::chrono::steady_clock::now();
  auto outcome = runner->run({path}, 300ms);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(outcome.started);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, -1);
  EXPECT_LT(took, 10s);
}

// True when this process has no child left, reaped or not.
bool no_child_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(ProcessRunner, ChildrenThatDoNotEndAreKilledAtTheTimeOutAndReaped) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"closes its outputs and lingers", "exec >&- 2>&-; exec sleep 30\n"},
      {"ignores the polite signals", "trap '' TERM INT HUP; echo started; exec sleep 30\n"},
      // The shell ends at once; the pipes stay open in a process outside its group.
      {"leaves its pipes to another session", "setsid sleep 10 & echo started\n"},
  };
  korven_test::FixtureTree tree;
  auto runner = make_process_runner();
  for (const auto& c : cases) {
    auto path = script(tree, "stubborn", c.body);
    auto before = std::chrono::steady_clock::now();
    auto outcome = runner->run({path}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << c.name;
    EXPECT_TRUE(outcome.started) << c.name;
    EXPECT_TRUE(outcome.timed_out) << c.name;
    EXPECT_EQ(outcome.exit_status, -1) << c.name;
    EXPECT_TRUE(no_child_left()) << c.name;
  }
}

// The stop ends the children of runs that have not reached their time-out: none outlives the
// agent, and their runs end as killed.
TEST(ProcessRunner, EndingTheChildrenKillsRunsStillGoingAndTheirGroups) {
  korven_test::FixtureTree tree;
  auto runner = make_process_runner();
  const std::string started = tree.path("started");
  auto path = script(tree, "hang", "sleep 1000 & echo $! > " + started + "; wait\n");
  auto run = std::async(std::launch::async, [&] { return runner->run({path}, 600s); });
  // Once the script has started its own child, a grandchild in the same group.
  const auto until = std::chrono::steady_clock::now() + 60s;
  pid_t grandchild = 0;
  while (grandchild == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream file(started);
    if (!(file >> grandchild)) grandchild = 0;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(grandchild, 0) << "the script did not start";
  runner->end_children();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run was not ended";
  const CommandOutcome outcome = run.get();
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exit_status, -1);
  EXPECT_TRUE(no_child_left());
  // Reparented once its shell went, the group's other process went too.
  const auto gone_by = std::chrono::steady_clock::now() + 60s;
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the script's child outlived it";
}

TEST(ProcessRunner, MissingProgramIsNotStarted) {
  auto runner = make_process_runner();
  auto outcome = runner->run({"korven-no-such-program-here"}, 1s);
  EXPECT_FALSE(outcome.started);
  EXPECT_FALSE(runner->run({}, 1s).started);
}

TEST(ProcessRunner, DescriptorsWithoutCloseOnExecDoNotReachTheChild) {
  korven_test::FixtureTree tree;
  tree.write("f", "x");
  int opened = ::open(tree.path("f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(opened, 0);
  int leaked = ::fcntl(opened, F_DUPFD, 57);
  ::close(opened);
  ASSERT_GE(leaked, 57);
  auto runner = make_process_runner();
  const std::string check =
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
      " ]; then echo leaked; else echo clean; fi; [ -e /proc/$$/fd/0 ] && echo has0";
  auto outcome = runner->run({"/bin/sh", "-c", check}, 5s);
  ::close(leaked);
  ASSERT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stdout_text, "clean\nhas0\n");
}

}  // namespace
}  // namespace agent_core::sys
