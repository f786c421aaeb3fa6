// Checksums of compact clip files: CRC-32 (reflected polynomial 0xEDB88320,
// file version 1) and CRC-32C (reflected polynomial 0x82F63B78, version 2),
// both with initial value and final xor 0xFFFFFFFF. CRC-32C is what the
// SSE4.2 instruction computes, about three times as fast as the tables; the
// tables (eight bytes a step) serve processors without it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define PELM_CRC32C_HARDWARE 1
#endif

namespace pelm {
namespace clipmgr {

// Tables for `Poly`: table k maps a byte to its contribution k bytes further on.
template <uint32_t Poly>
const std::array<std::array<uint32_t, 256>, 8>& CrcTables() {
  using Tables = std::array<std::array<uint32_t, 256>, 8>;
  static const Tables t = [] {
    Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? Poly ^ (c >> 1) : c >> 1;
      tables[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) {
        const uint32_t prev = tables[k - 1][i];
        tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFu];
      }
    }
    return tables;
  }();
  return t;
}

// The CRC of `len` bytes for the reflected polynomial `Poly`, by tables.
template <uint32_t Poly>
uint32_t CrcByTables(const uint8_t* data, size_t len) {
  const auto& t = CrcTables<Poly>();
  uint32_t crc = 0xFFFFFFFFu;
  for (; len >= 8; data += 8, len -= 8) {
    const uint32_t lo = crc ^ (uint32_t{data[0]} | (uint32_t{data[1]} << 8) |
                               (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24));
    const uint32_t hi = uint32_t{data[4]} | (uint32_t{data[5]} << 8) | (uint32_t{data[6]} << 16) |
                        (uint32_t{data[7]} << 24);
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; len > 0; ++data, --len) crc = t[0][(crc ^ *data) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

constexpr uint32_t kCrc32Poly = 0xEDB88320u;
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;

#if defined(PELM_CRC32C_HARDWARE)
// CRC-32C by the SSE4.2 instruction; only where the processor has it.
__attribute__((target("sse4.2"))) inline uint32_t Crc32cByInstruction(const uint8_t* data,
                                                                      size_t len) {
  uint64_t crc = 0xFFFFFFFFu;
  for (; len >= 8; data += 8, len -= 8) {
    uint64_t v;
    std::memcpy(&v, data, sizeof v);
    crc = _mm_crc32_u64(crc, v);
  }
  uint32_t c = static_cast<uint32_t>(crc);
  for (; len > 0; ++data, --len) c = _mm_crc32_u8(c, *data);
  return c ^ 0xFFFFFFFFu;
}

inline bool HasCrc32cInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

// CRC-32C of `len` bytes, by the instruction where there is one.
inline uint32_t Crc32c(const uint8_t* data, size_t len) {
#if defined(PELM_CRC32C_HARDWARE)
  if (HasCrc32cInstruction()) return Crc32cByInstruction(data, len);
#endif
  return CrcByTables<kCrc32cPoly>(data, len);
}

}  // namespace clipmgr
}  // namespace pelm
