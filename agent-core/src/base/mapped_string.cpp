/*
 * Gets and returns page-granular anonymous private mappings for MappedAllocator's large blocks.
 */
#include "base/mapped_string.hpp"

#include <sys/mman.h>

namespace agent_core {

void* map_pages(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Throwing bad_alloc matches what operator new does for the small blocks, so callers see one
  // failure type.
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept {
  ::munmap(block, bytes);
}

}  // namespace agent_core
