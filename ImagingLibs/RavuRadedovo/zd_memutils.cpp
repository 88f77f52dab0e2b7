/*
 * Takes pixel memory from the C heap, either as one padded block or as a table of tiles, and gives
 * it back. Both layouts get their sizes from the same two padding helpers, which work in 64 bits,
 * so GetBitmapStride agrees with what an allocation reports. Running out of memory comes back as
 * null, while bad arguments to the tiled calls and to SafeMemCopy throw. The guard functions share
 * one constant, and CheckByte expects a byte that MarkByte wrote at the same address.
 */
#include "zd_memutils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zd_exceptions.h"
#include "wq_log.h"

namespace ZiDezavo {

namespace {

constexpr uint32_t kGuardValue = 0xA5C3E10Fu;

// Adding 3 and clearing the low two bits rounds the width up: 5 pixels of 3 bytes give 8 * 3 = 24.
// Widening before the addition keeps a width near INT32_MAX from overflowing.
int64_t PaddedStride(int32_t pWidth, int32_t pPixelByteSize) {
    return static_cast<int64_t>(pPixelByteSize) *
           ((static_cast<int64_t>(pWidth) + 3) & ~int64_t{3});
}

int64_t PaddedHeight(int32_t pHeight) {
    return (static_cast<int64_t>(pHeight) + 3) & ~int64_t{3};
}

}  // namespace

void* cMemUtils::Malloc(uint64_t pSize) {
    return std::malloc(static_cast<size_t>(pSize));
}

void* cMemUtils::Calloc(uint64_t pCount, uint64_t pSize) {
    return std::calloc(static_cast<size_t>(pCount), static_cast<size_t>(pSize));
}

void cMemUtils::Free(void* pBlock) {
    std::free(pBlock);
}

void* cMemUtils::BitmapAlloc(int32_t pWidth, int32_t pHeight, int32_t pPixelByteSize,
                             int32_t& pStride) {
    const int64_t stride = PaddedStride(pWidth, pPixelByteSize);
    // With a positive pixel size, a width of -4 or less gives a negative stride, which would turn
    // into a huge size_t below.
    if (stride < 0 || stride > INT32_MAX) return nullptr;
    // Set before the allocation is tried, so a null result can still leave pStride changed.
    pStride = static_cast<int32_t>(stride);
    const int64_t rows = PaddedHeight(pHeight);
    if (rows < 0) return nullptr;
    return std::malloc(static_cast<size_t>(stride * rows));
}

void cMemUtils::BitmapFree(void* pBlock) {
    std::free(pBlock);
}

// Gives -1 for a negative stride as well, the same cases in which BitmapAlloc refuses the width.
int32_t cMemUtils::GetBitmapStride(int32_t pWidth, int32_t pPixelByteSize) {
    const int64_t stride = PaddedStride(pWidth, pPixelByteSize);
    return (stride < 0 || stride > INT32_MAX) ? -1 : static_cast<int32_t>(stride);
}

uint8_t** cMemUtils::TiledBitmapAlloc(int32_t pWidth, int32_t pHeight, int32_t pPixelByteSize,
                                      int32_t& pStride, int32_t& pTileCount, int32_t& pTileHeight) {
    if (pWidth < 1) ZD_THROW(cArgumentException, "Argument 'pWidth' cannot be less or equal to 0.");
    if (pHeight < 1)
        ZD_THROW(cArgumentException, "Argument 'pHeight' cannot be less or equal to 0.");
    if (pPixelByteSize < 1)
        ZD_THROW(cArgumentException, "Argument 'pPixelByteSize' cannot be less or equal to 0.");
    const int64_t stride64 = PaddedStride(pWidth, pPixelByteSize);
    // Passing this test makes tileHeight at least 1, and the argument checks make stride at least
    // 4, so neither division below can be by zero.
    if (stride64 > kMaxTileBytes)
        ZD_THROW(cInvalidOperationException, "Scanline width exceeds max tile size.");
    const int32_t stride = static_cast<int32_t>(stride64);
    const int32_t tileHeight = kMaxTileBytes / stride;
    const int64_t paddedHeight = PaddedHeight(pHeight);
    // The count is rounded up. A stride of 4000 gives 2621 rows per tile, so 6001 rows, padded to
    // 6004, need 3 tiles, the last holding 6004 - 5242 = 762 rows.
    int64_t tileCount = paddedHeight / tileHeight;
    if (tileHeight * tileCount < paddedHeight) ++tileCount;
    const int64_t lastRows = paddedHeight - tileHeight * (tileCount - 1);

    // The table starts zeroed so that the cleanup after a failure can free every entry; those
    // never reached are null, which free ignores.
    auto* tiles =
        static_cast<uint8_t**>(std::calloc(static_cast<size_t>(tileCount), sizeof(uint8_t*)));
    bool failed = tiles == nullptr;
    if (!failed) {
        for (int64_t t = 0; t + 1 < tileCount; ++t) {
            tiles[t] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(tileHeight) * stride));
            if (tiles[t] == nullptr) {
                failed = true;
                break;
            }
        }
        if (!failed) {
            tiles[tileCount - 1] =
                static_cast<uint8_t*>(std::malloc(static_cast<size_t>(lastRows) * stride));
            failed = tiles[tileCount - 1] == nullptr;
        }
    }
    if (failed) {
        if (tiles != nullptr) {
            for (int64_t t = 0; t < tileCount; ++t) std::free(tiles[t]);
            std::free(tiles);
        }
        return nullptr;
    }
    pStride = stride;
    pTileCount = static_cast<int32_t>(tileCount);
    pTileHeight = tileHeight;
    return tiles;
}

