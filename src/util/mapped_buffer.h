// A byte buffer for output of unknown and possibly very large size, such as
// a program's standard output collected in memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace util {

// Bytes in an anonymous memory mapping that grows by moving page tables
// (mremap), so growing never copies the bytes already held. Large buffers
// ask for huge pages, because faulting in fresh 4 KiB pages one by one is
// what reading a few hundred megabytes costs most here. Move-only; not safe
// for concurrent use.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for at least `min_free` more bytes after the held ones and
  // returns where they start; fails only when memory cannot be mapped.
  Error Reserve(size_t min_free);
  char* free_space() { return data_ + size_; }
  size_t free_size() const { return capacity_ - size_; }

  // Counts `n` bytes written at free_space() as held.
  void Commit(size_t n) { size_ += n; }

  // Appends a copy of `bytes`.
  Error Append(std::string_view bytes);

  // Returns the memory to the system; the buffer is empty afterwards.
  void Release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace util
