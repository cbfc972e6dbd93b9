// An allocator that wipes every block with OPENSSL_cleanse before it goes back to the heap,
// for containers that hold secrets: whatever the container copied, moved or outgrew on the
// way, no byte of it is left behind in freed memory.
#ifndef TKRTC_BASE_WIPING_ALLOCATOR_H
#define TKRTC_BASE_WIPING_ALLOCATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace tkrtc {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T *p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U> &) const noexcept {
    return true;
  }
};

// Text that may hold a secret (a TURN password in an ICE server URI). A short text lives
// inside the string object itself, so a container of them uses the wiping allocator too.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;

// A fixed-size secret (a key) that wipes itself when it goes. Copies are plain copies, each of
// which wipes itself in turn; it reads and converts like the std::array it is.
template <std::size_t N>
struct WipedBytes : std::array<uint8_t, N> {
  WipedBytes() = default;
  WipedBytes(const std::array<uint8_t, N> &bytes) : std::array<uint8_t, N>(bytes) {}
  WipedBytes(const WipedBytes &) = default;
  WipedBytes &operator=(const WipedBytes &) = default;
  WipedBytes &operator=(const std::array<uint8_t, N> &bytes) {
    std::array<uint8_t, N>::operator=(bytes);
    return *this;
  }
  ~WipedBytes() { OPENSSL_cleanse(this->data(), N); }
};

}  // namespace tkrtc

#endif  // TKRTC_BASE_WIPING_ALLOCATOR_H
