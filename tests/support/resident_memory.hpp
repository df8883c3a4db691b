#pragma once
// This process's resident memory, and reads made as the agent's pool threads make them, for
// tests that what a large read held was given back.
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace korven_test {

// In bytes.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `read` once on each of `threads` threads, one at a time; every thread lives on until the
// last has read, so that what one kept cannot go with its end.
template <class Read>
void read_in_turn_on_live_threads(int threads, Read read) {
  std::mutex turn;
  std::latch all_read(threads);
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&] {
      {
        std::lock_guard lock(turn);
        read();
      }
      all_read.arrive_and_wait();
    });
  }
  for (auto& reader : readers) reader.join();
}

}  // namespace korven_test
