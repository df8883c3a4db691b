/*
 * Drives the console's key handling against a fake agent and checks the resulting AppState, its
 * message line and the config file written to disk. SetUp gives each test a fresh temporary
 * directory and an AppState built from the default config, pointing at config.toml inside that
 * directory. The FakeAgentSource's status and orchestrator replies can be set per test, and
 * TearDown deletes the directory. press sends one key through handle_key with a fixed timestamp,
 * and type sends a string one byte at a time. Written files are read back with
 * load_defaults_and_file or compared as raw text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "commands_config.hpp"
#include "config/config_file.hpp"
#include "console/actions.hpp"
#include "console/control_screens.hpp"
#include "support/fake_agent_source.hpp"

namespace {

using namespace korven_core::console;
namespace fs = std::filesystem;

using FakeAgent = korven_test::FakeAgentSource;

class ConsoleActions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korven-console-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable data() buffer is
    // passed and the string then holds the created path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // Only the path is set here. The file does not exist until an action saves, which
    // ConnectFieldsAndAction checks with its first Enter.
    app = AppState::create(agent_core::config::AgentConfig::defaults(), AgentMode{},
                           dir / "config.toml", false);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file_text() const {
    std::ifstream in(app.config_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every key carries the time 1'700'000'000'123, which is what a connect stores as
  // managed_last_contact_unix_ms.
  void press(const Key& k) { handle_key(app, k, agent, 1'700'000'000'123); }
  void type(std::string_view s) {
    // Each char is cast through unsigned char first, so bytes above 0x7f reach Key::character as
    // positive codes.
    for (char c : s) press(Key::character(static_cast<unsigned char>(c)));
  }

  fs::path dir;
  AppState app;
  FakeAgent agent;
};

TEST_F(ConsoleActions, RefreshKeepsOrClearsStatusAndMessage) {
  refresh_status(app, agent);
  EXPECT_FALSE(app.status);
  EXPECT_FALSE(app.orchestrator);
  // With no status set on the fake, refresh leaves both snapshots empty and puts the address tried
  // and the failure text in the message.
  EXPECT_EQ(app.message, "Unable to reach agent at http://127.0.0.1:9100: connecting to agent");

  agent.status = agent_core::status::StatusSnapshot{};
  agent.status->degradation_score = 7;
  agent.orch = korven_orchestrator::PubMetrics{};
  // F9 fills status and orchestrator from the fake and reports success. F5 afterwards leaves no
  // message at all.
  press(Key::function(9));
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->degradation_score, 7u);
  EXPECT_TRUE(app.orchestrator);
  EXPECT_EQ(app.message, "Node info refreshed");
  press(Key::function(5));
  EXPECT_FALSE(app.message);
}

TEST_F(ConsoleActions, StandaloneNavigationAndQuitKeys) {
  struct Case {
    uint8_t from;
    Key key;
    uint8_t to;
    bool quits;
  };
  // Reading the rows: Esc quits from the menu, but from screen 3 it only returns to 0. F3 quits
  // from any screen. 'q' quits on screen 2 but is ignored on screen 7, where keys feed input
  // fields. Digits open screens only from the menu, so '4' on screen 6 stays put. Left and Right
  // from screen 5 go to 0 and 1, and Right from 7 goes to 1.
  const std::vector<Case> cases = {
      {0, Key::of(KeyCode::Esc), 0, true},    {3, Key::of(KeyCode::Esc), 0, false},
      {0, Key::function(12), 0, true},        {8, Key::function(12), 0, false},
      {4, Key::function(3), 4, true},         {2, Key::character('q'), 2, true},
      {5, Key::of(KeyCode::Left), 0, false},  {5, Key::of(KeyCode::Right), 1, false},
      {0, Key::character('6'), 6, false},     {5, Key::character('7'), 5, false},
      {6, Key::character('4'), 6, false},     {2, Key::character('3'), 2, false},
      {7, Key::of(KeyCode::Esc), 0, false},   {7, Key::function(12), 0, false},
      {7, Key::character('q'), 7, false},     {7, Key::function(3), 7, true},
      {7, Key::of(KeyCode::Right), 1, false},
  };
  for (const auto& c : cases) {
    app.screen = c.from;
    // Reset for each case, so that each expectation covers only its own key.
    app.should_quit = false;
    press(c.key);
    EXPECT_EQ(app.screen, c.to) << int(c.from) << " code " << int(c.key.code);
    EXPECT_EQ(app.should_quit, c.quits) << int(c.from) << " code " << int(c.key.code);
  }
  // Opening a screen from the menu clears the message and refreshes; the arrow does not.
  app.screen = 0;
  app.message = "old";
  agent.status_calls = 0;
  // Moving by arrow changes the screen without asking the agent, so status_calls stays 0.
  press(Key::of(KeyCode::Right));
  EXPECT_EQ(agent.status_calls, 0);
  app.screen = 0;
  agent.status = agent_core::status::StatusSnapshot{};
  // From the menu, '2' opens its screen, fetches status once and clears the old message.
  press(Key::character('2'));
  EXPECT_EQ(agent.status_calls, 1);
  EXPECT_FALSE(app.message);
  // On screen 2, F10 only puts the key help into the message line.
  press(Key::function(10));
  EXPECT_EQ(app.message, "Use number keys 1-7, F3=Exit, F5/F9=Refresh, F12=Menu");
}

TEST_F(ConsoleActions, ManagedModeKeys) {
  // In managed mode Esc, F3, F12 and 'q' all quit from screen 3, whereas in standalone mode Esc
  // and F12 only go back to the menu.
  app.mode.managed = ManagedMode{"vigil:7000", {}, {}, {}, "DEGRADED"};
  for (const Key& k :
       {Key::of(KeyCode::Esc), Key::function(3), Key::function(12), Key::character('q')}) {
    app.screen = 3;
    app.should_quit = false;
    press(k);
    EXPECT_TRUE(app.should_quit);
  }
  app.should_quit = false;
  app.screen = 3;
  // '5' does not switch away from screen 3. From the menu, '7' still opens the connect screen, and
  // saving there works as in standalone mode.
  press(Key::character('5'));
  EXPECT_EQ(app.screen, 3);
  app.screen = 0;
  press(Key::character('7'));
  EXPECT_EQ(app.screen, 7);
  type("host:1");
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(app.config.managed_server, "host:1");
  EXPECT_EQ(app.message, "Saved KORVEN-Vigil server host:1, token (none)");
}

TEST_F(ConsoleActions, ConnectFieldsAndAction) {
  app.screen = 7;
  // Enter with an empty server field only sets a message and writes no file.
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(app.message, "Enter server address (host:port) before connecting");
  EXPECT_FALSE(fs::exists(app.config_path));

  // Typed characters are taken as they come, leading blanks and 'q' included. Backspace drops the
  // final x, the non-ASCII character is added and removed again, and the last two codes are
  // ignored, which leaves the expected text.
  type("  q3 vigil:7000 x");
  press(Key::of(KeyCode::Backspace));
  press(Key::character(U'é'));
  press(Key::of(KeyCode::Backspace));
  press(Key::character(0x1b));
  press(Key::character(0x85));
  EXPECT_EQ(app.server_input, "  q3 vigil:7000 ");
  // The field is set directly with blanks around the address. The saved server comes out trimmed
  // while the field keeps its blanks.
  app.server_input = "  vigil:7000  ";
  // Tab moves typing to the token field. A token of only blanks counts as none, so the stale token
  // is cleared.
  press(Key::of(KeyCode::Tab));
  type("   ");
  app.config.managed_node_id = "node-a";
  app.config.managed_join_token = "stale";
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(app.message, "Saved KORVEN-Vigil server vigil:7000, token (none)");
  EXPECT_EQ(app.server_input, "  vigil:7000  ");
  EXPECT_EQ(app.config.managed_server, "vigil:7000");
  EXPECT_FALSE(app.config.managed_join_token);
  EXPECT_EQ(app.config.managed_node_id, "node-a");
  // No cluster id was set, so connect fills in unknown-cluster, keeps the existing node id and
  // stores the press time as last contact. The mode stays standalone.
  EXPECT_EQ(app.config.managed_cluster_id, "unknown-cluster");
  EXPECT_EQ(app.config.managed_last_contact_unix_ms, 1'700'000'000'123u);
  EXPECT_FALSE(app.mode.is_managed());

  // What was written reads back as the same managed settings, private to the owner.
  auto back = agent_core::config::load_defaults_and_file(app.config_path);
  ASSERT_TRUE(back.ok()) << back.error().render();
  EXPECT_EQ(back->managed_server, "vigil:7000");
  EXPECT_FALSE(back->managed_join_token);
  EXPECT_EQ(back->managed_node_id, "node-a");
  struct stat st {};
  ASSERT_EQ(::stat(app.config_path.c_str(), &st), 0);
  // The new file gets owner-only read and write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token field now holds three blanks followed by tok, and the saved token is plain tok, so
  // the token is trimmed as well.
  type("tok");
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(app.message, "Saved KORVEN-Vigil server vigil:7000, token (set)");
  EXPECT_EQ(app.config.managed_join_token, "tok");

  // A file that others can read keeps its mode; the message line says so once the token is in.
  ASSERT_EQ(::chmod(app.config_path.c_str(), 0640), 0);
  press(Key::of(KeyCode::Enter));
  EXPECT_EQ(app.message,
            "Saved KORVEN-Vigil server vigil:7000, token (set); warning: join token "
            "stored in " +
                app.config_path.string() + ", which group or others can read (mode 0640)");
  ASSERT_EQ(::stat(app.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConsoleActions, MetricToggles) {
  app.config.enable_cpu = app.config.enable_memory = app.config.enable_disk = true;
  app.config.enable_network = false;
  app.screen = 5;
  // Key '1' covers four flags together. With network off and the rest on, the first press turns
  // all four on, and the second turns all four off.
  press(Key::character('1'));
  EXPECT_EQ(app.message, "Enabled host/node metrics (CPU/mem/disk/net)");
  EXPECT_TRUE(app.config.enable_network);
  press(Key::character('1'));
  EXPECT_EQ(app.message, "Disabled host/node metrics (CPU/mem/disk/net)");
  EXPECT_FALSE(app.config.enable_cpu || app.config.enable_memory || app.config.enable_disk ||
               app.config.enable_network);
  // The change is written at once, so the file read back already has cpu off.
  auto back = agent_core::config::load_defaults_and_file(app.config_path);
  ASSERT_TRUE(back.ok()) << back.error().render();
  EXPECT_FALSE(back->enable_cpu);

  const bool gpu = app.config.enable_gpu;
  press(Key::character('2'));
  // The GPU default is not assumed; the expected message is built from the flag's current value.
  EXPECT_EQ(app.message, std::string(gpu ? "Disabled" : "Enabled") + " GPU core metrics");
  press(Key::character('6'));
  EXPECT_EQ(app.message, "Enabled rack/room thermals");

  // An unwritable path reports the failure; the change stays in memory.
  app.config_path = dir / "missing" / "config.toml";
  const bool mcp = app.config.enable_mcp;
  press(Key::character('4'));
  EXPECT_EQ(app.message, "Failed to save metrics profile: writing config file");
  EXPECT_EQ(app.config.enable_mcp, !mcp);
}

// Each key of the profiles screen turns its own set on and off whole, leaves the others, writes the
// file and shows on its own row of the screen.
TEST_F(ConsoleActions, EachProfileKeySwitchesItsOwnSetAndRow) {
  using C = agent_core::config::AgentConfig;
  // Every profile flag. Any flag outside a case's own list must stay false after that case's key
  // is pressed.
  const std::vector<bool C::*> every = {
      &C::enable_cpu,   &C::enable_memory, &C::enable_disk, &C::enable_network,      &C::enable_gpu,
      &C::enable_power, &C::enable_mcp,    &C::enable_app,  &C::enable_rack_thermals};
  struct Case {
    char key;
    std::string name;
    std::vector<bool C::*> own;
  };
  const std::vector<Case> cases = {
      {'1',
       "host/node metrics (CPU/mem/disk/net)",
       {&C::enable_cpu, &C::enable_memory, &C::enable_disk, &C::enable_network}},
      {'2', "GPU core metrics", {&C::enable_gpu}},
      {'3', "GPU power metrics", {&C::enable_power}},
      {'4', "MCP metrics", {&C::enable_mcp}},
      {'5', "application metrics", {&C::enable_app}},
      {'6', "rack/room thermals", {&C::enable_rack_thermals}},
  };
  auto rows = [&] {
    const auto lines = profiles_lines(app);
    std::string out;
    // Rows 4 through 9 of the profiles screen follow keys 1 to 6 in order, and the second-to-last
    // character of each row is its Y or N marker. rows() joins these six characters into a single
    // string.
    for (size_t i = 4; i <= 9; ++i) out += lines[i][lines[i].size() - 2];
    return out;
  };
  app.screen = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.key));
    // All flags are cleared before each key, so the first press always enables its set and the
    // second disables it.
    for (auto field : every) app.config.*field = false;
    std::string shown(6, 'N');
    for (bool on : {true, false}) {
      press(Key::character(static_cast<unsigned char>(c.key)));
      EXPECT_EQ(app.message, std::string(on ? "Enabled " : "Disabled ") + c.name);
      auto back = agent_core::config::load_defaults_and_file(app.config_path);
      ASSERT_TRUE(back.ok()) << back.error().render();
      for (auto field : every) {
        const bool own = std::find(c.own.begin(), c.own.end(), field) != c.own.end();
        EXPECT_EQ(app.config.*field, own && on);
        EXPECT_EQ((*back).*field, own && on);
      }
      // The key's digit minus '1' picks its row; for example, '3' marks position 2.
      shown[size_t(c.key - '1')] = on ? 'Y' : 'N';
      EXPECT_EQ(rows(), shown);
    }
  }
}

// The console's connect writes the file `server connect` writes from the same settings, but for
// the node id each gives a node that has none: the host's name for the command, "local-node" for
// the console. A blank token field is the command's absent token.
TEST_F(ConsoleActions, ConnectWritesWhatTheCommandWrites) {
  const char* host = std::getenv("HOSTNAME");
  const std::optional<std::string> saved_host =
      host ? std::optional<std::string>(host) : std::nullopt;
  // HOSTNAME is forced to host-h so the command's node id is predictable. The original value is
  // put back at the end.
  ASSERT_EQ(::setenv("HOSTNAME", "host-h", 1), 0);
  const fs::path by_command = dir / "command.toml";
  // One manual clock feeds both writers the same last-contact time, so the two files can match
  // byte for byte.
  const agent_core::ManualClock clock(1'700'000'000'123);
  struct Case {
    std::optional<std::string> node;
    std::optional<std::string> cluster;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::string("c9"), std::string("tok")},
      {std::string("node-a"), std::nullopt, std::string("tok")},
      {std::string("node-a"), std::string("c9"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.value_or("-") + " " + c.cluster.value_or("-") + " " +
                 c.token.value_or("-"));
    fs::remove(by_command);
    fs::remove(app.config_path);
    auto start = agent_core::config::AgentConfig::defaults();
    start.managed_node_id = c.node;
    start.managed_cluster_id = c.cluster;
    // A stale token is planted so that both writers must replace or clear it in the same way.
    start.managed_join_token = "stale";
    std::ostringstream out, err;
    auto done = korven_core::command_server_connect(by_command, start, "vigil:7000", c.token, clock,
                                                    out, err);
    ASSERT_TRUE(done.ok()) << done.error().render();

    app.config = start;
    // The blanks around the address must not change the written file.
    app.server_input = " vigil:7000 ";
    app.token_input = c.token.value_or(" ");
    connect_action(app, clock.now_unix_ms());
    ASSERT_TRUE(fs::exists(app.config_path)) << app.message.value_or("");

    std::ifstream in(by_command);
    std::stringstream command_text;
    command_text << in.rdbuf();
    std::string expected = command_text.str();
    // Without a node id, the two files differ only in the node id line. That line is swapped to
    // the console's value before the whole texts are compared, and a failed find means the command
    // did not write host-h.
    if (!c.node) {
      const std::string from = "managed_node_id = \"host-h\"";
      const auto at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << expected;
      expected.replace(at, from.size(), "managed_node_id = \"local-node\"");
    }
    EXPECT_EQ(file_text(), expected);
  }
  if (saved_host)
    ::setenv("HOSTNAME", saved_host->c_str(), 1);
  else
    ::unsetenv("HOSTNAME");
}

TEST_F(ConsoleActions, AgentStatusHints) {
  app.screen = 6;
  press(Key::character('3'));
  EXPECT_EQ(app.message, "Config path: " + (dir / "config.toml").string() +
                             "; use CLI 'korven-core config show'");
  // '1' and '3' on screen 6 only set hint messages; the config path comes from app.config_path.
  press(Key::character('1'));
  EXPECT_EQ(app.message, "View full log via: journalctl -u korven-core -n 100 (or your log file)");
  app.config_path = fs::path(std::string("/tmp/bad\xff.toml"));
  press(Key::character('3'));
  // A path holding a byte that is not valid text still yields the hint, with that byte replaced by
  // the sequence the expected string spells out.
  EXPECT_EQ(app.message,
            "Config path: /tmp/bad\xEF\xBF\xBD.toml; use CLI 'korven-core config show'");
}

}  // namespace
