/*
 * Runs run_console_loop against a FakeTerminal that records each call by name, can fail one named
 * step, and replays a script of waits. Each wait advances a ManualClock before returning an event,
 * a timeout or an error. The FakeAgentSource counts status fetches, and each recorded frame stores
 * that count, so the tests can see when refreshes happened relative to draws. The fixture gives
 * each test a temporary directory for the config file. The tests check setup order, the
 * timed-refresh threshold, key filtering, saving a connect, and that the terminal is given back
 * after errors and exceptions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "console/console_loop.hpp"
#include "support/fake_agent_source.hpp"

namespace {

using namespace korven_core::console;
namespace fs = std::filesystem;

using FakeAgent = korven_test::FakeAgentSource;

// One scripted wait: the time it takes, then an event, nothing, or a failure.
struct Step {
  // The 200 ms default matches the timeout the loop is expected to pass to wait_event.
  uint64_t takes_ns = 200'000'000;
  std::optional<TerminalEvent> event;
  std::optional<std::string> error;
};

Step key(Key k, uint64_t takes_ns = 200'000'000) {
  return Step{takes_ns, TerminalEvent::press(k), {}};
}
Step idle(uint64_t takes_ns) {
  return Step{takes_ns, {}, {}};
}

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(agent_core::ManualClock& clock, const FakeAgent& agent)
      : clock_(clock), agent_(agent) {}

  std::deque<Step> script;
  std::vector<std::string> calls;
  // The screen's second row and the cursor at each draw, with the refreshes made by then.
  struct Drawn {
    std::string title_row;
    std::string info_row;
    std::optional<CursorPos> cursor;
    int status_calls;
  };
  std::vector<Drawn> frames;
  // Compared against the names passed to step(); a match makes that call return an error.
  std::optional<std::string> fail_in;  // the step that fails
  TerminalSize term_size{100, 30};

  agent_core::Result<void> enable_raw_mode() override { return step("enable_raw_mode"); }
  agent_core::Result<void> enter_screen() override { return step("enter_screen"); }
  agent_core::Result<void> start_ui() override { return step("start_ui"); }
  agent_core::Result<void> leave_screen() override { return step("leave_screen"); }
  agent_core::Result<void> disable_raw_mode() override { return step("disable_raw_mode"); }
  TerminalSize size() override { return term_size; }

  agent_core::Result<void> draw(const Frame& frame) override {
    // draw goes through step() too, so a draw can be made to fail before anything is recorded.
    if (auto r = step("draw"); !r.ok()) return r;
    EXPECT_EQ(frame.buffer.width(), term_size.width);
    EXPECT_EQ(frame.buffer.height(), term_size.height);
    // A one-row message: the box's text row is the third from the bottom, above the box's and
    // the screen's bottom borders.
    frames.push_back({frame.buffer.row_text(1), frame.buffer.row_text(term_size.height - 3),
                      frame.cursor, agent_.status_calls});
    return agent_core::Ok();
  }

  agent_core::Result<std::optional<TerminalEvent>> wait_event(
      std::chrono::milliseconds timeout) override {
    EXPECT_EQ(timeout.count(), 200);
    calls.push_back("wait");
    // An exhausted script must end the loop rather than hang the test.
    if (script.empty()) return agent_core::Error("script exhausted");
    Step s = script.front();
    script.pop_front();
    // The clock moves before an error is returned as well, so a failing wait still uses up its
    // scripted time.
    clock_.set_monotonic_ns(clock_.monotonic_ns() + s.takes_ns);
    if (s.error) return agent_core::Error(*s.error);
    // An empty optional stands for a wait that timed out with no event.
    return s.event;
  }

 private:
  agent_core::Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (fail_in == name) return agent_core::Error(name + " failed");
    return agent_core::Ok();
  }
  agent_core::ManualClock& clock_;
  const FakeAgent& agent_;
};

class ConsoleLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korven-loop-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl becomes the real directory name. The ASSERT
    // stops SetUp if the directory could not be made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    app = AppState::create(agent_core::config::AgentConfig::defaults(), AgentMode{}, dir / "k.toml",
                           false);
  }
  void TearDown() override { fs::remove_all(dir); }

  agent_core::Result<void> run() { return run_console_loop(term, app, agent, clock); }

  fs::path dir;
  agent_core::ManualClock clock;
  FakeAgent agent;
  // term is declared after clock and agent, so the references it binds point at members that are
  // already constructed.
  FakeTerminal term{clock, agent};
  AppState app;
};

std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
  // Returns the last n elements, or the whole vector when it is shorter than n.
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

TEST_F(ConsoleLoop, SetsUpRefreshesDrawsAndQuitsWithTheTerminalGivenBack) {
  term.script = {idle(200'000'000), key(Key::character('q'))};
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().render();
  // There is one draw before each wait. 'q' ends the loop, and the terminal is then given back in
  // the reverse order of setup.
  EXPECT_EQ(term.calls,
            (std::vector<std::string>{"enable_raw_mode", "enter_screen", "start_ui", "draw", "wait",
                                      "draw", "wait", "leave_screen", "disable_raw_mode"}));
  ASSERT_EQ(term.frames.size(), 2u);
  // The first frame already shows the result of the start-up refresh.
  EXPECT_EQ(term.frames[0].status_calls, 1);
  EXPECT_NE(term.frames[0].title_row.find("KORVEN – CORE CONSOLE"), std::string::npos);
  EXPECT_NE(term.frames[0].info_row.find(
                "Unable to reach agent at http://127.0.0.1:9100: connecting to agent"),
            std::string::npos);
  // This is the menu's selection-prompt cursor, the same position the render tests check.
  EXPECT_EQ(term.frames[0].cursor, (CursorPos{50, 16}));
}

TEST_F(ConsoleLoop, TimedRefreshOnlyAfterMoreThanFiveSecondsAndKeysDoNotRestartIt) {
  // Start-up refresh at t=0. A key refresh at 3 s does not move the timer; exactly 5.000 s is
  // not enough; 1 ns more is. Then the timer counts from that refresh.
  term.script = {idle(3'000'000'000),
                 key(Key::function(5), 0),
                 idle(2'000'000'000),
                 idle(1),
                 idle(4'999'999'999),
                 idle(1),
                 idle(1),
                 key(Key::function(3))};
  ASSERT_TRUE(run().ok());
  std::vector<int> seen;
  for (const auto& f : term.frames) seen.push_back(f.status_calls);
  // Each frame is drawn before the wait whose refresh it would show.
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 2, 2, 3, 3, 3, 4}));
}

TEST_F(ConsoleLoop, OnlyPressesAndRepeatsAreKeys) {
  using K = TerminalEvent::Kind;
  // Release, Resize and Other events do nothing, even when they carry 'q'. Repeats act like
  // presses.
  term.script = {
      Step{1, TerminalEvent{K::KeyRelease, Key::character('q')}, {}},
      Step{1, TerminalEvent{K::Resize, {}}, {}},
      Step{1, TerminalEvent{K::Other, Key::character('q')}, {}},
      Step{1, TerminalEvent{K::KeyRepeat, Key::character('5')}, {}},
      Step{1, TerminalEvent{K::KeyRelease, Key::of(KeyCode::Esc)}, {}},
  };
  term.script.push_back(Step{1, TerminalEvent{K::KeyRepeat, Key::function(3)}, {}});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(app.screen, 5);  // the repeat opened screen 5, the released Esc did not go back
  // Six frames, one drawn before each of the six scripted waits.
  EXPECT_EQ(term.frames.size(), 6u);
  EXPECT_TRUE(app.should_quit);
}

TEST_F(ConsoleLoop, ConnectTakesTheWallClockTimeOfTheKey) {
  clock.set_unix_ms(1'800'000'000'000);
  // '7' opens the connect screen, the characters are typed into the address field, Enter connects
  // and F3 leaves.
  term.script = {key(Key::character('7'))};
  for (char c : std::string("10.0.0.5:7000")) term.script.push_back(key(Key::character(c)));
  term.script.push_back(key(Key::of(KeyCode::Enter)));
  term.script.push_back(key(Key::function(3)));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(app.config.managed_server, "10.0.0.5:7000");
  // The contact time is the clock's wall time when Enter is handled. The waits only move the
  // monotonic clock.
  EXPECT_EQ(app.config.managed_last_contact_unix_ms, 1'800'000'000'000u);
  std::ifstream in(dir / "k.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("managed_server = \"10.0.0.5:7000\""), std::string::npos) << ss.str();
  // The connect screen's cursor follows the typed text.
  EXPECT_EQ(term.frames.back().cursor, (CursorPos{1 + 58 + 13, 6}));
}

TEST_F(ConsoleLoop, FailuresEndTheConsoleWithTheirErrorAndTheTerminalGivenBack) {
  struct Case {
    std::optional<std::string> fail_in;
    bool wait_fails;
    std::vector<std::string> chain;
    std::vector<std::string> last_calls;
  };
  const std::vector<Case> cases = {
      {"enable_raw_mode",
       false,
       {"enabling raw mode", "enable_raw_mode failed"},
       {"enable_raw_mode"}},
      {"enter_screen",
       false,
       {"preparing terminal", "enter_screen failed"},
       {"enter_screen", "leave_screen", "disable_raw_mode"}},
      {"start_ui", false, {"start_ui failed"}, {"start_ui", "leave_screen", "disable_raw_mode"}},
      {"draw", false, {"draw failed"}, {"draw", "leave_screen", "disable_raw_mode"}},
      {std::nullopt, true, {"wait failed"}, {"wait", "leave_screen", "disable_raw_mode"}},
      // Giving the terminal back fails after a quit: that failure is the result, and raw mode
      // is still left when the screen could not be.
      {"leave_screen",
       false,
       {"restoring terminal", "leave_screen failed"},
       {"wait", "leave_screen", "disable_raw_mode"}},
      {"disable_raw_mode",
       false,
       {"disabling raw mode", "disable_raw_mode failed"},
       {"wait", "leave_screen", "disable_raw_mode"}},
  };
  for (const auto& c : cases) {
    // A fresh terminal and a copy of the app are used per case, so recorded calls and state do not
    // carry over between cases. The clock is shared across cases.
    FakeTerminal t(clock, agent);
    t.fail_in = c.fail_in;
    if (c.wait_fails)
      t.script = {idle(1), Step{1, {}, "wait failed"}};
    else
      t.script = {key(Key::function(3))};
    AppState a = app;
    auto r = run_console_loop(t, a, agent, clock);
    ASSERT_FALSE(r.ok()) << c.chain.front();
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(tail(t.calls, c.last_calls.size()), c.last_calls) << c.chain.front();
  }
}

TEST_F(ConsoleLoop, ARestoreFailureOnAnErrorPathDoesNotHideTheError) {
  term.fail_in = "leave_screen";
  term.script = {Step{1, {}, "wait failed"}};
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The wait error is the result even though leave_screen also fails, and raw mode is still
  // disabled afterwards.
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"wait failed"}));
  EXPECT_EQ(tail(term.calls, 2), (std::vector<std::string>{"leave_screen", "disable_raw_mode"}));
}

TEST_F(ConsoleLoop, AnExceptionStillGivesTheTerminalBack) {
  class Throwing : public FakeAgent {
    // The first status fetch throws instead of returning a Result, so the loop is left by an
    // exception.
    agent_core::Result<agent_core::status::StatusSnapshot> fetch_status() const override {
      throw std::runtime_error("boom");
    }
  } throwing;
  term.script = {key(Key::function(3))};
  EXPECT_THROW((void)run_console_loop(term, app, throwing, clock), std::runtime_error);
  // Both restore steps still run while the exception propagates out of run_console_loop.
  EXPECT_EQ(tail(term.calls, 2), (std::vector<std::string>{"leave_screen", "disable_raw_mode"}));
}

}  // namespace
