/*
 * Holds a growable byte buffer in an anonymous memory mapping that it owns. `reserve` maps the
 * first block, starting on a 2 MiB boundary once it is that large, and enlarges it later with
 * `mremap`; `append` grows by doubling, at least to 64 KiB. `spare` and `commit` let a reader fill
 * the unused tail in place and then count what arrived. Moving leaves the source empty, so only
 * one buffer ever unmaps a given mapping.
 */
#include "image_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace app_lib {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kFirstGrowth = std::size_t{64} << 10;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// `n` rounded up to a multiple of `step` (a power of two); 0 when that overflows.
std::size_t round_up(std::size_t n, std::size_t step) {
  // Example: round_up(5000, 4096) is 8192; a value within `step - 1` of the maximum gives 0, which
  // `reserve` reports as ENOMEM.
  if (n > std::numeric_limits<std::size_t>::max() - (step - 1)) return 0;
  return (n + step - 1) & ~(step - 1);
}

// Small buffers get plain pages; from 2 MiB on, whole huge pages.
std::size_t mapped_length(std::size_t capacity) {
  return round_up(capacity, capacity < kHugePage ? page_size() : kHugePage);
}

void advise_huge(char* start, std::size_t length) {
  // Advice only: where the kernel has no huge pages the buffer works all the same.
  if (length >= kHugePage) ::madvise(start, length, MADV_HUGEPAGE);
}

// `length` bytes starting at a 2 MiB boundary when the length is that large: the
// kernel backs only aligned 2 MiB ranges with huge pages.
std::expected<char*, int> map_fresh(std::size_t length) {
  const std::size_t align = length >= kHugePage ? kHugePage : page_size();
  // mmap returns a page-aligned start, so at most `align - page_size()` bytes come before the next
  // boundary. For 4 MiB with 4 KiB pages, 6 MiB - 4 KiB is mapped; the head before the boundary
  // and the tail past `length` are then unmapped.
  const std::size_t padded = length + (align - page_size());
  if (padded < length) return std::unexpected(ENOMEM);
  void* mapped = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return std::unexpected(errno);
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t tail = start + padded - (aligned + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  char* data = reinterpret_cast<char*>(aligned);
  advise_huge(data, length);
  return data;
}

}  // namespace

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
  if (this != &other) {
    // `old` takes the current mapping, and its destructor unmaps it when this block ends.
    ImageBuffer old(std::move(*this));
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

ImageBuffer::~ImageBuffer() {
  // `capacity` is always the mapped length that `reserve` set, so the whole mapping is released.
  if (data) ::munmap(data, capacity);
}

std::expected<void, int> reserve(ImageBuffer& buffer, std::size_t capacity) {
  // A buffer never shrinks. Its new capacity is the rounded mapped length, which may exceed the
  // requested size.
  if (capacity <= buffer.capacity) return {};
  const std::size_t length = mapped_length(capacity);
  if (length == 0) return std::unexpected(ENOMEM);
  if (!buffer.data) {
    auto mapped = map_fresh(length);
    if (!mapped) return std::unexpected(mapped.error());
    buffer.data = *mapped;
  } else {
    // The kernel moves page tables, not bytes: growing costs no copy.
    void* moved = ::mremap(buffer.data, buffer.capacity, length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return std::unexpected(errno);
    buffer.data = static_cast<char*>(moved);
    advise_huge(buffer.data, length);
  }
  buffer.capacity = length;
  return {};
}

std::expected<void, int> append(ImageBuffer& buffer, std::span<const char> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > buffer.capacity - buffer.size) {
    const std::size_t needed = buffer.size + bytes.size();
    if (needed < buffer.size) return std::unexpected(ENOMEM);
    // Doubling is skipped when it would overflow. For example, size 100 and capacity 64 KiB with
    // 70 KiB to add gives max(70 KiB + 100, 128 KiB, 64 KiB) = 128 KiB.
    const std::size_t doubled = buffer.capacity > std::numeric_limits<std::size_t>::max() / 2
                                    ? needed
                                    : buffer.capacity * 2;
    if (auto grown = reserve(buffer, std::max({needed, doubled, kFirstGrowth})); !grown) return grown;
  }
  std::memcpy(buffer.data + buffer.size, bytes.data(), bytes.size());
  buffer.size += bytes.size();
  return {};
}

std::span<char> spare(ImageBuffer& buffer) {
  if (!buffer.data) return {};
  return {buffer.data + buffer.size, buffer.capacity - buffer.size};
}

// Clamped to the spare room, so `size` never passes `capacity`.
void commit(ImageBuffer& buffer, std::size_t filled) { buffer.size += std::min(filled, buffer.capacity - buffer.size); }

std::span<const char> contents(const ImageBuffer& buffer) {
  if (!buffer.data) return {};
  return {buffer.data, buffer.size};
}

}  // namespace app_lib
