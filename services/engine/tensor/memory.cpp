/*
 * Supplies the memory behind tensors, either as blocks from a process-wide cache or as private
 * mappings of whole files. A request is rounded, then served from a cached block of nearly the
 * same size or from the system, and the storage object's destructor hands the block back. One
 * mutex guards the cache's list, size index and counters, while system calls that obtain or free
 * blocks run outside it. The populate and fault-in functions work on memory already handed out,
 * bringing its pages in before use.
 */
#include "tensor/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "tensor/parallel.hpp"

namespace qf::tensor {
namespace {

constexpr size_t kLarge = size_t{1} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kHuge = size_t{2} << 20;  // a large page on x86-64

// Zero bytes still get a real block: 0 becomes 1 and then 64, while 65 becomes 128. The multiple
// of 64 is also what aligned_alloc is given as its size, and the multiple of a page lets munmap
// work on whole pages.
size_t rounded(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes >= kLarge) return (bytes + kPage - 1) / kPage * kPage;
  return (bytes + 63) / 64 * 64;
}

std::byte* raw_allocate(size_t size) {
  if (size >= kHuge) {
    // On a boundary of a large page, so that every whole large page of it can be one where the
    // owner asks for them (MADV_HUGEPAGE): the mapping a large page longer, the ends cut off.
    void* p = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (at + kHuge - 1) / kHuge * kHuge;
    // The start is cut only when the mapping did not happen to begin on a boundary, since munmap
    // rejects a length of 0.
    if (first > at) munmap(p, first - at);
    munmap(reinterpret_cast<void*>(first + size), at + kHuge - first);  // never empty
    return reinterpret_cast<std::byte*>(first);
  }
  if (size >= kLarge) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<std::byte*>(p);
  }
  return static_cast<std::byte*>(std::aligned_alloc(64, size));
}

// The size alone tells mmap blocks from heap blocks, so it must be the block's real size, on the
// same side of kLarge as when it was allocated.
void raw_release(std::byte* p, size_t size) {
  if (size >= kLarge) munmap(p, size);
  else std::free(p);
}

class Cache {
 public:
  struct Taken {
    std::byte* data;
    size_t size;
  };

  // Looks for the smallest cached block that fits and falls back to the system. The lock is
  // dropped around the system call, so other threads can use the cache meanwhile.
  Taken take(size_t size) {
    {
      std::lock_guard lock(mutex_);
      // Reuse a cached block no more than a quarter (or a page) larger than asked for.
      auto it = by_size_.lower_bound(size);
      // A request of 64 bytes accepts a block of up to 4160, and one of 1 MiB accepts up to 1.25
      // MiB. The bound keeps a small tensor from holding a very large block.
      if (it != by_size_.end() && it->first <= std::max(size + size / 4, size + kPage)) {
        std::byte* p = it->second->data;
        // The block's own size is returned, not the requested one, because give_back and
        // raw_release count and free by it.
        const size_t got = it->second->size;
        lru_.erase(it->second);
        by_size_.erase(it);
        cached_ -= got;
        active_ += got;
        return {p, got};
      }
    }
    std::byte* p = raw_allocate(size);
    if (!p) {
      clear();  // give cached memory back and try once more
      p = raw_allocate(size);
      if (!p) throw std::bad_alloc();
    }
    std::lock_guard lock(mutex_);
    active_ += size;
    return {p, size};
  }

  // Blocks to free are collected under the lock and released after it, so a slow munmap does not
  // hold up other threads.
  void give_back(std::byte* p, size_t size) {
    std::list<Block> evicted;
    {
      std::lock_guard lock(mutex_);
      active_ -= size;
      // A block larger than the whole limit skips the cache; inserting it would push out every
      // older block before going itself.
      if (size > limit_) {
        evicted.push_back({p, size});
      } else {
        lru_.push_back({p, size});
        // List iterators stay valid while other elements come and go, so the index can point into
        // the list.
        by_size_.emplace(size, std::prev(lru_.end()));
        cached_ += size;
        evict_locked(evicted);
      }
    }
    for (auto& b : evicted) raw_release(b.data, b.size);
  }

  size_t set_limit(size_t limit) {
    std::list<Block> evicted;
    size_t previous;
    {
      std::lock_guard lock(mutex_);
      previous = limit_;
      limit_ = limit;
      evict_locked(evicted);
    }
    for (auto& b : evicted) raw_release(b.data, b.size);
    return previous;
  }

  // The list is swapped out in one step under the lock. Bytes in use by tensors are not touched,
  // so active_ keeps its value.
  void clear() {
    std::list<Block> evicted;
    {
      std::lock_guard lock(mutex_);
      evicted.swap(lru_);
      by_size_.clear();
      cached_ = 0;
    }
    for (auto& b : evicted) raw_release(b.data, b.size);
    malloc_trim(0);
  }

