/*
 * Drives the orchestrator's periodic tick as an Asio coroutine: it sleeps on a steady timer, then
 * runs tick under the exclusive lock.
 */
#include "orchestrator_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korven_orchestrator {

boost::asio::awaitable<void> run_loop(AppState state, std::chrono::milliseconds period) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // write returns false when the lock is broken, and the coroutine then ends instead of waiting
    // again.
    if (!state.orchestrator->write([](Orchestrator& o) { o.tick(); })) co_return;
  }
}

}  // namespace korven_orchestrator
