// A library for tests whose load itself misbehaves, as a library on a mount that does not answer
// or with a faulty constructor does. Its dependency is loaded before it, from beside it. Its
// constructor opens "<its file>.wait" when that exists (a
// FIFO there holds the load until a writer comes) and kills its process when
// "<its file>.crash" exists. Each test loads its own copy, so the loader never shares one load.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

extern "C" int korven_misbehaving_dep_present();

namespace {

__attribute__((constructor)) void misbehave() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&misbehave), &self) == 0 || self.dli_fname == nullptr)
    return;
  if (korven_misbehaving_dep_present() != 1) return;
  const std::string file = self.dli_fname;
  if (::access((file + ".crash").c_str(), F_OK) == 0) ::raise(SIGKILL);
  const int fd = ::open((file + ".wait").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Something to look up once loaded.
extern "C" int korven_misbehaving_load_loaded() {
  return 1;
}
