// Byte-order helpers for tests that build or inspect files byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvtest {

using Bytes = std::vector<uint8_t>;

// Little-endian values at byte offset p.
uint32_t le16(const Bytes& b, size_t p);
uint32_t le32(const Bytes& b, size_t p);
// Appends the low n bytes of v, most significant first.
void put_be(Bytes& b, uint64_t v, int n);

}  // namespace tvtest
