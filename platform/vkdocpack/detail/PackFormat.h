#pragma once

#include <cstddef>
#include <cstdint>

// The byte layout shared by the pack writer and reader (documented in
// JsonDocumentPackWriter.h).
namespace zq::pack {

constexpr char kHeaderMagic[8] = {'Z', 'Q', 'J', 'D', 'P', 'A', 'C', 'K'};
constexpr char kTrailerMagic[8] = {'Z', 'Q', 'J', 'D', 'T', 'A', 'I', 'L'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kTrailerBytes = 20;

inline void PutLe(unsigned char* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t GetLe(const unsigned char* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace zq::pack