  size_t limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  size_t cached() {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  size_t active() {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  struct Block {
    std::byte* data;
    size_t size;
  };

  // Needs mutex_ held by the caller. Drops the blocks that were given back longest ago until the
  // total fits, moving them to `out` for the caller to release.
  void evict_locked(std::list<Block>& out) {
    while (cached_ > limit_ && !lru_.empty()) {
      Block b = lru_.front();
      // Several blocks can share a size, so the entries from the first equal key on are compared
      // by iterator until the one for the front block is found. It must go before pop_front makes
      // that iterator invalid.
      for (auto it = by_size_.find(b.size); it != by_size_.end(); ++it) {
        if (it->second == lru_.begin()) {
          by_size_.erase(it);
          break;
        }
      }
      lru_.pop_front();
      cached_ -= b.size;
      out.push_back(b);
    }
  }

  std::mutex mutex_;
  std::list<Block> lru_;
  std::multimap<size_t, std::list<Block>::iterator> by_size_;
  size_t limit_ = size_t{1} << 30;
  size_t cached_ = 0;
  size_t active_ = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // outlives every static tensor
  return *c;
}

class Allocation final : public Storage {
 public:
  Allocation(std::byte* p, size_t size) : Storage(p, size) {}
  ~Allocation() override { cache().give_back(data(), size()); }
};

class Mapping final : public Storage {
 public:
  Mapping(std::byte* p, size_t size) : Storage(p, size) {}
  ~Mapping() override {
    if (size() > 0) munmap(data(), size());
  }
  void release_pages(size_t offset, size_t size) override {
    // Leaving here for an offset past the end also keeps the subtraction below from wrapping
    // around.
    if (offset >= this->size()) return;
    size = std::min(size, this->size() - offset);
    // The mapping starts on a page; round the start up and the end down to whole pages.
    const size_t begin = (offset + kPage - 1) / kPage * kPage, end = (offset + size) / kPage * kPage;
    // Only whole pages go, so neighbouring bytes outside the range are kept. Offset 100 and size
    // 10000 give begin 4096 and end 8192, one page.
    if (begin < end) madvise(data() + begin, end - begin, MADV_DONTNEED);
  }
};

}  // namespace

std::shared_ptr<Storage> allocate(size_t bytes) {
  const size_t size = rounded(bytes);
  const auto block = cache().take(size);
  // Until the Allocation exists nothing owns the block, so a failure to create it must return the
  // block by hand.
  try {
    return std::make_shared<Allocation>(block.data, block.size);
  } catch (...) {
    cache().give_back(block.data, block.size);
    throw;
  }
}

std::shared_ptr<Storage> map_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw std::system_error(EINVAL, std::generic_category(), path + " is not a regular file");
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* p = nullptr;
  // mmap refuses a length of 0, so an empty file keeps a null pointer, and the destructor of
  // Mapping skips munmap for it.
  if (size > 0) {
    // Private and writable: a write to a tensor over the file (an in-place update, say)
    // changes a private copy of that page, never the file, and never faults.
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      close(fd);
      throw std::system_error(e, std::generic_category(), path);
    }
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return std::make_shared<Mapping>(static_cast<std::byte*>(p), size);
}

void populate(const void* p, size_t n, bool for_write) {
  if (n == 0) return;
  auto* bytes = static_cast<std::byte*>(const_cast<void*>(p));
  // Whole pages only: the first from the page p is on, the last the one n - 1 bytes on lies in.
  const auto first = reinterpret_cast<uintptr_t>(bytes) / kPage * kPage;
  const auto end = (reinterpret_cast<uintptr_t>(bytes) + n + kPage - 1) / kPage * kPage;
  if (madvise(reinterpret_cast<void*>(first), end - first, for_write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0)
    return;
  // Fallback when the kernel refuses the advice: volatile accesses touch the pages one by one.
  // Writing a byte back to itself forces a writable page and leaves the contents as they were.
  volatile std::byte* v = bytes;
  for (size_t i = 0; i < n; i += kPage) {
    if (for_write) v[i] = v[i];
    else (void)v[i];
  }
  // The steps start at p, which need not be on a page boundary. With p 4000 bytes into a page and
  // n = 200, the loop touches only the first page, and this access reaches the second.
  if (for_write) v[n - 1] = v[n - 1];
  else (void)v[n - 1];
}

void fault_in_large(void* p, size_t n, bool zero) {
  auto* bytes = static_cast<std::byte*>(p);
  if (n < kHuge) {
    if (zero) std::memset(bytes, 0, n);
    return;
  }
  madvise(bytes, n, MADV_HUGEPAGE);
  // Two large pages per chunk, so when the storage starts on a large page no two chunks share one.
  constexpr size_t chunk = size_t{4} << 20;
  parallel_for((n + chunk - 1) / chunk, 1, [&](size_t c0, size_t c1) {
    const size_t begin = c0 * chunk, size = std::min(n, c1 * chunk) - begin;
    if (zero) std::memset(bytes + begin, 0, size);
    else populate(bytes + begin, size, true);
  });
}

size_t set_cache_limit(size_t bytes) { return cache().set_limit(bytes); }
size_t cache_limit() { return cache().limit(); }
void clear_cache() { cache().clear(); }
size_t cache_memory() { return cache().cached(); }
size_t active_memory() { return cache().active(); }

}  // namespace qf::tensor
