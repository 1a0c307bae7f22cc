#include <cstdint>
#include <cstring>
#include <string_view>

#include "siphash.hpp"
#include "tesra/registry.hpp"

namespace tesra {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

inline void SipHasher13::round() noexcept {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

inline void SipHasher13::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  round();  // one compression round
  v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  if (tail_size_ > 0) {
    while (size > 0 && tail_size_ < 8) {
      tail_[tail_size_++] = *p++;
      --size;
    }
    if (tail_size_ < 8) return;
    compress(load_le64(tail_));
    tail_size_ = 0;
  }
  while (size >= 8) {
    compress(load_le64(p));
    p += 8;
    size -= 8;
  }
  std::memcpy(tail_, p, size);
  tail_size_ = size;
}

std::uint64_t SipHasher13::finish() const noexcept {
  SipHasher13 s = *this;
  std::uint64_t b = static_cast<std::uint64_t>(s.length_ & 0xFF) << 56;
  for (std::size_t i = 0; i < s.tail_size_; ++i) b |= static_cast<std::uint64_t>(s.tail_[i]) << (8 * i);
  s.compress(b);
  s.v2_ ^= 0xFF;
  s.round();  // three finalisation rounds
  s.round();
  s.round();
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  SipHasher13 h(k0, k1);
  h.write(data.data(), data.size());
  return h.finish();
}

}  // namespace tesra
