// A byte buffer for a whole firmware image, cheap to fill.
//
// Fresh memory costs a page fault every 4 KiB; an image of hundreds of MiB spends more
// time in those faults than in the network. The buffer's memory comes straight from
// the kernel, aligned to 2 MiB and marked for transparent huge pages, so filling it
// costs one fault per 2 MiB. It grows in place (mremap), never by copying.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

namespace app_lib {

struct ImageBuffer {
  char* data = nullptr;
  std::size_t size = 0;      // bytes filled
  std::size_t capacity = 0;  // bytes mapped

  ImageBuffer() = default;
  ImageBuffer(ImageBuffer&& other) noexcept;
  ImageBuffer& operator=(ImageBuffer&& other) noexcept;
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer();
};

// Room for at least `capacity` bytes in all; the error is the system's error number.
std::expected<void, int> reserve(ImageBuffer& buffer, std::size_t capacity);
// Appends the bytes, growing the buffer (at least doubling it) when they do not fit.
std::expected<void, int> append(ImageBuffer& buffer, std::span<const char> bytes);
// The room behind the filled bytes, to be filled in place; `commit` counts what was.
std::span<char> spare(ImageBuffer& buffer);
void commit(ImageBuffer& buffer, std::size_t filled);
std::span<const char> contents(const ImageBuffer& buffer);

}  // namespace app_lib
