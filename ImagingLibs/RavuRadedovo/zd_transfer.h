// ZiDezavo transfer curves and lookup tables.
//
// A cTransfer is a one-dimensional function on 0..1 converting between
// encoded samples and linear light. The bitmap conversions never call a curve
// per sample: they sample it once into a cTransferLUT.
//   cTransferLUT_I8F32   256 floats,   entry i = Function(i / 255)
//   cTransferLUT_I16F32  65536 floats, entry i = Function(i / 65535)
//   cTransferLUT_F32I8   65536 bytes,  entry i = Function(i / 65535) * 255
//   cTransferLUT_F32I16  65536 uint16, entry i = Function(i / 65535) * 65535
// The integer tables clamp the curve value to 0..1 first (a NaN value gives
// 0), then truncate toward zero; so an out-of-range curve never wraps.
// Users of an F32 table quantise a float with QuantizeUnit (NaN -> 0,
// below 0 -> 0, above 1 -> 65535). Tables are copies: the curve may be
// destroyed afterwards. Tables live inside the object.
#pragma once

#include <cstdint>

namespace ZiDezavo {

class cTransfer {
  public:
    cTransfer() = default;
    virtual ~cTransfer();
    // A new curve of the same class and parameters; the caller owns it.
    virtual cTransfer* Clone() const = 0;
    virtual float Function(float x) = 0;

  protected:
    cTransfer(const cTransfer&) = default;
    cTransfer& operator=(const cTransfer&) = default;
};

// x^(1/g), computed in double.
class cTransferGamma : public cTransfer {
  public:
    explicit cTransferGamma(float pGamma);
    ~cTransferGamma() override;
    cTransfer* Clone() const override;
    float Function(float x) override;
    float GetGamma() const { return fGamma; }

  private:
    float fGamma;
};

// The sRGB encoding of a linear value.
class cTransferLinearTo_sRGB : public cTransfer {
  public:
    cTransferLinearTo_sRGB() = default;
    ~cTransferLinearTo_sRGB() override;
    cTransfer* Clone() const override;
    float Function(float x) override;
};

// The sRGB decoding to a linear value.
class cTransfer_sRGBToLinear : public cTransfer {
  public:
    cTransfer_sRGBToLinear() = default;
    ~cTransfer_sRGBToLinear() override;
    cTransfer* Clone() const override;
    float Function(float x) override;
};

// Linear interpolation in a table of n 16-bit values spread over 0..1.
class cTransfer_Table : public cTransfer {
  public:
    // An empty table whose Function must not be called.
    cTransfer_Table();
    // Throws cArgumentNullException for a null table and cArgumentException
    // for a size below 2.
    cTransfer_Table(const uint16_t* pTable, int32_t pTableSize);
    ~cTransfer_Table() override;
    cTransfer* Clone() const override;
    float Function(float x) override;
    int32_t GetTableSize() const { return fTableSize; }

  private:
    float* fTable = nullptr;  // fTableSize + 1 floats; the last repeats the one before
    int32_t fTableSize = 0;
};

class cTransferLUT {
  public:
    cTransferLUT() = default;
    virtual ~cTransferLUT();
    // Refills the whole table from pTransfer; throws cArgumentNullException
    // "Argument pTransfer cannot be null." before writing anything.
    virtual void BuildCache(cTransfer* pTransfer) = 0;

    // The 16-bit index of an F32 table for a float value: NaN and values
    // below 0 give 0, values above 1 (infinity included) 65535, others
    // value * 65535 truncated.
    static inline uint16_t QuantizeUnit(float v) {
        if (!(v > 0.0f)) return 0;  // also NaN
        if (v > 1.0f) return 65535;
        return static_cast<uint16_t>(static_cast<int32_t>(v * 65535.0f));
    }
};

class cTransferLUT_I8F32 : public cTransferLUT {
  public:
    explicit cTransferLUT_I8F32(cTransfer* pTransfer);
    ~cTransferLUT_I8F32() override;
    void BuildCache(cTransfer* pTransfer) override;
    float fLUT[256];
};

class cTransferLUT_I16F32 : public cTransferLUT {
  public:
    explicit cTransferLUT_I16F32(cTransfer* pTransfer);
    ~cTransferLUT_I16F32() override;
    void BuildCache(cTransfer* pTransfer) override;
    float fLUT[65536];
};

class cTransferLUT_F32I8 : public cTransferLUT {
  public:
    explicit cTransferLUT_F32I8(cTransfer* pTransfer);
    ~cTransferLUT_F32I8() override;
    void BuildCache(cTransfer* pTransfer) override;
    uint8_t fLUT[65536];
};

class cTransferLUT_F32I16 : public cTransferLUT {
  public:
    explicit cTransferLUT_F32I16(cTransfer* pTransfer);
    ~cTransferLUT_F32I16() override;
    void BuildCache(cTransfer* pTransfer) override;
    uint16_t fLUT[65536];
};

}  // namespace ZiDezavo
