// ZiDezavo bitmaps.
//
// Class tree:
//   cBitmap                       width, height, stride (bytes)
//     cBitmapLDR (abstract)       + owned colour space
//       cBitmapBGR8               3 x uint8 a pixel:  blue, green, red
//       cBitmapBGR16              3 x uint16 a pixel: blue, green, red (machine order)
//     cBitmapXYZ32                3 x float32 a pixel, flat
//     cBitmapXYZ32T               3 x float32 a pixel, tiled
//     cBitmapY32                  1 x float32 a pixel
//     cBitmapY8                   1 x uint8 a pixel
//     cBitmapU16T                 fPlanes x uint16 a pixel, tiled
//
// Conventions:
//  - Sizes are signed 32-bit and at least 1; strides are in bytes. Rows are
//    padded to a multiple of 4 pixels and flat arrays to a multiple of 4 rows
//    (see zd_memutils.h), so row kernels may touch up to three pixels past the
//    width inside the padding. Rows run top to bottom; row r of a flat bitmap
//    starts r * fStride bytes after fData, row r of a tiled one is
//    GetScanline(r).
//  - Pixel memory is owned by the bitmap, uninitialised after construction,
//    and never resized. An integer bitmap owns its colour space too (created
//    from an id or cloned); only that can be replaced after construction.
//  - The fields are public: the image utilities and the renderer read and
//    write the arrays directly. Treat the geometry as read-only.
//  - Every check throws by value (zd_exceptions.h), in the order documented,
//    before anything is changed; a constructor that throws leaves nothing
//    allocated.
#pragma once

#include <cstdint>
#include <cstring>

#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_math.h"
#include "zd_memutils.h"
#include "zd_transfer.h"

namespace ZiDezavo {

class cBitmapXYZ32;
class cBitmapBGR8;

class cBitmap {
  public:
    virtual ~cBitmap();
    virtual int32_t GetStride() const;
    // Not implemented by any class: throws cInvalidOperationException
    // "SwapWidthHeight() is not implemented for this class.".
    virtual void SwapWidthHeight();

    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fStride = 0;

  protected:
    cBitmap() = default;

  private:
    cBitmap(const cBitmap&) = delete;
    cBitmap& operator=(const cBitmap&) = delete;
};

class cBitmapLDR : public cBitmap {
  public:
    ~cBitmapLDR() override;

    // Linear values in the PCS (X, Y, Z) into a float bitmap of the same size.
    virtual void ToXYZ32(cBitmapXYZ32* pToXYZ32) = 0;
    // Linearised samples, blue, green, red order kept, no matrix.
    virtual void ToBGR32Linear(cBitmapXYZ32* pToBGR32) = 0;
    virtual int32_t GetBitsPerChannel() const = 0;  // 8 or 16
    virtual uint8_t* GetBitmapArray() = 0;

    // Still owned by the bitmap.
    cColorSpace* GetColorSpace() const { return fColorSpace; }
    // Keeps a clone of pColorSpace (cloned first, then the old one deleted);
    // a null pointer throws cArgumentNullException and changes nothing.
    void AssignColorSpace(const cColorSpace* pColorSpace);
    // cColorSpace::FromID; an unknown id throws and keeps the old space.
    void AssignColorSpace(eColorSpaceID pID);
    void GetWhiteBalance(float* x, float* y) const;

    cColorSpace* fColorSpace = nullptr;

  protected:
    cBitmapLDR() = default;
};

class cBitmapBGR8 : public cBitmapLDR {
  public:
    // Checks pWidth, then pHeight ("Argument pWidth must be greater than
    // zero."), allocates, creates the colour space with FromID.
    cBitmapBGR8(int32_t pWidth, int32_t pHeight, eColorSpaceID pColorSpaceID);
    // Same, keeping a clone of pReferentColorSpace (null refused first).
    cBitmapBGR8(int32_t pWidth, int32_t pHeight, const cColorSpace* pReferentColorSpace);
    // Initialised from caller data: checks width, height, stride >= 3 * width,
    // pointer; then copies with CopyFromBGR8.
    cBitmapBGR8(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                const uint8_t* pFromBGR8, eColorSpaceID pColorSpaceID);
    ~cBitmapBGR8() override;

