/*
 * Helpers for tests of the local time-series store: scratch directories, whole-file reads and
 * writes, file times set into the past, sample lines of chosen sizes, and readers of export
 * results that record store errors as test failures. Others run code in a forked child or in a
 * private mount namespace.
 */
#include "support/tsdb_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace korven_test {

namespace fs = std::filesystem;
using agent_core::Result;
using agent_core::tsdb::block_dir_name;
using agent_core::tsdb::ExportStream;
using agent_core::tsdb::Labels;
using agent_core::tsdb::LocalTsdb;
using agent_core::tsdb::read_sample;
using agent_core::tsdb::Sample;

// mkdtemp() replaces the six X's with a unique name and creates the directory; on failure the
// process aborts.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korven-tsdb-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back first so remove_all() can enter directories a test made
  // unreadable; errors go to ec rather than being thrown.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void date_back(const fs::path& p, int seconds, std::optional<struct timespec> base) {
  struct timespec now {};
  if (base) {
    now = *base;
  } else {
    ::clock_gettime(CLOCK_REALTIME, &now);
  }
  // Only the modification time moves and the access time is left as it is. With seconds = 10, the
  // mtime is set 10 s before base, or before now when base is empty.
  struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - seconds, now.tv_nsec}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

// Each call reads the clock anew, so index.json ends up about 5 s newer than samples.jsonl.
void trust_index(const fs::path& block) {
  date_back(block / "samples.jsonl", 10);
  date_back(block / "index.json", 5);
}

std::set<std::string> block_names(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  names.erase(LocalTsdb::kLockFile);
  return names;
}

size_t line_count(const std::string& text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

Sample sample(std::string metric, int64_t ts, double value, Labels labels) {
  return Sample{std::move(metric), std::move(labels), ts, value};
}

std::string body_of(Result<ExportStream> stream) {
  if (!stream.ok()) {
    ADD_FAILURE() << stream.error().render();
    return "";
  }
  auto body = stream->read_all();
  if (!body.ok()) ADD_FAILURE() << body.error().render();
  return body.ok() ? *body : "";
}

std::string sample_line_of(size_t bytes, const std::string& metric, int64_t ts) {
  const std::string head = "{\"metric\":\"" + metric + "\",\"labels\":{\"pad\":\"";
  const std::string tail = "\"},\"ts_ms\":" + std::to_string(ts) + ",\"value\":1.0}";
  // Pads the label value with 'x' so the line is exactly `bytes` long; bytes must cover the fixed
  // head and tail.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::string> metrics_of(const std::string& body) {
  std::vector<std::string> names;
  std::stringstream ss(body);
  // The name is the text before the first '{' or space, so "cpu{...} 2" gives "cpu".
  for (std::string l; std::getline(ss, l);) names.push_back(l.substr(0, l.find_first_of("{ ")));
  return names;
}

std::shared_ptr<LocalTsdb> open_store(const fs::path& root, uint64_t retention, uint64_t mb) {
  auto store = LocalTsdb::create(root, retention, mb);
  if (!store.ok()) ADD_FAILURE() << store.error().render();
  return store.ok() ? *store : nullptr;
}

void expect_whole_sample_lines(const std::string& text, size_t lines) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() - 40);
  EXPECT_EQ(line_count(text), lines);
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) EXPECT_TRUE(read_sample(l).ok()) << l;
}

void make_block(const fs::path& root, int64_t start, int64_t end, size_t bytes) {
  const fs::path dir = root / block_dir_name(start, end);
  fs::create_directories(dir);
  if (bytes > 0) spit(dir / "samples.jsonl", std::string(bytes, 'x'));
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  // -1 means the fork failed or the child did not exit normally; otherwise the low 8 bits of the
  // body's result are returned.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int lowest_free_descriptor() {
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  return lowest;
}

bool enter_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Without root a user namespace comes too, mapping the caller's uid and gid to 0 inside.
  // setgroups is denied first, as the kernel requires before an unprivileged gid_map write.
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Making every mount private keeps the test's later mounts from propagating out of the
  // namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace korven_test
