#pragma once
// Gives memory the allocator holds free back to the system, some time after it was freed: many
// connections or streams ending leave the allocator keeping what they took at their peak. Asked
// for cheaply from any thread; the trim itself runs on the pool for blocking work, never on an
// I/O thread, at most once a period, however often it is asked for.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace agent_core::runtime {

class BlockingPool;

class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
 public:
  // `trim` defaults to giving back every arena's free pages. `timers` runs the delay; `pool`
  // must outlive the object, which its owner ensures by dropping it first (askers hold it
  // weakly, see `asker`).
  static std::shared_ptr<HeapTrim> create(boost::asio::any_io_executor timers, BlockingPool& pool,
                                          std::chrono::milliseconds period,
                                          std::function<void()> trim = {});

  // A trim one period from now, unless one is due already.
  void request();
  // A callable for anyone who may outlive the object: it asks while the object lives and does
  // nothing after.
  std::function<void()> asker();

  std::size_t trims() const { return trims_.load(); }

 private:
  HeapTrim(boost::asio::any_io_executor timers, BlockingPool& pool,
           std::chrono::milliseconds period, std::function<void()> trim);

  const boost::asio::any_io_executor timers_;
  BlockingPool& pool_;
  const std::chrono::milliseconds period_;
  const std::function<void()> trim_;
  // Shared with the askers, so that one finding a trim due touches no count of the object's.
  const std::shared_ptr<std::atomic<bool>> due_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> trims_{0};
};

}  // namespace agent_core::runtime
