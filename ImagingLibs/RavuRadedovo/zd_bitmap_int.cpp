/*
 * Integer colour bitmaps with 8 or 16 bits a channel, three channels a pixel, and their conversion
 * to and from float bitmaps. Construction runs through InitLDR, which allocates the pixels and
 * then obtains a colour space; the bitmap owns both and its destructor releases them. Conversions
 * check the other bitmap's size, take a transfer curve and a matrix from the colour space unless
 * the caller supplies its own, and leave the pixel work to cImageUtils. Copies from caller memory
 * check the size, stride and pointer first and then move whole rows.
 */
#include <cstring>
#include <memory>

#include "zd_bitmap_alloc.h"
#include "zd_bitmaps.h"
#include "zd_image_utils.h"

namespace ZiDezavo {

namespace {

using bitmap_detail::AllocPixels;
using bitmap_detail::CheckSize;

// Row copy between two strided buffers: one block when the strides agree,
// else rowBytes of every row.
void CopyRows(uint8_t* pDst, int32_t pDstStride, const uint8_t* pSrc, int32_t pSrcStride,
              int32_t pRows, int64_t pRowBytes) {
    // The single block includes the padding of every row, the last one too, so both buffers must
    // be pRows * stride bytes long.
    if (pDstStride == pSrcStride) {
        std::memcpy(pDst, pSrc, static_cast<size_t>(pRows) * static_cast<size_t>(pSrcStride));
        return;
    }
    // Only the pixel bytes move here, and the target's padding keeps its contents. The offset is
    // computed in 64 bits: row 30000 at a stride of 90000 starts at byte 2,700,000,000, beyond the
    // int32_t range.
    for (int32_t r = 0; r < pRows; ++r)
        std::memcpy(pDst + static_cast<int64_t>(r) * pDstStride,
                    pSrc + static_cast<int64_t>(r) * pSrcStride, static_cast<size_t>(pRowBytes));
}

// Shared by the 8- and 16-bit bitmaps: sets the size, allocates the pixels
// and takes the colour space from pMake, releasing the pixels if that throws.
template <typename Bitmap, typename MakeColorSpace>
void InitLDR(Bitmap& pSelf, int32_t pWidth, int32_t pHeight, MakeColorSpace pMake) {
    pSelf.fWidth = pWidth;
    pSelf.fHeight = pHeight;
    // The allocation also fills in fStride.
    pSelf.fData = Bitmap::AllocBitmapData(pWidth, pHeight, pSelf.fStride);
    // This runs inside a constructor, so the bitmap's own destructor will not run after a throw
    // and the pixels would leak without this handler.
    try {
        pSelf.fColorSpace = pMake();
    } catch (...) {
        Bitmap::FreeBitmapData(pSelf.fData);
        throw;
    }
}

}  // namespace

// ---- cBitmapBGR8 ----

uint8_t* cBitmapBGR8::AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride) {
    return AllocPixels<uint8_t>(pWidth, pHeight, 3, pStride);
}