    void ToXYZ32(cBitmapXYZ32* pToXYZ32) override;
    void ToXYZ32(cBitmapXYZ32* pToXYZ32, cTransferLUT_I8F32* pCustomTransferLUT, cMatrix33 pMatrix);
    void ToBGR32Linear(cBitmapXYZ32* pToBGR32) override;
    int32_t GetBitsPerChannel() const override;
    uint8_t* GetBitmapArray() override;
    uint8_t* GetBGR8() { return fData; }

    void FromXYZ32(cBitmapXYZ32* pFromXYZ32);
    void FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I8* pCustomTransferLUT,
                   cMatrix33 pMatrix);

    void CopyFromBGR8(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                      const uint8_t* pFromBGR8);
    void CopyToBGR8(uint8_t* pDstBGR8, int32_t pDstWidth, int32_t pDstHeight,
                    int32_t pDstStride) const;

    static uint8_t* AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride);
    static void FreeBitmapData(uint8_t* pBGR8);

    uint8_t* fData = nullptr;
};

class cBitmapBGR16 : public cBitmapLDR {
  public:
    cBitmapBGR16(int32_t pWidth, int32_t pHeight, eColorSpaceID pColorSpaceID);
    cBitmapBGR16(int32_t pWidth, int32_t pHeight, const cColorSpace* pReferentColorSpace);
    ~cBitmapBGR16() override;

    int32_t GetStride() const override;
    void ToXYZ32(cBitmapXYZ32* pToXYZ32) override;
    void ToBGR32Linear(cBitmapXYZ32* pToBGR32) override;
    int32_t GetBitsPerChannel() const override;
    uint8_t* GetBitmapArray() override;
    virtual uint16_t* GetImageData();

    void FromXYZ32(cBitmapXYZ32* pFromXYZ32);
    void FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I16* pCustomTransferLUT,
                   cMatrix33 pMatrix);
    // Sample depth conversions (v / 257 and v * 257).
    void ToBGR8(cBitmapBGR8* pToBGR8);
    void FromBGR8(cBitmapBGR8* pFromBGR8);

    // pFromStride in bytes.
    void CopyFromBGR16(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                       const uint8_t* pFromBGR16);
    // Little-endian red, green, blue rows -> blue, green, red in machine order.
    void CopyFromLittleEndianRGB16(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                                   const uint16_t* pFromLERGB16);

    // A new bitmap owned by the caller, initialised from caller data.
    static cBitmapBGR16* FromBGR16Data(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                                       const uint8_t* pFromBGR16, eColorSpaceID pColorSpaceID);
    static uint16_t* AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride);
    static void FreeBitmapData(uint16_t* pBGR16);

    uint16_t* fData = nullptr;
};

class cBitmapXYZ32 : public cBitmap {
  public:
    cBitmapXYZ32(int32_t pWidth, int32_t pHeight);
    // A copy with its own array; pFrom null is refused.
    explicit cBitmapXYZ32(const cBitmapXYZ32* pFrom);
    ~cBitmapXYZ32() override;

    // pFromStride in bytes; checks width, height, stride >= 12 * width, pointer.
    void CopyFromXYZ32(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                       const float* pFromXYZ32);
    float* GetImageData() const { return fData; }
    float* GetScanline(int32_t pRow) const {
        return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(fData) +
                                        static_cast<int64_t>(pRow) * fStride);
    }
    // Every pixel multiplied in place by the matrix.
    void Transform(cMatrix33 pMatrix);
    // Every float v written as a byte (0 below 0 and for NaN, 255 above 1,
    // else v * 255 truncated), channel order kept. Checks width, height,
    // pointer, then pToStride >= 3 * pToWidth.
    void BGRFloatToBGR8Data(int32_t pToWidth, int32_t pToHeight, int32_t pToStride,
                            uint8_t* pToBGR8) const;

    static float* AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride);
    static void FreeBitmapData(float* pXYZ32);

    float* fData = nullptr;
};

