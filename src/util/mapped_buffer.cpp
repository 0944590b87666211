#include "util/mapped_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/system_error.h"

namespace util {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMinCapacity = size_t{64} << 10;
// From this capacity on, the buffer sits on huge-page boundaries and asks
// for huge pages; below it a huge page would mostly be waste.
constexpr size_t kHugeFrom = size_t{4} << 20;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Maps `size` bytes of address space starting on a huge-page boundary, so
// that huge pages can back all of it and mremap can move them whole.
void* MapAligned(size_t size, int prot) {
  const size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return MAP_FAILED;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) {
    munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  }
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

MappedBuffer::~MappedBuffer() { Release(); }

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void MappedBuffer::Release() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

Error MappedBuffer::Reserve(size_t min_free) {
  if (capacity_ - size_ >= min_free) return Error();
  if (min_free > SIZE_MAX / 4 - size_) {
    return SystemError("growing buffer", ENOMEM);
  }
  size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
  while (capacity - size_ < min_free) capacity *= 2;
  const bool huge = capacity >= kHugeFrom;
  if (huge) capacity = RoundUp(capacity, kHugePage);

  void* grown = MAP_FAILED;
  if (data_ == nullptr) {
    grown = huge ? MapAligned(capacity, PROT_READ | PROT_WRITE)
                 : mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (!huge) {
    grown = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  } else {
    // Grow in place when the address space after the buffer is free;
    // otherwise move the page tables to a fresh huge-page-aligned range
    // (MREMAP_FIXED replaces the placeholder mapping there).
    if (reinterpret_cast<uintptr_t>(data_) % kHugePage == 0) {
      grown = mremap(data_, capacity_, capacity, 0);
    }
    if (grown == MAP_FAILED) {
      void* target = MapAligned(capacity, PROT_NONE);
      if (target != MAP_FAILED) {
        grown = mremap(data_, capacity_, capacity,
                       MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (grown == MAP_FAILED) munmap(target, capacity);
      }
    }
  }
  if (grown == MAP_FAILED) return SystemError("growing buffer", errno);
  // Advice is per mapping range; the grown part needs it too. Failure only
  // costs speed.
  if (huge) madvise(grown, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return Error();
}

Error MappedBuffer::Append(std::string_view bytes) {
  if (Error error = Reserve(bytes.size())) return error;
  if (!bytes.empty()) std::memcpy(free_space(), bytes.data(), bytes.size());
  Commit(bytes.size());
  return Error();
}

}  // namespace util
