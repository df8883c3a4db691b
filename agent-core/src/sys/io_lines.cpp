#include "sys/io_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/mapped_string.hpp"
#include "base/unique_fd.hpp"
#include "sys/dir_listing.hpp"
#include "text/format.hpp"

namespace agent_core::sys::io {

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

void split_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  FieldCursor cursor(line);
  std::string_view field;
  while (cursor.next(field)) out.push_back(field);
}

std::optional<uint64_t> parse_kernel_u64(std::string_view field) {
  return text::parse_u64(field);
}

std::optional<uint64_t> parse_sysfs_u64(std::string_view content) {
  return text::parse_u64(trim(content));
}

namespace {

// The whole content, or the errno of the open or read that failed.
std::optional<std::string> read_whole(const std::string& path, std::size_t max_bytes, int& error) {
  error = 0;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    return std::nullopt;
  }
  // Grown in pages of its own: the buffers an endless or huge file (a hostile tree) fills up to
  // the cap would otherwise stay in the heap of each worker thread that ever read one.
  MappedString out;
  // Files under /proc report a size of 0, so read until the end instead of trusting stat.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      error = EFBIG;
      return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::string(out.data(), out.size());
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  int error = 0;
  return read_whole(path, max_bytes, error);
}

std::optional<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  return read_text_reporting(path, max_bytes).text;
}

FileRead read_file_reporting(const std::string& path, std::size_t max_bytes) {
  FileRead read;
  read.text = read_whole(path, max_bytes, read.error);
  return read;
}

FileRead read_text_reporting(const std::string& path, std::size_t max_bytes) {
  FileRead read = read_file_reporting(path, max_bytes);
  if (read.text && !text::is_valid_utf8(*read.text)) read.text.reset();
  return read;
}

std::optional<Error> FileRead::failure(const std::string& path) const {
  if (error == 0 || absent()) return std::nullopt;
  return Error("reading " + text::escape_for_log(path) + ": " + os_error_text(error));
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  (void)read_names(dir.get(), names);  // what was read before a failure is listed
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  return names;
}

bool natural_less(std::string_view a, std::string_view b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ia = i;
      std::size_t jb = j;
      while (ia < a.size() && a[ia] == '0') ++ia;
      while (jb < b.size() && b[jb] == '0') ++jb;
      std::size_t ea = ia;
      std::size_t eb = jb;
      while (ea < a.size() && is_digit(a[ea])) ++ea;
      while (eb < b.size() && is_digit(b[eb])) ++eb;
      if (ea - ia != eb - jb) return ea - ia < eb - jb;
      int cmp = a.substr(ia, ea - ia).compare(b.substr(jb, eb - jb));
      if (cmp != 0) return cmp < 0;
      // Same value: fewer leading zeros first, so the order stays strict.
      if (ea - i != eb - j) return ea - i < eb - j;
      i = ea;
      j = eb;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> read_link(const std::string& path) {
  // Link targets under /sys are short paths; one longer than the buffer is no target of ours.
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace agent_core::sys::io