class cBitmapXYZ32T : public cBitmap {
  public:
    cBitmapXYZ32T(int32_t pWidth, int32_t pHeight);
    explicit cBitmapXYZ32T(const cBitmapXYZ32* pFrom);
    ~cBitmapXYZ32T() override;

    void CopyFromXYZ32(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                       const float* pFromXYZ32);
    // Row in 0 .. fHeight - 1 (not checked).
    float* GetScanline(int32_t pRow) const {
        return reinterpret_cast<float*>(fTiles[pRow / fTileHeight] +
                                        static_cast<int64_t>(pRow % fTileHeight) * fStride);
    }

    uint8_t** fTiles = nullptr;
    int32_t fTileCount = 0;
    int32_t fTileHeight = 0;
};

class cBitmapY32 : public cBitmap {
  public:
    cBitmapY32(int32_t pWidth, int32_t pHeight);
    ~cBitmapY32() override;

    static float* AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride);
    static void FreeBitmapData(float* pY32);

    float* fData = nullptr;
};

// The renderer's working planes: fPlanes 16-bit samples a pixel, tiled.
class cBitmapU16T : public cBitmap {
  public:
    // Checks pWidth, pHeight, pPlane.
    cBitmapU16T(int32_t pWidth, int32_t pHeight, int32_t pPlane);
    ~cBitmapU16T() override;

    // Row in 0 .. fHeight - 1 (not checked); pixel x starts x * fPlanes
    // samples further.
    uint16_t* GetScanline(int32_t pRow) const {
        return reinterpret_cast<uint16_t*>(fTiles[pRow / fTileHeight] +
                                           static_cast<int64_t>(pRow % fTileHeight) * fStride);
    }
    // A float kept in two consecutive samples (machine byte order, no
    // alignment): always through memcpy, never a cast pointer.
    static float ReadFloat(const uint16_t* pSamples) {
        float v;
        std::memcpy(&v, pSamples, sizeof v);
        return v;
    }
    static void WriteFloat(uint16_t* pSamples, float pValue) {
        std::memcpy(pSamples, &pValue, sizeof pValue);
    }

    int32_t fPlanes = 0;
    uint8_t** fTiles = nullptr;
    int32_t fTileCount = 0;
    int32_t fTileHeight = 0;
};

class cBitmapY8 : public cBitmap {
  public:
    cBitmapY8(int32_t pWidth, int32_t pHeight);
    ~cBitmapY8() override;

    // New grey bitmaps owned by the caller; grey = (7471 b + 38469 g +
    // 19595 r) >> 16 (8-bit) or >> 24 (16-bit). FromBitmapLDR returns null
    // for a depth other than 8 or 16.
    static cBitmapY8* FromBitmapLDR(cBitmapLDR* pSrcLDR);
    static cBitmapY8* FromBGR8(const uint8_t* pSrcBGR8, int32_t pSrcWidth, int32_t pSrcHeight,
                               int32_t pSrcStride);
    static cBitmapY8* FromBGR16(const uint16_t* pSrcBGR16, int32_t pSrcWidth, int32_t pSrcHeight,
                                int32_t pSrcStride);
    void CopyToBGR8(uint8_t* pDstBGR8, int32_t pDstWidth, int32_t pDstHeight,
                    int32_t pDstStride) const;
    // Half size (odd last column/row dropped), each pixel the mean of 2 x 2.
    cBitmapY8* Halve() const;

    static uint8_t* AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride);
    static void FreeBitmapData(uint8_t* pY8);

    uint8_t* fData = nullptr;
};

}  // namespace ZiDezavo
