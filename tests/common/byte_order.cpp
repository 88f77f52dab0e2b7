/*
 * Builds and splits integers by shifting, so host byte order doesn't matter.
 */
#include "byte_order.h"

namespace tvtest {

uint32_t le16(const Bytes& b, size_t p) {
    return b[p] | (b[p + 1] << 8);
}

uint32_t le32(const Bytes& b, size_t p) {
    return le16(b, p) | (le16(b, p + 2) << 16);
}

void put_be(Bytes& b, uint64_t v, int n) {
    // With n = 2, 0x1234 appends 0x12, then 0x34.
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace tvtest
