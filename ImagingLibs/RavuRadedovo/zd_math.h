// ZiDezavo value types and colour utilities.
//
// cVector2 / cVector3 hold float32 components; cMatrix33 holds nine float32 in
// row-major order (m[i][j] is row i, column j) and applies to a column vector
// as out_i = (m[i][0]*v0 + m[i][1]*v1) + m[i][2]*v2, evaluated in float32 in
// that order. cMatrixD33 is the same in float64; the colour-space matrices are
// computed with it and rounded to float32. All are passed by value.
//
// cColorUtils: static conversions between chromaticities, CIE XYZ, linear RGB
// of a colour space, the profile connection space (PCS, XYZ relative to D50),
// HSB, and encoded sRGB / ProPhoto RGB. A cColorSpace argument is only read.
#pragma once

#include <cstdint>

namespace ZiDezavo {

class cColorSpace;

struct cVector2 {
    float x = 0.0f;
    float y = 0.0f;
};

struct cVector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct cMatrixD33;

struct cMatrix33 {
    float m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};

    static cMatrix33 Identity();
    static cMatrix33 FromRows(float a00, float a01, float a02, float a10, float a11, float a12,
                              float a20, float a21, float a22);
    // The double matrix rounded element by element.
    static cMatrix33 FromDouble(const cMatrixD33& pM);
    // Writes the inverse to pOut and returns true; for a determinant of exactly
    // 0 returns false and leaves pOut unchanged.
    bool GetInverse(cMatrix33& pOut) const;
    // this * v, in the evaluation order of the header comment.
    cVector3 Apply(const cVector3& v) const;
    void Apply(float x0, float x1, float x2, float& o0, float& o1, float& o2) const;
    // this * pRight (float32 products and sums, left to right).
    cMatrix33 operator*(const cMatrix33& pRight) const;
};

struct cMatrixD33 {
    double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};

    static cMatrixD33 Identity();
    static cMatrixD33 FromRows(double a00, double a01, double a02, double a10, double a11,
                               double a12, double a20, double a21, double a22);
    bool GetInverse(cMatrixD33& pOut) const;
    void Apply(double x0, double x1, double x2, double& o0, double& o1, double& o2) const;
    cMatrixD33 operator*(const cMatrixD33& pRight) const;
};

class cColorUtils {
  public:
    static void xyYToXYZ(float Y, float x, float y, float& X, float& oY, float& Z);
    static void xyToXYZ(float x, float y, float& X, float& Y, float& Z);
    static cVector3 xyToXYZ(cVector2 xy);
    static void XYZToxyz(float X, float Y, float Z, float& x, float& y, float& z);
    static void XYZToxyY(float X, float Y, float Z, float& x, float& y, float& oY);
    static void XYZToxy(float X, float Y, float Z, float& x, float& y);
    static cVector2 XYZToxy(cVector3 XYZ);

    // XYZ -> the space's linear RGB, each component clamped to 0..1. Returns
    // false when any component was out of range.
    static bool xyYToRGBLinear(const cColorSpace* pSpace, float Y, float x, float y, float& R,
                               float& G, float& B);
    // XYZ with Y = 1 -> linear RGB; negatives set to 0, then divided by the
    // largest component when it is not 0. False when any was negative.
    static bool xyToRGBLinear(const cColorSpace* pSpace, float x, float y, float& R, float& G,
                              float& B);
    static bool UprimeVprimeToRGBLinear(const cColorSpace* pSpace, float u, float v, float& R,
                                        float& G, float& B);
    static void RGBLinearToXYZ(const cColorSpace* pSpace, float R, float G, float B, float& X,
                               float& Y, float& Z);
    static void RGBLinearToxy(const cColorSpace* pSpace, float R, float G, float B, float& x,
                              float& y);
    static void RGBLinearToPCS(const cColorSpace* pSpace, float R, float G, float B, float& X,
                               float& Y, float& Z);
    // Source linear RGB -> destination linear RGB through the PCS, clamped to
    // 0..1; false when any component was out of range.
    static bool RGBLinearToRGBLinear(const cColorSpace* pSrc, const cColorSpace* pDst, float R,
                                     float G, float B, float& oR, float& oG, float& oB);

    // Hue in degrees 0..360, saturation and brightness 0..1.
    static void RGBToHSB(float R, float G, float B, float& H, float& S, float& V);
    static cVector3 RGBToHSB(cVector3 RGB);
    static void HSBToRGB(float H, float S, float V, float& R, float& G, float& B);
    static cVector3 HSBToRGB(cVector3 HSB);

    // In place on three components.
    static void sRGBToLinear(float& R, float& G, float& B);
    static void sRGBFromLinear(float& R, float& G, float& B);
    static void ProPhotoToLinear(float& R, float& G, float& B);
    static void ProPhotoFromLinear(float& R, float& G, float& B);
    static void sRGBToProPhoto(float& R, float& G, float& B);
    static void ProPhotoTosRGB(float& R, float& G, float& B);

    static void sRGBToPCS(float R, float G, float B, float& X, float& Y, float& Z);
    static cVector3 sRGBToPCS(cVector3 RGB);
    static void sRGBFromPCS(float X, float Y, float Z, float& R, float& G, float& B);
    static cVector3 sRGBFromPCS(cVector3 XYZ);
    static void ProPhotoToPCS(float R, float G, float B, float& X, float& Y, float& Z);
    static cVector3 ProPhotoToPCS(cVector3 RGB);
    static void ProPhotoFromPCS(float X, float Y, float Z, float& R, float& G, float& B);
    static cVector3 ProPhotoFromPCS(cVector3 XYZ);
};

}  // namespace ZiDezavo
