#pragma once
// Strings for the large texts a peer sends (another service's page), whose large buffers are
// pages mapped for them alone: freeing one gives its memory back to the system at once. Left to
// the allocator, a large block freed raises the size below which later ones come from the heap
// of the thread that asks, where they stay once freed: one such heap per pool thread that ever
// read a large page, and trimming the heaps does not reach them.
#include <cstddef>
#include <new>
#include <string>

namespace agent_core {

// Blocks from this size up are mapped for themselves; smaller ones come from the allocator.
inline constexpr std::size_t kMappedFrom = 128 * 1024;

// Pages for `bytes`, resident only once written (reserving costs address space alone); throws
// std::bad_alloc when there are none.
void* map_pages(std::size_t bytes);
void unmap_pages(void* block, std::size_t bytes) noexcept;

template <class T>
struct MappedAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < kMappedFrom ? ::operator new(bytes) : map_pages(bytes));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
      // Unsized: clang offers the sized form only with -fsized-deallocation.
      ::operator delete(block);
    } else {
      unmap_pages(block, bytes);
    }
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace agent_core
