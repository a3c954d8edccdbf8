// Shared storage of tensors (allocations and mapped files) and the buffer cache.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qf::tensor {

// A block of bytes that tensors view. Allocations come from the buffer cache and go back to it
// when the last tensor viewing them is gone; mapped files are unmapped then.
class Storage {
 public:
  virtual ~Storage() = default;
  std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives the whole pages inside [offset, offset + size) back to the system where they can be
  // had again: a mapped file's pages read back from the file when touched (so any change made
  // to them is lost). Other storages keep their memory.
  virtual void release_pages(size_t offset, size_t size) { (void)offset, (void)size; }

 protected:
  Storage(std::byte* data, size_t size) : data_(data), size_(size) {}

 private:
  std::byte* data_;
  size_t size_;
};

// A new allocation of at least `bytes` bytes, aligned to 64 bytes, contents unspecified.
// Throws std::bad_alloc when memory is exhausted.
std::shared_ptr<Storage> allocate(size_t bytes);

// Maps a whole file privately: writes through tensors change private pages, not the file.
// Empty files give a storage of size 0.
// Throws std::system_error naming the path when the file cannot be opened or mapped.
std::shared_ptr<Storage> map_file(const std::string& path);

// Brings the pages of [p, p + n) into memory in one pass (for reading, or for writing), far
// cheaper than faulting them in one at a time; where the system cannot, touches each page.
void populate(const void* p, size_t n, bool for_write);

// For new storage of 2 MiB or more (which starts on a large page): asks for large pages over
// [p, p + n) and faults them in over the pool a few MiB at a time, zeroing them when `zero`.
// Smaller storage is only zeroed when `zero`.
void fault_in_large(void* p, size_t n, bool zero);

// The cache keeps released allocations for reuse up to a limit in bytes. Blocks of 1 MiB and
// more are anonymous memory mappings, so releasing them gives the pages back to the system.
size_t set_cache_limit(size_t bytes);  // returns the previous limit
size_t cache_limit();
void clear_cache();                    // releases every cached block, then trims the C heap
size_t cache_memory();                 // bytes held in the cache
size_t active_memory();                // bytes in allocations that tensors still use

}  // namespace qf::tensor
