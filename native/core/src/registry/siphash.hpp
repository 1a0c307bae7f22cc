// Incremental SipHash-1-3 (one compression round, three finalisation rounds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesra {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;
  void write(const void* data, std::size_t size) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  void round() noexcept;
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  unsigned char tail_[8] = {};
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tesra
