/*
 * Drives the console. run_console_loop turns on raw mode, the alternate screen and the UI in that
 * order, then refreshes once. loop then redraws a full frame each pass, waits up to kEventWait for
 * an event, passes key presses to handle_key and refreshes the status on a timer. Once raw mode is
 * on, every way out goes through restore_terminal, and a quit restores it inside loop.
 */
#include "console/console_loop.hpp"

#include <utility>

namespace korven_core::console {

namespace {

bool is_key(const TerminalEvent& ev) {
  return ev.kind == TerminalEvent::Kind::KeyPress || ev.kind == TerminalEvent::Kind::KeyRepeat;
}

// On an error path the error that ended the console is the one reported; a failure to give
// the terminal back as well has nowhere better to go.
agent_core::Error ended_by(Terminal& terminal, agent_core::Error error) {
  (void)restore_terminal(terminal);
  return error;
}

agent_core::Result<void> loop(Terminal& terminal, AppState& app, const AgentSource& source,
                              const agent_core::Clock& clock) {
  uint64_t timer_start = clock.monotonic_ns();
  while (true) {
    const TerminalSize size = terminal.size();
    Frame frame(size.width, size.height);
    render(frame, app);
    if (auto drawn = terminal.draw(frame); !drawn.ok()) return drawn.error();

    auto event = terminal.wait_event(kEventWait);
    if (!event.ok()) return event.error();
    // Resize events, other non-key events and timeouts only lead to the next redraw at the new
    // size.
    if (event.value() && is_key(*event.value())) {
      handle_key(app, event.value()->key, source, clock.now_unix_ms());
      if (app.should_quit) return restore_terminal(terminal);
    }

    const uint64_t now = clock.monotonic_ns();
    // Example: a timer started at 1e9 ns with now at 6.2e9 ns gives 5.2e9 ns, over the interval,
    // so the status refreshes.
    if (now - timer_start > kRefreshIntervalNs) {
      refresh_status(app, source);
      // The clock is read again so the refresh's own duration does not count toward the next
      // interval.
      timer_start = clock.monotonic_ns();
    }
  }
}

}  // namespace

agent_core::Result<void> restore_terminal(Terminal& terminal) {
  auto left = terminal.leave_screen();
  auto raw_off = terminal.disable_raw_mode();
  if (!left.ok()) return left.error().context("restoring terminal");
  if (!raw_off.ok()) return raw_off.error().context("disabling raw mode");
  return agent_core::Ok();
}

agent_core::Result<void> run_console_loop(Terminal& terminal, AppState& app,
                                          const AgentSource& source,
                                          const agent_core::Clock& clock) {
  if (auto raw = terminal.enable_raw_mode(); !raw.ok())
    return raw.error().context("enabling raw mode");
  if (auto entered = terminal.enter_screen(); !entered.ok())
    return ended_by(terminal, entered.error().context("preparing terminal"));
  if (auto started = terminal.start_ui(); !started.ok()) return ended_by(terminal, started.error());

  agent_core::Result<void> result = agent_core::Ok();
  try {
    refresh_status(app, source);
    result = loop(terminal, app, source, clock);
  } catch (...) {
    // Whatever escapes still leaves the operator a usable terminal.
    if (!app.should_quit) (void)restore_terminal(terminal);
    throw;
  }
  // After a quit the terminal is already restored, so the result of that restore is returned
  // unchanged.
  if (!result.ok() && !app.should_quit) return ended_by(terminal, std::move(result).error());
  return result;
}

}  // namespace korven_core::console
