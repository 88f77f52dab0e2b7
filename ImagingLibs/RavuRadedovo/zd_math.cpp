/*
 * Provides 3x3 matrix arithmetic in float and double, and the colour conversions built on it. Both
 * matrix classes pass their arrays to the same templates for inversion, application and
 * multiplication, so the two precisions follow the same formulas. Colour conversions decode to
 * linear light, apply a matrix and encode again, in that order, because the matrices hold only for
 * linear values. Matrices come either from a colour space object or from the constants for sRGB
 * and ProPhoto. No state changes between calls, and results go to reference parameters or a
 * returned vector.
 */
#include "zd_math.h"

#include <cmath>

#include "zd_colorspace.h"

namespace ZiDezavo {

namespace {

// Cofactor inverse shared by both precisions: expansion along the first row;
// only an exact zero determinant is refused (a NaN one yields a NaN matrix),
// and then out is left as it was. Every entry of m is read before out is
// written, so the two may be the same matrix.
template <typename T>
bool InvertRowMajor(const T (&m)[3][3], T (&out)[3][3]) {
    const T m0 = m[0][0], m1 = m[0][1], m2 = m[0][2];
    const T m3 = m[1][0], m4 = m[1][1], m5 = m[1][2];
    const T m6 = m[2][0], m7 = m[2][1], m8 = m[2][2];
    // The first-row cofactors serve twice, in the determinant and as the first column of the
    // inverse. The other six are computed only once the determinant is known not to be zero.
    const T c00 = m4 * m8 - m5 * m7;
    const T c01 = -(m3 * m8 - m5 * m6);
    const T c02 = m3 * m7 - m4 * m6;
    const T det = m0 * c00 + m1 * c01 + m2 * c02;
    if (det == T(0)) return false;
    const T c10 = -(m1 * m8 - m2 * m7);
    const T c11 = m0 * m8 - m2 * m6;
    const T c12 = -(m0 * m7 - m1 * m6);
    const T c20 = m1 * m5 - m2 * m4;
    const T c21 = -(m0 * m5 - m2 * m3);
    const T c22 = m0 * m4 - m1 * m3;
    // inverse[i][j] = cofactor of m[j][i] / det
    out[0][0] = c00 / det;
    out[0][1] = c10 / det;
    out[0][2] = c20 / det;
    out[1][0] = c01 / det;
    out[1][1] = c11 / det;
    out[1][2] = c21 / det;
    out[2][0] = c02 / det;
    out[2][1] = c12 / det;
    out[2][2] = c22 / det;
    return true;
}

// m times (x0, x1, x2); the outputs are written after all three sums, so
// they may alias the inputs.
template <typename T>
void ApplyRowMajor(const T (&m)[3][3], T x0, T x1, T x2, T& o0, T& o1, T& o2) {
    // Floating-point addition is not associative, so regrouping these sums could change the last
    // bits of every converted pixel.
    const T r0 = (m[0][0] * x0 + m[0][1] * x1) + m[0][2] * x2;
    const T r1 = (m[1][0] * x0 + m[1][1] * x1) + m[1][2] * x2;
    const T r2 = (m[2][0] * x0 + m[2][1] * x1) + m[2][2] * x2;
    o0 = r0;
    o1 = r1;
    o2 = r2;
}

// out must be a different array from a and b, because entries are written while later ones still
// read the inputs. The operators pass a fresh local matrix.
template <typename T>
void Multiply(const T (&a)[3][3], const T (&b)[3][3], T (&out)[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j];
}

float SrgbDecode(float x) {
    // The sRGB curve has a straight part near black and a power part above it: 0.5 decodes to
    // about 0.214. Negative values take the straight part, so powf never sees a negative base.
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}
float SrgbEncode(float x) {
    return x <= 0.0031308f ? x * 12.92f : powf(x, 0.41666666f) * 1.055f - 0.055f;
}
float ProPhotoDecode(float x) {
    // A pure power with no straight part: 0.5 decodes to about 0.287. x must not be negative, as
    // powf gives NaN for a negative base with this exponent.
    return powf(x, 1.8f);
}
float ProPhotoEncode(float x) {
    // The exponent is 1 / 1.8, the inverse of ProPhotoDecode, with the same need for x >= 0.
    return powf(x, 0.5555556f);
}
float Clamp01(float v) {
    // NaN fails both comparisons and is returned unchanged.
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// f applied to each of three values in place.
void EachOf(float (*f)(float), float& a, float& b, float& c) {
    a = f(a);
    b = f(b);
    c = f(c);
}

// The cVector3 form of a three-in, three-out conversion.
using Conversion3 = void (*)(float, float, float, float&, float&, float&);
// F is a template argument of type Conversion3, which also picks the six-parameter overload when a
// name such as RGBToHSB has a vector form too.
template <Conversion3 F>
cVector3 OnVector(cVector3 v) {
    cVector3 r;
    F(v.x, v.y, v.z, r.x, r.y, r.z);
    return r;
}

// The flag rule of the clamping conversions: false when any component was
// out of range.
bool ClampAll(float& a, float& b, float& c) {
    // The flag must be taken before the values are clamped. (1.2, 0.5, -0.1) becomes (1, 0.5, 0)
    // and returns false. A NaN also returns false.
    const bool inRange = a >= 0.0f && a <= 1.0f && b >= 0.0f && b <= 1.0f && c >= 0.0f && c <= 1.0f;
    EachOf(Clamp01, a, b, c);
    return inRange;
}

// Each row sum is one coordinate of white: RGB (1, 1, 1) maps to about (0.9642, 1, 0.8252). The
// ProPhoto matrix below gives the same white, so neutral colours stay neutral between the two
// spaces.
const cMatrix33 kSrgbToPcs =
    cMatrix33::FromRows(0.4360219f, 0.3851089f, 0.1430812f, 0.2224752f, 0.7169066f, 0.06061822f,
                        0.01392813f, 0.09710152f, 0.7141586f);
// Inverse of kSrgbToPcs up to rounding, so the two must be changed together.
const cMatrix33 kSrgbFromPcs =
    cMatrix33::FromRows(3.134312f, -1.617233f, -0.4906858f, -0.9787438f, 1.916114f, 0.0334498f,
                        0.07194818f, -0.2289864f, 1.405271f);
const cMatrix33 kProPhotoToPcs =
    cMatrix33::FromRows(0.7976673f, 0.1351922f, 0.03135253f, 0.2880374f, 0.7118769f, 8.566264e-5f,
                        -3.23565e-8f, 1.26223e-8f, 0.8251882f);
const cMatrix33 kProPhotoFromPcs =
    cMatrix33::FromRows(1.345956f, -0.25561f, -0.05111226f, -0.5445967f, 1.508161f, 0.02053506f,
                        6.11067e-8f, -3.3092e-8f, 1.211845f);
// Joins kSrgbToPcs and kProPhotoFromPcs in one step. The first entry, for example, is 0.5869 -
// 0.0569 - 0.0007 = 0.5293. A change to either of them has to be carried over here.
const cMatrix33 kSrgbToProPhoto =
    cMatrix33::FromRows(0.5292875f, 0.33012807f, 0.14058411f, 0.09835835f, 0.87347555f,
                        0.028165776f, 0.016878754f, 0.11767199f, 0.86544955f);
const cMatrix33 kProPhotoToSrgb =
    cMatrix33::FromRows(2.0343146f, -0.72753626f, -0.30677804f, -0.22879943f, 1.2317188f,
                        -0.002919575f, -0.008565982f, -0.15328328f, 1.1618491f);

}  // namespace

cMatrix33 cMatrix33::Identity() {
    return FromRows(1, 0, 0, 0, 1, 0, 0, 0, 1);
}

cMatrix33 cMatrix33::FromRows(float a00, float a01, float a02, float a10, float a11, float a12,
                              float a20, float a21, float a22) {
    cMatrix33 r;
    r.m[0][0] = a00, r.m[0][1] = a01, r.m[0][2] = a02;
    r.m[1][0] = a10, r.m[1][1] = a11, r.m[1][2] = a12;
    r.m[2][0] = a20, r.m[2][1] = a21, r.m[2][2] = a22;
    return r;
}

// Rounds each entry to the nearest float, so a chain of products or inverses can be worked out in
// double and narrowed once at the end.
cMatrix33 cMatrix33::FromDouble(const cMatrixD33& pM) {
    cMatrix33 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = static_cast<float>(pM.m[i][j]);
    return r;
}

// The result must be tested: on false pOut still holds whatever it held before.
bool cMatrix33::GetInverse(cMatrix33& pOut) const {
    return InvertRowMajor(m, pOut.m);
}

cVector3 cMatrix33::Apply(const cVector3& v) const {
    cVector3 r;
    Apply(v.x, v.y, v.z, r.x, r.y, r.z);
    return r;
}

void cMatrix33::Apply(float x0, float x1, float x2, float& o0, float& o1, float& o2) const {
    ApplyRowMajor(m, x0, x1, x2, o0, o1, o2);
}

// The right operand acts first: (A * B).Apply(v) equals A.Apply(B.Apply(v)) up to rounding.
cMatrix33 cMatrix33::operator*(const cMatrix33& pRight) const {
    cMatrix33 r;
    Multiply(m, pRight.m, r.m);
    return r;
}

cMatrixD33 cMatrixD33::Identity() {
    return FromRows(1, 0, 0, 0, 1, 0, 0, 0, 1);
}

cMatrixD33 cMatrixD33::FromRows(double a00, double a01, double a02, double a10, double a11,
                                double a12, double a20, double a21, double a22) {
    cMatrixD33 r;
    r.m[0][0] = a00, r.m[0][1] = a01, r.m[0][2] = a02;
    r.m[1][0] = a10, r.m[1][1] = a11, r.m[1][2] = a12;
    r.m[2][0] = a20, r.m[2][1] = a21, r.m[2][2] = a22;
    return r;
}

bool cMatrixD33::GetInverse(cMatrixD33& pOut) const {
    return InvertRowMajor(m, pOut.m);
}

void cMatrixD33::Apply(double x0, double x1, double x2, double& o0, double& o1, double& o2) const {
    ApplyRowMajor(m, x0, x1, x2, o0, o1, o2);
}

cMatrixD33 cMatrixD33::operator*(const cMatrixD33& pRight) const {
    cMatrixD33 r;
    Multiply(m, pRight.m, r.m);
    return r;
}

// ---- cColorUtils ----

void cColorUtils::xyYToXYZ(float Y, float x, float y, float& X, float& oY, float& Z) {
    // y must not be zero. With Y = 1, x = 0.3127 and y = 0.329 this gives X = 0.9505 and Z =
    // 0.3583 / 0.329 = 1.0891.
    X = Y * x / y;
    Z = (1.0f - x - y) * Y / y;
    oY = Y;
}

// The case Y = 1 of xyYToXYZ, for a chromaticity without a brightness.
void cColorUtils::xyToXYZ(float x, float y, float& X, float& Y, float& Z) {
    X = x / y;
    Y = 1.0f;
    Z = (1.0f - x - y) / y;
}

cVector3 cColorUtils::xyToXYZ(cVector2 xy) {
    cVector3 r;
    xyToXYZ(xy.x, xy.y, r.x, r.y, r.z);
    return r;
}

void cColorUtils::XYZToxyz(float X, float Y, float Z, float& x, float& y, float& z) {
    // The sum must not be zero: for black, 0 / 0 would make all three results NaN.
    const float s = X + Y + Z;
    x = X / s;
    y = Y / s;
    z = Z / s;
}

void cColorUtils::XYZToxyY(float X, float Y, float Z, float& x, float& y, float& oY) {
    const float s = X + Y + Z;
    x = X / s;
    y = Y / s;
    // Y is passed through because x and y alone lose the brightness. xyYToXYZ needs it to restore
    // the colour.
    oY = Y;
}

void cColorUtils::XYZToxy(float X, float Y, float Z, float& x, float& y) {
    const float s = X + Y + Z;
    x = X / s;
    y = Y / s;
}

cVector2 cColorUtils::XYZToxy(cVector3 XYZ) {
    cVector2 r;
    XYZToxy(XYZ.x, XYZ.y, XYZ.z, r.x, r.y);
    return r;
}

bool cColorUtils::xyYToRGBLinear(const cColorSpace* pSpace, float Y, float x, float y, float& R,
                                 float& G, float& B) {
    float X, oY, Z;
    xyYToXYZ(Y, x, y, X, oY, Z);
    pSpace->GetFromXYZTransform().Apply(X, oY, Z, R, G, B);
    // Clamping changes the colour when it lies outside the space, and false tells the caller so.
    return ClampAll(R, G, B);
}

bool cColorUtils::xyToRGBLinear(const cColorSpace* pSpace, float x, float y, float& R, float& G,
                                float& B) {
    float X, Y, Z;
    xyToXYZ(x, y, X, Y, Z);
    pSpace->GetFromXYZTransform().Apply(X, Y, Z, R, G, B);
    bool ok = true;
    // Only negative components mean that the colour lies outside the space. Values above 1 do not
    // clear the flag, since the brightness is arbitrary here and gets rescaled below.
    if (R < 0.0f) R = 0.0f, ok = false;
    if (G < 0.0f) G = 0.0f, ok = false;
    if (B < 0.0f) B = 0.0f, ok = false;
    const float mx = std::fmax(R, std::fmax(G, B));
    // Scales the largest component to 1: (2, 1, -0.5) becomes (2, 1, 0), then (1, 0.5, 0), and
    // returns false. The test avoids dividing by zero when nothing positive is left.
    if (mx != 0.0f) {
        R /= mx;
        G /= mx;
        B /= mx;
    }
    return ok;
}

bool cColorUtils::UprimeVprimeToRGBLinear(const cColorSpace* pSpace, float u, float v, float& R,
                                          float& G, float& B) {
    // Converts u', v' to x, y with one shared denominator. For u = 0.1978 and v = 0.4683 it is
    // 5.694, giving x = 0.3126 and y = 0.3290.
    const float d = 6.0f * u - 16.0f * v + 12.0f;
    return xyToRGBLinear(pSpace, 9.0f * u / d, 4.0f * v / d, R, G, B);
}

void cColorUtils::RGBLinearToXYZ(const cColorSpace* pSpace, float R, float G, float B, float& X,
                                 float& Y, float& Z) {
    pSpace->GetToXYZTransform().Apply(R, G, B, X, Y, Z);
}

void cColorUtils::RGBLinearToxy(const cColorSpace* pSpace, float R, float G, float B, float& x,
                                float& y) {
    float X, Y, Z;
    // The input must not be black, since XYZToxy divides by the sum of the three values.
    RGBLinearToXYZ(pSpace, R, G, B, X, Y, Z);
    XYZToxy(X, Y, Z, x, y);
}

void cColorUtils::RGBLinearToPCS(const cColorSpace* pSpace, float R, float G, float B, float& X,
                                 float& Y, float& Z) {
    pSpace->GetToPCSTransform().Apply(R, G, B, X, Y, Z);
}

bool cColorUtils::RGBLinearToRGBLinear(const cColorSpace* pSrc, const cColorSpace* pDst, float R,
                                       float G, float B, float& oR, float& oG, float& oB) {
    // The source matrix stands on the right because it acts first, taking RGB to the PCS, and the
    // destination matrix follows. The product is formed anew on each call.
    const cMatrix33 m = pDst->GetFromPCSTransform() * pSrc->GetToPCSTransform();
    m.Apply(R, G, B, oR, oG, oB);
    return ClampAll(oR, oG, oB);
}

void cColorUtils::RGBToHSB(float R, float G, float B, float& H, float& S, float& V) {
    // Clamping first keeps S and V within 0..1. The parameters are copies, so the caller's values
    // do not change.
    EachOf(Clamp01, R, G, B);
    const float mx = std::fmax(R, std::fmax(G, B));
    const float mn = std::fmin(R, std::fmin(G, B));
    // A grey has no hue, and d would be zero below, so H is set to 0.
    if (mx == mn) {
        H = 0.0f;
    } else {
        const float d = mx - mn;
        // Exact comparison is sound because mx is a copy of one of the components. Each branch
        // measures from its own primary, at 0, 120 or 240 degrees.
        if (R == mx) {
            H = 60.0f * (G - B) / d;
            // Brings hues between magenta and red into the positive range: (1, 0, 0.5) gives -30
            // and becomes 330.
            if (G < B) H += 360.0f;
        } else if (G == mx) {
            H = 60.0f * (B - R) / d + 120.0f;
        } else {
            H = 60.0f * (R - G) / d + 240.0f;
        }
    }
    S = mx == 0.0f ? 0.0f : 1.0f - mn / mx;
    V = mx;
}

cVector3 cColorUtils::RGBToHSB(cVector3 RGB) {
    return OnVector<RGBToHSB>(RGB);
}

void cColorUtils::HSBToRGB(float H, float S, float V, float& R, float& G, float& B) {
    // fmod keeps the sign of H, so -30 stays -30 and needs the added turn to become 330.
    float h = std::fmod(H, 360.0f);
    if (h < 0.0f) h += 360.0f;
    if (h >= 360.0f || !(h >= 0.0f)) h = 0.0f;  // rounding of a tiny negative, or NaN
    const float s = Clamp01(S);
    const float v = Clamp01(V);
    const float hp = h / 60.0f;
    // k numbers the 60-degree sector and f is the position inside it. H = 210, S = 0.5, V = 0.8
    // gives k = 3 and f = 0.5, then p = 0.4 and q = 0.6, so the result is (0.4, 0.6, 0.8).
    int k = static_cast<int>(std::floor(hp));
    if (k > 5) k = 5;
    const float f = hp - static_cast<float>(k);
    // p is the lowest component, q falls across the sector and t rises. Neighbouring sectors meet
    // without a jump, because q reaches p and t reaches v at f = 1.
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    switch (k) {
        case 0:
            R = v, G = t, B = p;
            break;
        case 1:
            R = q, G = v, B = p;
            break;
        case 2:
            R = p, G = v, B = t;
            break;
        case 3:
            R = p, G = q, B = v;
            break;
        case 4:
            R = t, G = p, B = v;
            break;
        default:
            R = v, G = p, B = q;
            break;
    }
    EachOf(Clamp01, R, G, B);
}

cVector3 cColorUtils::HSBToRGB(cVector3 HSB) {
    return OnVector<HSBToRGB>(HSB);
}

void cColorUtils::sRGBToLinear(float& R, float& G, float& B) {
    EachOf(SrgbDecode, R, G, B);
}

void cColorUtils::sRGBFromLinear(float& R, float& G, float& B) {
    EachOf(SrgbEncode, R, G, B);
}

void cColorUtils::ProPhotoToLinear(float& R, float& G, float& B) {
    EachOf(ProPhotoDecode, R, G, B);
}

void cColorUtils::ProPhotoFromLinear(float& R, float& G, float& B) {
    EachOf(ProPhotoEncode, R, G, B);
}

void cColorUtils::sRGBToProPhoto(float& R, float& G, float& B) {
    sRGBToLinear(R, G, B);
    // Input and output may be the same variables, as Apply takes its inputs by value. All entries
    // of this matrix are positive, so non-negative input stays valid for the power in
    // ProPhotoFromLinear.
    kSrgbToProPhoto.Apply(R, G, B, R, G, B);
    ProPhotoFromLinear(R, G, B);
}

void cColorUtils::ProPhotoTosRGB(float& R, float& G, float& B) {
    ProPhotoToLinear(R, G, B);
    kProPhotoToSrgb.Apply(R, G, B, R, G, B);
    // ProPhoto colours can lie outside sRGB: linear green (0, 1, 0) maps to about (-0.73, 1.23,
    // -0.15). The clamp must come before encoding and makes the conversion lossy for such colours.
    EachOf(Clamp01, R, G, B);
    sRGBFromLinear(R, G, B);
}

void cColorUtils::sRGBToPCS(float R, float G, float B, float& X, float& Y, float& Z) {
    // Decodes the by-value parameters in place, so the caller's colour is untouched.
    sRGBToLinear(R, G, B);
    kSrgbToPcs.Apply(R, G, B, X, Y, Z);
}

cVector3 cColorUtils::sRGBToPCS(cVector3 RGB) {
    return OnVector<sRGBToPCS>(RGB);
}

void cColorUtils::sRGBFromPCS(float X, float Y, float Z, float& R, float& G, float& B) {
    // Nothing is clamped here: colours outside sRGB give components below 0 or above 1, and the
    // caller has to handle them.
    kSrgbFromPcs.Apply(X, Y, Z, R, G, B);
    sRGBFromLinear(R, G, B);
}

cVector3 cColorUtils::sRGBFromPCS(cVector3 XYZ) {
    return OnVector<sRGBFromPCS>(XYZ);
}

void cColorUtils::ProPhotoToPCS(float R, float G, float B, float& X, float& Y, float& Z) {
    // Decoding must precede the matrix, as in sRGBToPCS, because the matrix is valid only for
    // linear values.
    ProPhotoToLinear(R, G, B);
    kProPhotoToPcs.Apply(R, G, B, X, Y, Z);
}

cVector3 cColorUtils::ProPhotoToPCS(cVector3 RGB) {
    return OnVector<ProPhotoToPCS>(RGB);
}

void cColorUtils::ProPhotoFromPCS(float X, float Y, float Z, float& R, float& G, float& B) {
    kProPhotoFromPcs.Apply(X, Y, Z, R, G, B);
    ProPhotoFromLinear(R, G, B);
}

cVector3 cColorUtils::ProPhotoFromPCS(cVector3 XYZ) {
    return OnVector<ProPhotoFromPCS>(XYZ);
}

}  // namespace ZiDezavo
