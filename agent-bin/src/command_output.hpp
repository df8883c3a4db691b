#pragma once
// Standard output of the one-shot commands. The first failed write is kept, so that a command
// whose output was lost (a full disk, a closed descriptor) ends with an error, not success.
#include <array>
#include <ostream>
#include <streambuf>

#include "base/result.hpp"

namespace korven_core {

class CommandOutput {
 public:
  // Writes to `fd`, which stays open and owned by the caller.
  explicit CommandOutput(int fd);
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  std::ostream& stream() { return stream_; }

  // Writes what is still buffered. Fails with "writing output", caused by the operating
  // system's error, when any byte could not be written.
  agent_core::Result<void> finish();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int error() const { return error_; }

   protected:
    int_type overflow(int_type ch) override;
    int sync() override;

   private:
    bool drain();

    int fd_;
    int error_ = 0;
    std::array<char, 8192> bytes_{};
  };

  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace korven_core
