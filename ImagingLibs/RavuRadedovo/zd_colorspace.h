// ZiDezavo colour spaces.
//
// A cColorSpace describes an RGB space by the xy chromaticities of its
// primaries and white point and by a pair of transfer curves (to linear, from
// linear). At construction it derives four float32 matrices, computed in
// double: linear RGB -> XYZ relative to its own white, the inverse, linear
// RGB -> PCS (XYZ relative to D50, Bradford-adapted when the white is not
// D50) and the inverse. Matrices are row-major and act on (R, G, B) columns.
// A colour space never changes after construction and owns its two curves.
//
// eColorSpaceID: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB.
//
// The built-in spaces carry an ICC version 2 display profile of their own
// (generated at build time); GetICCProfile returns the bytes and their real
// length.
#pragma once

#include <cstdint>

#include "zd_math.h"
#include "zd_transfer.h"

namespace ZiDezavo {

enum eColorSpaceID : int32_t {
    kColorSpace_sRGB = 0,
    kColorSpace_AdobeRGB98 = 1,
    kColorSpace_ProPhotoRGB = 2,
};

class cColorSpace {
  public:
    virtual ~cColorSpace();

    // A new object of the same class; the caller owns it.
    virtual cColorSpace* Clone() const = 0;
    virtual cVector2 GetWhiteBalance() const;
    virtual bool IsRawColorSpace() const;
    virtual const char* GetName() const = 0;

    // A new built-in space for 0, 1 or 2, owned by the caller; any other id
    // throws cArgumentException "Argument pID refers to an unknown color
    // space." with nothing allocated.
    static cColorSpace* FromID(eColorSpaceID pID);
    static bool IsColorSpaceIDValid(eColorSpaceID pID);

    // Matrix builders from red x, y, green x, y, blue x, y, white x, y: the
    // double forms are what the spaces use; the float forms round their result.
    static cMatrixD33 RGBToXYZTransform(double rx, double ry, double gx, double gy, double bx,
                                        double by, double wx, double wy);
    static cMatrixD33 XYZToRGBTransform(double rx, double ry, double gx, double gy, double bx,
                                        double by, double wx, double wy);
    static cMatrixD33 RGBToPCSTransform(double rx, double ry, double gx, double gy, double bx,
                                        double by, double wx, double wy);
    static cMatrixD33 PCSToRGBTransform(double rx, double ry, double gx, double gy, double bx,
                                        double by, double wx, double wy);
    static cMatrix33 RGBToXYZTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                       float wx, float wy);
    static cMatrix33 XYZToRGBTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                       float wx, float wy);
    static cMatrix33 RGBToPCSTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                       float wx, float wy);
    static cMatrix33 PCSToRGBTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                       float wx, float wy);

    cVector2 GetRPrimary() const { return fRPrimary; }
    cVector2 GetGPrimary() const { return fGPrimary; }
    cVector2 GetBPrimary() const { return fBPrimary; }
    cVector2 GetWhitePoint() const { return fWhitePoint; }
    // Owned by the colour space; valid while it exists.
    cTransfer* GetToLinearTransfer() const { return fToLinear; }
    cTransfer* GetFromLinearTransfer() const { return fFromLinear; }
    cMatrix33 GetToXYZTransform() const { return fToXYZ; }
    cMatrix33 GetFromXYZTransform() const { return fFromXYZ; }
    cMatrix33 GetToPCSTransform() const { return fToPCS; }
    cMatrix33 GetFromPCSTransform() const { return fFromPCS; }

  protected:
    cColorSpace();
    cColorSpace(cVector2 pRed, cVector2 pGreen, cVector2 pBlue, cVector2 pWhite);
    // Computes the four matrices from the stored chromaticities.
    void ComputeMatrices();

    cVector2 fRPrimary;
    cVector2 fGPrimary;
    cVector2 fBPrimary;
    cVector2 fWhitePoint;
    cTransfer* fToLinear = nullptr;
    cTransfer* fFromLinear = nullptr;
    cMatrix33 fToXYZ;
    cMatrix33 fFromXYZ;
    cMatrix33 fToPCS;
    cMatrix33 fFromPCS;

  private:
    cColorSpace(const cColorSpace&) = delete;
    cColorSpace& operator=(const cColorSpace&) = delete;
};

class cColorSpace_sRGB : public cColorSpace {
  public:
    cColorSpace_sRGB();
    ~cColorSpace_sRGB() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;  // "sRGB IEC61966-2.1"
    // The built-in profile; the caller must not free or change it.
    static void GetICCProfile(const uint8_t** pProfile, uint32_t* pSize);
};

class cColorSpace_AdobeRGB98 : public cColorSpace {
  public:
    cColorSpace_AdobeRGB98();
    ~cColorSpace_AdobeRGB98() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;  // "Adobe RGB (1998)"
    static void GetICCProfile(const uint8_t** pProfile, uint32_t* pSize);
};

class cColorSpace_ProPhotoRGB : public cColorSpace {
  public:
    cColorSpace_ProPhotoRGB();
    ~cColorSpace_ProPhotoRGB() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;  // "ProPhoto RGB"
    static void GetICCProfile(const uint8_t** pProfile, uint32_t* pSize);
};

// A space built from arbitrary data.
class cColorSpace_GenericRGB : public cColorSpace {
  public:
    cColorSpace_GenericRGB();
    // pPrimariesXYZ holds the PCS XYZ of red, green, blue in its columns;
    // pWhiteXYZ the white's XYZ. The two 16-bit tables become cTransfer_Table
    // curves (to linear, from linear).
    cColorSpace_GenericRGB(const cMatrix33& pPrimariesXYZ, const cVector3& pWhiteXYZ,
                           const uint16_t* pToLinear, int32_t pToLinearCount,
                           const uint16_t* pFromLinear, int32_t pFromLinearCount);
    // Chromaticities and a gamma g: linear = x^g, encoded = x^(1/g).
    cColorSpace_GenericRGB(cVector2 pRed, cVector2 pGreen, cVector2 pBlue, cVector2 pWhite,
                           float pGamma);
    ~cColorSpace_GenericRGB() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;  // "Generic RGB"
};

}  // namespace ZiDezavo