void cBitmapBGR8::FreeBitmapData(uint8_t* pBGR8) {
    if (pBGR8 == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pBGR8' cannot be null.");
    cMemUtils::BitmapFree(pBGR8);
}

cBitmapBGR8::cBitmapBGR8(int32_t pWidth, int32_t pHeight, eColorSpaceID pColorSpaceID) {
    CheckSize(pWidth, pHeight);
    // The colour space is passed as a callable and not as a finished object, so it is created only
    // once the pixels exist. If the allocation throws, there is no colour space to clean up.
    InitLDR(*this, pWidth, pHeight, [&] { return cColorSpace::FromID(pColorSpaceID); });
}

// The referent stays with the caller; the bitmap keeps a clone, which its destructor deletes. The
// null test has to come before InitLDR, whose callable dereferences the pointer.
cBitmapBGR8::cBitmapBGR8(int32_t pWidth, int32_t pHeight, const cColorSpace* pReferentColorSpace) {
    CheckSize(pWidth, pHeight);
    if (pReferentColorSpace == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pReferentColorSpace cannot be null.");
    InitLDR(*this, pWidth, pHeight, [&] { return pReferentColorSpace->Clone(); });
}

cBitmapBGR8::cBitmapBGR8(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                         const uint8_t* pFromBGR8, eColorSpaceID pColorSpaceID) {
    // All arguments are tested before anything is allocated, with messages that name this
    // constructor's own parameters.
    if (pFromWidth < 1)
        ZD_THROW(cArgumentException, "Argument pFromWidth must be greater than zero.");
    if (pFromHeight < 1)
        ZD_THROW(cArgumentException, "Argument pFromHeight must be greater than zero.");
    if (static_cast<int64_t>(pFromStride) < 3 * static_cast<int64_t>(pFromWidth))
        ZD_THROW(cArgumentException,
                 "Argument pFromStride must be greater than or equal to 3*pFromWidth.");
    if (pFromBGR8 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    InitLDR(*this, pFromWidth, pFromHeight, [&] { return cColorSpace::FromID(pColorSpaceID); });
    // By now both the pixels and the colour space exist, so a failed copy must release both;
    // InitLDR's handler no longer covers them.
    try {
        CopyFromBGR8(pFromWidth, pFromHeight, pFromStride, pFromBGR8);
    } catch (...) {
        delete fColorSpace;
        fColorSpace = nullptr;
        FreeBitmapData(fData);
        throw;
    }
}

// The base class destructor is defaulted and does not delete fColorSpace, so each derived class
// has to do it.
cBitmapBGR8::~cBitmapBGR8() {
    cMemUtils::BitmapFree(fData);
    delete fColorSpace;
}

int32_t cBitmapBGR8::GetBitsPerChannel() const {
    return 8;
}
uint8_t* cBitmapBGR8::GetBitmapArray() {
    return fData;
}

// The source must match this bitmap's size exactly; nothing is cropped or scaled. Its stride may
// differ from fStride, in which case CopyRows goes row by row.
void cBitmapBGR8::CopyFromBGR8(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                               const uint8_t* pFromBGR8) {
    if (pFromWidth != fWidth)
        ZD_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        ZD_THROW(cArgumentException, "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < 3 * static_cast<int64_t>(fWidth))
        ZD_THROW(cArgumentException,
                 "Argument pFromStride must be greater than or equal to 3*this->fWidth.");
    if (pFromBGR8 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    CopyRows(fData, fStride, pFromBGR8, pFromStride, fHeight, 3 * static_cast<int64_t>(fWidth));
}

// Does not use the one-block shortcut of CopyRows, so the caller's padding is never written, even
// when the strides agree. With a width of 5 and a stride of 16, each row writes 15 bytes and
// leaves the last one alone.
void cBitmapBGR8::CopyToBGR8(uint8_t* pDstBGR8, int32_t pDstWidth, int32_t pDstHeight,
                             int32_t pDstStride) const {
    bitmap_detail::CheckCopyToBGR8(*this, pDstBGR8, pDstWidth, pDstHeight, pDstStride);
    for (int32_t r = 0; r < fHeight; ++r)
        std::memcpy(pDstBGR8 + static_cast<int64_t>(r) * pDstStride,
                    fData + static_cast<int64_t>(r) * fStride, 3 * static_cast<size_t>(fWidth));
}

namespace {

// pTo only selects which argument name the message carries. ZD_THROW leaves the function, so the
// second throw of each pair is reached only when pTo is false. The null test comes first because
// the size tests read through the pointer.
template <typename Bitmap>
void CheckTarget(const Bitmap& pSelf, const cBitmapXYZ32* pBitmap, bool pTo) {
    if (pBitmap == nullptr) {
        if (pTo) ZD_THROW(cArgumentNullException, "Argument pToXYZ32 cannot be null.");
        ZD_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    }
    if (pBitmap->fWidth != pSelf.fWidth) {
        if (pTo)
            ZD_THROW(cArgumentException,
                     "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
        ZD_THROW(cArgumentException, "Argument pFromXYZ32->fWidth must be equal to this->fWidth.");
    }
    if (pBitmap->fHeight != pSelf.fHeight) {
        if (pTo)
            ZD_THROW(cArgumentException,
                     "Argument pToXYZ32->fHeight must be equal to this->fHeight.");
        ZD_THROW(cArgumentException,
                 "Argument pFromXYZ32->fHeight must be equal to this->fHeight.");
    }
}

}  // namespace

// Builds a new transfer table on every call. A caller that converts many bitmaps with the same
// curve can build one table and use the overload below.
void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    CheckTarget(*this, pToXYZ32, true);
    std::unique_ptr<cTransferLUT_I8F32> lut(
        new cTransferLUT_I8F32(fColorSpace->GetToLinearTransfer()));
    ToXYZ32(pToXYZ32, lut.get(), fColorSpace->GetToPCSTransform());
}

// The table remains the caller's; the overload above passes one that its unique_ptr still owns.
// The colour space of this bitmap is not consulted here, so pMatrix and the table must suit the
// pixel data.
void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32, cTransferLUT_I8F32* pCustomTransferLUT,
                          cMatrix33 pMatrix) {
    CheckTarget(*this, pToXYZ32, true);
    if (pCustomTransferLUT == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::BGR8ToFloat3(this, pToXYZ32, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR8::ToBGR32Linear(cBitmapXYZ32* pToBGR32) {
    cImageUtils::BGR8ToBGR32Linear(this, pToBGR32);
}

// Opposite direction of ToXYZ32, with the from-linear curve and the from-PCS matrix. The target
// check is repeated in the overload, but it has to run here first so that a bad argument is
// refused before the table is built.
void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    CheckTarget(*this, pFromXYZ32, false);
    std::unique_ptr<cTransferLUT_F32I8> lut(
        new cTransferLUT_F32I8(fColorSpace->GetFromLinearTransfer()));
    FromXYZ32(pFromXYZ32, lut.get(), fColorSpace->GetFromPCSTransform());
}

// Overwrites this bitmap's pixels but not its colour space, so a custom table and matrix should
// agree with the colour space already assigned.
void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I8* pCustomTransferLUT,
                            cMatrix33 pMatrix) {
    CheckTarget(*this, pFromXYZ32, false);
    if (pCustomTransferLUT == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::Float3ToBGR8(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

// ---- cBitmapBGR16 ----

uint16_t* cBitmapBGR16::AllocBitmapData(int32_t pWidth, int32_t pHeight, int32_t& pStride) {
    // Six bytes a pixel, three samples of two bytes. The stride still counts bytes, not samples.
    return AllocPixels<uint16_t>(pWidth, pHeight, 6, pStride);
}

void cBitmapBGR16::FreeBitmapData(uint16_t* pBGR16) {
    if (pBGR16 == nullptr) ZD_THROW(cArgumentNullException, "Argument 'pBGR16' cannot be null.");
    cMemUtils::BitmapFree(pBGR16);
}

cBitmapBGR16::cBitmapBGR16(int32_t pWidth, int32_t pHeight, eColorSpaceID pColorSpaceID) {
    CheckSize(pWidth, pHeight);
    InitLDR(*this, pWidth, pHeight, [&] { return cColorSpace::FromID(pColorSpaceID); });
}

cBitmapBGR16::cBitmapBGR16(int32_t pWidth, int32_t pHeight,
                           const cColorSpace* pReferentColorSpace) {
    CheckSize(pWidth, pHeight);
    if (pReferentColorSpace == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pReferentColorSpace cannot be null.");
    InitLDR(*this, pWidth, pHeight, [&] { return pReferentColorSpace->Clone(); });
}

// Releases the two things InitLDR acquired, as the 8-bit class does.
cBitmapBGR16::~cBitmapBGR16() {
    cMemUtils::BitmapFree(fData);
    delete fColorSpace;
}

int32_t cBitmapBGR16::GetStride() const {
    return fStride;
}
int32_t cBitmapBGR16::GetBitsPerChannel() const {
    return 16;
}
// A byte view of the same block that GetImageData returns as samples. GetStride fits this pointer
// directly; stepping a row from the uint16_t pointer takes half that number.
uint8_t* cBitmapBGR16::GetBitmapArray() {
    return reinterpret_cast<uint8_t*>(fData);
}
uint16_t* cBitmapBGR16::GetImageData() {
    return fData;
}

// Returns a new bitmap that the caller owns and must delete.
cBitmapBGR16* cBitmapBGR16::FromBGR16Data(int32_t pFromWidth, int32_t pFromHeight,
                                          int32_t pFromStride, const uint8_t* pFromBGR16,
                                          eColorSpaceID pColorSpaceID) {
    if (pFromWidth < 1)
        ZD_THROW(cArgumentException, "Argument pFromWidth must be greater than zero.");
    if (pFromHeight < 1)
        ZD_THROW(cArgumentException, "Argument pFromHeight must be greater than zero.");
    if (static_cast<int64_t>(pFromStride) < 6 * static_cast<int64_t>(pFromWidth))
        ZD_THROW(cArgumentException,
                 "Argument pFromStride must be greater than or equal to 2*3*pFromWidth.");
    if (pFromBGR16 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromBGR16 cannot be null.");
    // Held in a unique_ptr until the copy has succeeded, so a throw from CopyFromBGR16 destroys
    // the bitmap with its pixels and colour space.
    std::unique_ptr<cBitmapBGR16> bitmap(new cBitmapBGR16(pFromWidth, pFromHeight, pColorSpaceID));
    bitmap->CopyFromBGR16(pFromWidth, pFromHeight, pFromStride, pFromBGR16);
    return bitmap.release();
}

namespace {

// Leaves the null test to the callers, since their source arguments have different names and
// types.
void CheckCopyIn16(const cBitmapBGR16& pSelf, int32_t pFromWidth, int32_t pFromHeight,
                   int32_t pFromStride) {
    if (pFromWidth != pSelf.fWidth)
        ZD_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != pSelf.fHeight)
        ZD_THROW(cArgumentException, "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < 6 * static_cast<int64_t>(pSelf.fWidth))
        ZD_THROW(cArgumentException,
                 "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.");
}

}  // namespace

// Bytes are taken over unchanged, so the source must already have the channel order and byte order
// of this bitmap. CopyFromLittleEndianRGB16 is the variant that rearranges both.
void cBitmapBGR16::CopyFromBGR16(int32_t pFromWidth, int32_t pFromHeight, int32_t pFromStride,
                                 const uint8_t* pFromBGR16) {
    CheckCopyIn16(*this, pFromWidth, pFromHeight, pFromStride);
    if (pFromBGR16 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromBGR16 cannot be null.");
    CopyRows(reinterpret_cast<uint8_t*>(fData), fStride, pFromBGR16, pFromStride, fHeight,
             6 * static_cast<int64_t>(fWidth));
}

// Stored samples end up high byte first. A red sample of 0x1234 arrives as s[0] = 0x34 and s[1] =
// 0x12 and is stored as d[4] = 0x12 and d[5] = 0x34. Working on single bytes makes the result
// independent of the machine's own byte order.
void cBitmapBGR16::CopyFromLittleEndianRGB16(int32_t pFromWidth, int32_t pFromHeight,
                                             int32_t pFromStride, const uint16_t* pFromLERGB16) {
    CheckCopyIn16(*this, pFromWidth, pFromHeight, pFromStride);
    if (pFromLERGB16 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromLERGB16 cannot be null.");
    const auto* src = reinterpret_cast<const uint8_t*>(pFromLERGB16);
    for (int32_t r = 0; r < fHeight; ++r) {
        const uint8_t* s = src + static_cast<int64_t>(r) * pFromStride;
        uint8_t* d = reinterpret_cast<uint8_t*>(fData) + static_cast<int64_t>(r) * fStride;
        for (int32_t x = 0; x < fWidth; ++x, s += 6, d += 6) {
            // Source red, green, blue (each low byte first) -> blue, green,
            // red with the two bytes of every sample exchanged.
            d[0] = s[5], d[1] = s[4];
            d[2] = s[3], d[3] = s[2];
            d[4] = s[1], d[5] = s[0];
        }
    }
}

// Same steps as the 8-bit version, but it calls cImageUtils directly instead of going through an
// overload with a custom table.
void cBitmapBGR16::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    CheckTarget(*this, pToXYZ32, true);
    std::unique_ptr<cTransferLUT_I16F32> lut(
        new cTransferLUT_I16F32(fColorSpace->GetToLinearTransfer()));
    cImageUtils::BGR16ToFloat3(this, pToXYZ32, lut.get(), fColorSpace->GetToPCSTransform());
}

void cBitmapBGR16::ToBGR32Linear(cBitmapXYZ32* pToBGR32) {
    cImageUtils::BGR16ToBGR32Linear(this, pToBGR32);
}

// Checks first, then builds the table for this one call; the unique_ptr frees it even if the
// conversion throws.
void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    CheckTarget(*this, pFromXYZ32, false);
    std::unique_ptr<cTransferLUT_F32I16> lut(
        new cTransferLUT_F32I16(fColorSpace->GetFromLinearTransfer()));
    FromXYZ32(pFromXYZ32, lut.get(), fColorSpace->GetFromPCSTransform());
}

// Lets the caller reuse one table over several bitmaps; it is neither kept nor deleted here.
void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I16* pCustomTransferLUT,
                             cMatrix33 pMatrix) {
    CheckTarget(*this, pFromXYZ32, false);
    if (pCustomTransferLUT == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::Float3ToBGR16(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

// Both bitmaps must already exist at the same size, as nothing is allocated or resized here.
void cBitmapBGR16::ToBGR8(cBitmapBGR8* pToBGR8) {
    if (pToBGR8 == nullptr) ZD_THROW(cArgumentNullException, "Argument pToBGR8 cannot be null.");
    if (pToBGR8->fWidth != fWidth)
        ZD_THROW(cArgumentException, "Argument pToBGR8->fWidth must be equal to this->fWidth.");
    if (pToBGR8->fHeight != fHeight)
        ZD_THROW(cArgumentException, "Argument pToBGR8->fHeight must be equal to this->fHeight.");
    cImageUtils::Convert(this, pToBGR8);
}

void cBitmapBGR16::FromBGR8(cBitmapBGR8* pFromBGR8) {
    if (pFromBGR8 == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    if (pFromBGR8->fWidth != fWidth)
        ZD_THROW(cArgumentException, "Argument pFromBGR8->fWidth must be equal to this->fWidth.");
    if (pFromBGR8->fHeight != fHeight)
        ZD_THROW(cArgumentException, "Argument pFromBGR8->fHeight must be equal to this->fHeight.");
    // Convert takes the source first and the target second, so the operands are the reverse of
    // those in ToBGR8.
    cImageUtils::Convert(pFromBGR8, this);
}

}  // namespace ZiDezavo