void cMemUtils::TiledBitmapFree(uint8_t** pTiles, int32_t pTileCount, int32_t pTileHeight) {
    if (pTiles == nullptr) ZD_THROW(cArgumentException, "Argument 'pTiles' cannot be null.");
    if (pTileCount < 1)
        ZD_THROW(cArgumentException, "Argument 'pTileCount' cannot be less or equal to 0.");
    if (pTileHeight < 1)
        ZD_THROW(cArgumentException, "Argument 'pTileHeight' cannot be less or equal to 0.");
    // A null entry is only noted here, so the other tiles and the table are released before the
    // exception leaves.
    bool sawNull = false;
    for (int32_t t = 0; t < pTileCount; ++t) {
        if (pTiles[t] != nullptr) {
            std::free(pTiles[t]);
            pTiles[t] = nullptr;
        } else {
            sawNull = true;
        }
    }
    std::free(pTiles);
    if (sawNull)
        ZD_THROW(cInvalidOperationException, "Tiles array contains one or several null tiles.");
}

void cMemUtils::SafeMemCopy(void* pDst, const void* pSrc, uint32_t pByteCount,
                            const void* pBlockStart, uint32_t pBlockLength) {
    if (pBlockStart == nullptr)
        ZD_THROW(cArgumentNullException, "Argument 'pBlockStart' cannot be null.");
    if (pSrc == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pSrc' cannot be null.");
    if (pByteCount == 0)
        ZD_THROW(cArgumentException, "Argument 'pByteCount' must be greater than zero.");
    if (pBlockLength == 0)
        ZD_THROW(cArgumentException, "Argument 'pBlockLength' must be greater than zero.");
    // Compare as unsigned integers, widened so that no sum can wrap.
    const auto dst = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(pDst));
    const auto start = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(pBlockStart));
    const unsigned __int128 end = start + pBlockLength;
    if (dst < start)
        ZD_THROW(cArgumentException, "Argument 'pDst' cannot be less than 'pBlockStart'.");
    if (dst >= end)
        ZD_THROW(
            cArgumentException,
            "Argument 'pDst' cannot be greater than or equal to 'pBlockStart + pBlockLength'.");
    // The end is exclusive: for 16 bytes at address 1000 it is 1016, so copying 4 bytes to 1012
    // passes and 5 throws.
    if (dst + pByteCount > end)
        ZD_THROW(cArgumentException, "Cannot copy outside of memory block.");
    std::memcpy(pDst, pSrc, pByteCount);
}

void cMemUtils::MarkBounds(void*, uint64_t) {}
void cMemUtils::CheckBounds(void*) {}

// The shift is 8 bits per step of the address within its group of four: an address with remainder
// 2 shifts by 16 and gives 0xC3.
uint8_t cMemUtils::GuardByte(const void* pAddress) {
    const unsigned shift = 8u * static_cast<unsigned>(reinterpret_cast<uintptr_t>(pAddress) & 3u);
    return static_cast<uint8_t>((kGuardValue >> shift) & 0xFFu);
}

void cMemUtils::MarkByte(uint8_t* pAddress) {
    *pAddress = GuardByte(pAddress);
}

void cMemUtils::CheckByte(const uint8_t* pAddress) {
    if (*pAddress == GuardByte(pAddress)) return;
    wq_log("ZiDezavo: memory corruption detected at %p\n", static_cast<const void*>(pAddress));
    std::abort();
}

}  // namespace ZiDezavo
