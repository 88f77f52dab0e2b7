// ZiDezavo pixel memory.
//
// cMemUtils owns every allocation of pixel memory of the library.
//  - Flat bitmaps get one block. A row holds the width rounded up to a
//    multiple of 4 pixels, so stride = pixel size * ((width + 3) & ~3) bytes,
//    and the block also rounds the height up to a multiple of 4 rows. The
//    spare columns and rows are never initialised; they let row kernels run
//    four pixels at a time without a tail.
//  - Tiled bitmaps get a table of blocks of at most kMaxTileBytes (10 MiB).
//    Every tile but the last holds `tile height` = kMaxTileBytes / stride
//    rows; row r lies in tile r / tileHeight at row r % tileHeight.
// Sizes and counts are signed 32-bit. Allocation failures are reported as a
// null result, never thrown: the bitmap classes turn them into
// cOutOfMemoryException. All operations are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZiDezavo {

class cMemUtils {
  public:
    static constexpr int32_t kMaxTileBytes = 10485760;

    // Thin wrappers of malloc, calloc and free.
    static void* Malloc(uint64_t pSize);
    static void* Calloc(uint64_t pCount, uint64_t pSize);
    static void Free(void* pBlock);

    // An uninitialised block of stride * (height rounded up to 4) bytes, the
    // product taken in 64 bits; sets pStride by the row padding rule. Makes no
    // argument check (its callers do). Returns null when the allocation fails
    // or the stride does not fit in 32 bits.
    static void* BitmapAlloc(int32_t pWidth, int32_t pHeight, int32_t pPixelByteSize,
                             int32_t& pStride);
    static void BitmapFree(void* pBlock);
    // The stride of the row padding rule; -1 when it does not fit in 32 bits.
    static int32_t GetBitmapStride(int32_t pWidth, int32_t pPixelByteSize);

    // A table of tiles (see the header comment); writes the three outputs only
    // on success. Throws cArgumentException for a width, height or pixel size
    // below 1 and cInvalidOperationException "Scanline width exceeds max tile
    // size." for a stride above kMaxTileBytes. Returns null, with nothing left
    // allocated, when memory runs out.
    static uint8_t** TiledBitmapAlloc(int32_t pWidth, int32_t pHeight, int32_t pPixelByteSize,
                                      int32_t& pStride, int32_t& pTileCount, int32_t& pTileHeight);
    // Releases every tile and the table. Throws cArgumentException for a null
    // table or a count or height below 1; a table holding null entries is
    // released completely, then cInvalidOperationException is thrown.
    static void TiledBitmapFree(uint8_t** pTiles, int32_t pTileCount, int32_t pTileHeight);

    // Copies pByteCount bytes after proving that [pDst, pDst + pByteCount)
    // lies inside [pBlockStart, pBlockStart + pBlockLength); the ranges must
    // not overlap. Throws cArgumentNullException / cArgumentException.
    static void SafeMemCopy(void* pDst, const void* pSrc, uint32_t pByteCount,
                            const void* pBlockStart, uint32_t pBlockLength);

    // Debugging helpers: MarkBounds and CheckBounds do nothing; MarkByte
    // writes the guard byte of its address; CheckByte stops the process when
    // the byte differs from it.
    static void MarkBounds(void* pBlock, uint64_t pLength);
    static void CheckBounds(void* pBlock);
    static void MarkByte(uint8_t* pAddress);
    static void CheckByte(const uint8_t* pAddress);
    // The guard byte of an address: byte (address mod 4) of the guard value,
    // least significant byte first.
    static uint8_t GuardByte(const void* pAddress);
};

}  // namespace ZiDezavo
