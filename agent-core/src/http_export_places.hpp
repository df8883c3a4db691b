#pragma once
// Exports read the store's block files: at most a fixed number run at once, each holding at
// most one block descriptor, so that what they take stays within the room the connection bound
// leaves. A newcomer waits a short while for a place, holding nothing but its connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace agent_core::http {

// As many as the pool for blocking work has threads: more could not read at once anyway.
inline constexpr std::size_t kExportPlaces = 8;
inline constexpr std::chrono::milliseconds kExportPlaceWait{2000};

class ExportPlaces : public std::enable_shared_from_this<ExportPlaces> {
 public:
  // Held for as long as the export lasts; the place is given back when its last copy goes.
  using Place = std::shared_ptr<const void>;

  static std::shared_ptr<ExportPlaces> create(std::size_t places, std::chrono::milliseconds wait);

  // A place, or nothing when none came free within the wait. Places are handed on in the
  // order their takers began to wait. Must be awaited on a strand (a connection's own).
  boost::asio::awaitable<Place> take();

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  ExportPlaces(std::size_t places, std::chrono::milliseconds wait);
  Place make_place();
  void give_back();
  // Takes the waiter off the queue; true when a place had been handed to it instead.
  bool leave(const Waiter& waiter);

  const std::size_t places_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace agent_core::http
