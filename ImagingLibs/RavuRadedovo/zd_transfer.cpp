/*
 * Evaluates one-dimensional curves (a power law, the two sRGB directions, an interpolated table)
 * and samples them into lookup tables. A curve's Function maps one float; BuildCache walks the
 * input codes of its table in ascending order, turns each into a fraction of the range and stores
 * what Function returns, clamped and scaled first in the integer tables. The lookup table
 * constructors call BuildCache, so a constructed table is already filled, and a later call with
 * another curve overwrites it.
 */
#include "zd_transfer.h"

#include <cmath>
#include <cstring>

#include "zd_exceptions.h"

namespace ZiDezavo {

namespace {

// A curve value for an integer table: clamped to 0..1 (NaN -> 0) so that an
// out-of-range curve saturates instead of wrapping into the low bits.
float ClampCurve(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

void RequireTransfer(const cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
}

}  // namespace

cTransfer::~cTransfer() = default;

// ---- cTransferGamma ----

cTransferGamma::cTransferGamma(float pGamma) : fGamma(pGamma) {}
cTransferGamma::~cTransferGamma() = default;
cTransfer* cTransferGamma::Clone() const {
    return new cTransferGamma(fGamma);
}
float cTransferGamma::Function(float x) {
    // With fGamma = 2, an x of 0.25 gives 0.25^0.5 = 0.5.
    return static_cast<float>(std::pow(static_cast<double>(x), 1.0 / static_cast<double>(fGamma)));
}

// ---- sRGB curves ----

cTransferLinearTo_sRGB::~cTransferLinearTo_sRGB() = default;
cTransfer* cTransferLinearTo_sRGB::Clone() const {
    return new cTransferLinearTo_sRGB();
}
float cTransferLinearTo_sRGB::Function(float x) {
    // The straight segment also takes zero and negative x, so pow never gets a negative base. At
    // the joint both pieces give about 0.04045, the threshold the decoding curve tests.
    if (x <= 0.0031308f) return x * 12.92f;
    return static_cast<float>(std::pow(static_cast<double>(x), 0.4166666666666667) * 1.055 - 0.055);
}

cTransfer_sRGBToLinear::~cTransfer_sRGBToLinear() = default;
cTransfer* cTransfer_sRGBToLinear::Clone() const {
    return new cTransfer_sRGBToLinear();
}
float cTransfer_sRGBToLinear::Function(float x) {
    if (x <= 0.04045f) return x / 12.92f;
    return static_cast<float>(std::pow((static_cast<double>(x) + 0.055) / 1.055, 2.4));
}

// ---- cTransfer_Table ----

cTransfer_Table::cTransfer_Table() = default;

cTransfer_Table::cTransfer_Table(const uint16_t* pTable, int32_t pTableSize) {
    if (pTable == nullptr) ZD_THROW(cArgumentNullException, "Argument pTable cannot be null.");
    if (pTableSize < 2) ZD_THROW(cArgumentException, "Argument pTableSize must be greater than 1.");
    // Allocated after both checks, so a rejected argument leaves nothing to free. Clone relies on
    // the same length of pTableSize + 1.
    fTable = new float[static_cast<size_t>(pTableSize) + 1];
    for (int32_t k = 0; k < pTableSize; ++k) fTable[k] = pTable[k] / 65535.0f;
    fTable[pTableSize] = fTable[pTableSize - 1];
    fTableSize = pTableSize;
}

cTransfer_Table::~cTransfer_Table() {
    delete[] fTable;
}

// The copy gets its own array, because each destructor frees the array it holds. An empty table
// clones to an empty table.
cTransfer* cTransfer_Table::Clone() const {
    auto* copy = new cTransfer_Table();
    if (fTable != nullptr) {
        copy->fTable = new float[static_cast<size_t>(fTableSize) + 1];
        std::memcpy(copy->fTable, fTable, (static_cast<size_t>(fTableSize) + 1) * sizeof(float));
        copy->fTableSize = fTableSize;
    }
    return copy;
}

float cTransfer_Table::Function(float x) {
    if (!(x > 0.0f)) return fTable[0];  // NaN too: never an index from a NaN
    // Spreads x over fTableSize - 1 intervals. With three entries 0, 0.25 and 1, x = 0.75 gives s
    // = 1.5, so i = 1, f = 0.5 and the result is 0.625.
    const float s = x * static_cast<float>(fTableSize - 1);
    // Returning here for x of 1 or more, infinity included, keeps the integer cast in range and i
    // + 1 on a real sample.
    if (s >= static_cast<float>(fTableSize - 1)) return fTable[fTableSize - 1];
    const int32_t i = static_cast<int32_t>(s);
    const float f = s - static_cast<float>(i);
    return (1.0f - f) * fTable[i] + f * fTable[i + 1];
}

// ---- lookup tables ----

cTransferLUT::~cTransferLUT() = default;

cTransferLUT_I8F32::cTransferLUT_I8F32(cTransfer* pTransfer) {
    BuildCache(pTransfer);
}
cTransferLUT_I8F32::~cTransferLUT_I8F32() = default;
void cTransferLUT_I8F32::BuildCache(cTransfer* pTransfer) {
    RequireTransfer(pTransfer);
    for (int i = 0; i < 256; ++i) fLUT[i] = pTransfer->Function(static_cast<float>(i) / 255.0f);
}

cTransferLUT_I16F32::cTransferLUT_I16F32(cTransfer* pTransfer) {
    BuildCache(pTransfer);
}
cTransferLUT_I16F32::~cTransferLUT_I16F32() = default;
void cTransferLUT_I16F32::BuildCache(cTransfer* pTransfer) {
    RequireTransfer(pTransfer);
    for (int i = 0; i < 65536; ++i) fLUT[i] = pTransfer->Function(static_cast<float>(i) / 65535.0f);
}

cTransferLUT_F32I8::cTransferLUT_F32I8(cTransfer* pTransfer) {
    BuildCache(pTransfer);
}
cTransferLUT_F32I8::~cTransferLUT_F32I8() = default;
void cTransferLUT_F32I8::BuildCache(cTransfer* pTransfer) {
    RequireTransfer(pTransfer);
    for (int i = 0; i < 65536; ++i) {
        const float v = ClampCurve(pTransfer->Function(static_cast<float>(i) / 65535.0f));
        // Truncated, not rounded: a curve value of 0.999 gives 254.745 and is stored as 254.
        fLUT[i] = static_cast<uint8_t>(static_cast<int32_t>(v * 255.0f));
    }
}

cTransferLUT_F32I16::cTransferLUT_F32I16(cTransfer* pTransfer) {
    BuildCache(pTransfer);
}
cTransferLUT_F32I16::~cTransferLUT_F32I16() = default;
void cTransferLUT_F32I16::BuildCache(cTransfer* pTransfer) {
    RequireTransfer(pTransfer);
    for (int i = 0; i < 65536; ++i) {
        const float v = ClampCurve(pTransfer->Function(static_cast<float>(i) / 65535.0f));
        // A curve value of 0.5 gives 32767.5 and is stored as 32767.
        fLUT[i] = static_cast<uint16_t>(static_cast<int32_t>(v * 65535.0f));
    }
}

}  // namespace ZiDezavo
