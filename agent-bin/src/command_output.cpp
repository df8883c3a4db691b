/*
 * Puts an ostream over a raw descriptor. Output collects in a fixed 8192-byte put area, and drain
 * writes it out when the area fills or the stream flushes. The first write error is kept in the
 * buffer, and finish flushes and turns that error into a Result.
 */
#include "command_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace korven_core {

CommandOutput::Buffer::Buffer(int fd) : fd_(fd) {
  setp(bytes_.data(), bytes_.data() + bytes_.size());
}

bool CommandOutput::Buffer::drain() {
  const char* next = pbase();
  const char* end = pptr();
  // After a failure the rest is dropped: output with a hole in it is no better than none.
  while (error_ == 0 && next < end) {
    // A short write is not an error: the loop moves past the bytes written and writes the rest.
    ssize_t n = ::write(fd_, next, static_cast<size_t>(end - next));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns zero sets no errno, so it is recorded as EIO to keep error_ nonzero.
      error_ = n < 0 ? errno : EIO;
      break;
    }
    next += n;
  }
  // The area is reset even after a failure, so later drains find nothing to write.
  setp(bytes_.data(), bytes_.data() + bytes_.size());
  return error_ == 0;
}

CommandOutput::Buffer::int_type CommandOutput::Buffer::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int CommandOutput::Buffer::sync() {
  return drain() ? 0 : -1;
}

CommandOutput::CommandOutput(int fd) : buffer_(fd), stream_(&buffer_) {}

agent_core::Result<void> CommandOutput::finish() {
  stream_.flush();
  if (buffer_.error() != 0)
    return agent_core::Error(agent_core::os_error_text(buffer_.error())).context("writing output");
  return agent_core::Ok();
}

}  // namespace korven_core
