/*
 * Derives the matrices between linear RGB, XYZ and the D50 connection space from the
 * chromaticities of three primaries and a white point, and pairs them with transfer curves to form
 * colour spaces. The arithmetic is done in double and narrowed to float at the end. Built-in
 * spaces pass constants to the base constructor and then install their curves; the generic space
 * takes its values from the caller, either as PCS primaries with curve tables or as chromaticities
 * with a gamma. The base class owns both curves and deletes them.
 */
#include "zd_colorspace.h"

#include <memory>

#include "zd_exceptions.h"
#include "zd_icc_data.h"

namespace ZiDezavo {

namespace {

// Exactly the float32 chromaticity of D50 widened to double: a space with
// this white needs no adaptation.
constexpr double kD50x = 0.34567001461982727;
constexpr double kD50y = 0.35850000381469727;
// The XYZ of that chromaticity, the PCS white.
constexpr double kD50X = 0.9642120249418419;
// With Y = 1, X is x / y = 0.34567 / 0.3585 = 0.9642 and Z is (1 - x - y) / y = 0.29583 / 0.3585 =
// 0.8252. These must change together with the chromaticity above.
constexpr double kD50Z = 0.8251882243169657;

// Takes XYZ to the cone-like responses in which the Bradford method scales one white to another.
const cMatrixD33 kBradford =
    cMatrixD33::FromRows(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);

cMatrixD33 Inverse(const cMatrixD33& m) {
    cMatrixD33 out;  // a singular matrix leaves the zero matrix
    m.GetInverse(out);
    return out;
}

// Bradford adaptation from the white XYZ `from` to the white XYZ `to`.
cMatrixD33 BradfordAdaptation(double fX, double fY, double fZ, double tX, double tY, double tZ) {
    double cf[3], ct[3];
    kBradford.Apply(fX, fY, fZ, cf[0], cf[1], cf[2]);
    kBradford.Apply(tX, tY, tZ, ct[0], ct[1], ct[2]);
    // Only the diagonal is filled, which relies on a new cMatrixD33 being zero. The product reads
    // from right to left: to cone responses, scale each by the ratio of the two whites, back to
    // XYZ. The `from` white therefore lands on the `to` white.
    cMatrixD33 diag;
    for (int i = 0; i < 3; ++i) diag.m[i][i] = ct[i] / cf[i];
    return Inverse(kBradford) * diag * kBradford;
}

}  // namespace

// ---- matrix builders ----

cMatrixD33 cColorSpace::RGBToXYZTransform(double rx, double ry, double gx, double gy, double bx,
                                          double by, double wx, double wy) {
    // Each column holds one primary as x, y and z = 1 - x - y. This fixes the direction of the
    // primary but not yet its strength.
    const cMatrixD33 P =
        cMatrixD33::FromRows(rx, gx, bx, ry, gy, by, 1.0 - rx - ry, 1.0 - gx - gy, 1.0 - bx - by);
    const cMatrixD33 Pinv = Inverse(P);
    double s[3];
    // Solves for the strengths that make R = G = B = 1 give the white with Y = 1. For the white
    // 0.31271, 0.32902 the target is X = 0.9504, Y = 1, Z = 1.0889. The y of the white is a
    // divisor and must not be zero.
    Pinv.Apply(wx / wy, 1.0, (1.0 - wx - wy) / wy, s[0], s[1], s[2]);
    cMatrixD33 r;
    // Multiplies column j by the strength of primary j, the same as P times a diagonal matrix.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = P.m[i][j] * s[j];
    return r;
}

cMatrixD33 cColorSpace::XYZToRGBTransform(double rx, double ry, double gx, double gy, double bx,
                                          double by, double wx, double wy) {
    return Inverse(RGBToXYZTransform(rx, ry, gx, gy, bx, by, wx, wy));
}

cMatrixD33 cColorSpace::RGBToPCSTransform(double rx, double ry, double gx, double gy, double bx,
                                          double by, double wx, double wy) {
    const cMatrixD33 M = RGBToXYZTransform(rx, ry, gx, gy, bx, by, wx, wy);
    // The exact comparison is intended: the float values 0.34567f and 0.3585f widen to precisely
    // these constants. The double literal 0.34567 would not match and would go through an
    // adaptation very close to the identity.
    if (wx == kD50x && wy == kD50y) return M;
    const cMatrixD33 A = BradfordAdaptation(wx / wy, 1.0, (1.0 - wx - wy) / wy, kD50X, 1.0, kD50Z);
    return A * M;
}

cMatrixD33 cColorSpace::PCSToRGBTransform(double rx, double ry, double gx, double gy, double bx,
                                          double by, double wx, double wy) {
    return Inverse(RGBToPCSTransform(rx, ry, gx, gy, bx, by, wx, wy));
}

// The float overloads widen their arguments, calculate in double and round once at the end. The
// explicit double casts also select the other overload; without them the function would call
// itself.
cMatrix33 cColorSpace::RGBToXYZTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                         float wx, float wy) {
    return cMatrix33::FromDouble(RGBToXYZTransform(double(rx), double(ry), double(gx), double(gy),
                                                   double(bx), double(by), double(wx), double(wy)));
}

cMatrix33 cColorSpace::XYZToRGBTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                         float wx, float wy) {
    return cMatrix33::FromDouble(XYZToRGBTransform(double(rx), double(ry), double(gx), double(gy),
                                                   double(bx), double(by), double(wx), double(wy)));
}

cMatrix33 cColorSpace::RGBToPCSTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                         float wx, float wy) {
    return cMatrix33::FromDouble(RGBToPCSTransform(double(rx), double(ry), double(gx), double(gy),
                                                   double(bx), double(by), double(wx), double(wy)));
}

cMatrix33 cColorSpace::PCSToRGBTransform(float rx, float ry, float gx, float gy, float bx, float by,
                                         float wx, float wy) {
    return cMatrix33::FromDouble(PCSToRGBTransform(double(rx), double(ry), double(gx), double(gy),
                                                   double(bx), double(by), double(wx), double(wy)));
}

// ---- cColorSpace ----

cColorSpace::cColorSpace() = default;

// Sets the geometry and matrices but no transfer curves; the derived constructors add those.
cColorSpace::cColorSpace(cVector2 pRed, cVector2 pGreen, cVector2 pBlue, cVector2 pWhite)
    : fRPrimary(pRed), fGPrimary(pGreen), fBPrimary(pBlue), fWhitePoint(pWhite) {
    ComputeMatrices();
}

// Needs the three primaries and the white to be set beforehand, and must be run again if one of
// them changes.
void cColorSpace::ComputeMatrices() {
    const double rx = fRPrimary.x, ry = fRPrimary.y, gx = fGPrimary.x, gy = fGPrimary.y;
    const double bx = fBPrimary.x, by = fBPrimary.y, wx = fWhitePoint.x, wy = fWhitePoint.y;
    const cMatrixD33 toXYZ = RGBToXYZTransform(rx, ry, gx, gy, bx, by, wx, wy);
    const cMatrixD33 toPCS = RGBToPCSTransform(rx, ry, gx, gy, bx, by, wx, wy);
    cMatrixD33 fromXYZ, fromPCS;
    // The inverses are taken from the double matrices, not from the narrowed members, so the
    // rounding to float does not enter the inversion.
    const bool okXYZ = toXYZ.GetInverse(fromXYZ);
    const bool okPCS = toPCS.GetInverse(fromPCS);
    fToXYZ = cMatrix33::FromDouble(toXYZ);
    fToPCS = cMatrix33::FromDouble(toPCS);
    // A singular matrix leaves its inverse unset (zero).
    if (okXYZ) fFromXYZ = cMatrix33::FromDouble(fromXYZ);
    if (okPCS) fFromPCS = cMatrix33::FromDouble(fromPCS);
}

// The derived destructors are defaulted and leave the curves to this one. It also runs when a
// derived constructor throws after the base part is complete.
cColorSpace::~cColorSpace() {
    delete fToLinear;
    fToLinear = nullptr;
    delete fFromLinear;
    fFromLinear = nullptr;
}

cVector2 cColorSpace::GetWhiteBalance() const {
    return fWhitePoint;
}
bool cColorSpace::IsRawColorSpace() const {
    return false;
}

// Returns a new object that the caller owns, or throws for an unknown id. The cases must agree
// with the range accepted by IsColorSpaceIDValid.
cColorSpace* cColorSpace::FromID(eColorSpaceID pID) {
    switch (static_cast<int32_t>(pID)) {
        case 2:
            return new cColorSpace_ProPhotoRGB();
        case 1:
            return new cColorSpace_AdobeRGB98();
        case 0:
            return new cColorSpace_sRGB();
        default:
            break;
    }
    ZD_THROW(cArgumentException, "Argument pID refers to an unknown color space.");
}

bool cColorSpace::IsColorSpaceIDValid(eColorSpaceID pID) {
    // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and fails,
    // while 0, 1 and 2 pass.
    return static_cast<uint32_t>(static_cast<int32_t>(pID)) < 3u;
}

namespace {

// The to-linear curve is created first; when creating the from-linear one
// fails, the first is released before the failure passes on.
void InstallCurves(cTransfer*& pTo, cTransfer*& pFrom, std::unique_ptr<cTransfer> pToLinear,
                   cTransfer* (*pMakeFrom)()) {
    cTransfer* from = pMakeFrom();
    pTo = pToLinear.release();
    pFrom = from;
}

}  // namespace

// ---- built-in spaces ----

cColorSpace_sRGB::cColorSpace_sRGB()
    : cColorSpace({0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.31271f, 0.32902f}) {
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // InstallCurves takes.
    InstallCurves(fToLinear, fFromLinear, std::make_unique<cTransfer_sRGBToLinear>(),
                  []() -> cTransfer* { return new cTransferLinearTo_sRGB(); });
}
cColorSpace_sRGB::~cColorSpace_sRGB() = default;
// Builds a fresh object from the constants instead of copying members, so a change made to this
// object's fields would not reach the clone.
cColorSpace* cColorSpace_sRGB::Clone() const {
    return new cColorSpace_sRGB();
}
const char* cColorSpace_sRGB::GetName() const {
    return "sRGB IEC61966-2.1";
}
// Either pointer may be null when the caller wants just the other value. The profile is shared
// data, not a copy, so the caller must not free it.
void cColorSpace_sRGB::GetICCProfile(const uint8_t** pProfile, uint32_t* pSize) {
    if (pProfile != nullptr) *pProfile = icc::kSRGB;
    if (pSize != nullptr) *pSize = icc::kSRGBSize;
}

cColorSpace_AdobeRGB98::cColorSpace_AdobeRGB98()
    : cColorSpace({0.64f, 0.33f}, {0.21f, 0.71f}, {0.15f, 0.06f}, {0.31271f, 0.32902f}) {
    // One class serves both directions with reciprocal arguments: 1 / 2.2 = 0.4545 to linear and
    // 2.2 from linear. Exchanging them would exchange the directions.
    InstallCurves(fToLinear, fFromLinear, std::make_unique<cTransferGamma>(1.0f / 2.2f),
                  []() -> cTransfer* { return new cTransferGamma(2.2f); });
}
cColorSpace_AdobeRGB98::~cColorSpace_AdobeRGB98() = default;
cColorSpace* cColorSpace_AdobeRGB98::Clone() const {
    return new cColorSpace_AdobeRGB98();
}
const char* cColorSpace_AdobeRGB98::GetName() const {
    return "Adobe RGB (1998)";
}
void cColorSpace_AdobeRGB98::GetICCProfile(const uint8_t** pProfile, uint32_t* pSize) {
    if (pProfile != nullptr) *pProfile = icc::kAdobeRGB98;
    if (pSize != nullptr) *pSize = icc::kAdobeRGB98Size;
}

// This white equals the D50 constants after widening, so RGBToPCSTransform skips the adaptation
// and the XYZ and PCS matrices are the same.
cColorSpace_ProPhotoRGB::cColorSpace_ProPhotoRGB()
    : cColorSpace({0.7347f, 0.2653f}, {0.1596f, 0.8404f}, {0.0366f, 0.0001f}, {0.34567f, 0.3585f}) {
    InstallCurves(fToLinear, fFromLinear, std::make_unique<cTransferGamma>(1.0f / 1.8f),
                  []() -> cTransfer* { return new cTransferGamma(1.8f); });
}
cColorSpace_ProPhotoRGB::~cColorSpace_ProPhotoRGB() = default;
cColorSpace* cColorSpace_ProPhotoRGB::Clone() const {
    return new cColorSpace_ProPhotoRGB();
}
const char* cColorSpace_ProPhotoRGB::GetName() const {
    return "ProPhoto RGB";
}
void cColorSpace_ProPhotoRGB::GetICCProfile(const uint8_t** pProfile, uint32_t* pSize) {
    if (pProfile != nullptr) *pProfile = icc::kProPhotoRGB;
    if (pSize != nullptr) *pSize = icc::kProPhotoRGBSize;
}

// ---- cColorSpace_GenericRGB ----

cColorSpace_GenericRGB::cColorSpace_GenericRGB() = default;

cColorSpace_GenericRGB::cColorSpace_GenericRGB(const cMatrix33& pPrimariesXYZ,
                                               const cVector3& pWhiteXYZ, const uint16_t* pToLinear,
                                               int32_t pToLinearCount, const uint16_t* pFromLinear,
                                               int32_t pFromLinearCount) {
    const double wX = pWhiteXYZ.x, wY = pWhiteXYZ.y, wZ = pWhiteXYZ.z;
    const double ws = wX + wY + wZ;
    // Reduces the white XYZ to its chromaticity: 0.9642, 1, 0.8252 add up to 2.7894 and give
    // 0.3457, 0.3585. The sum must not be zero.
    fWhitePoint = {static_cast<float>(wX / ws), static_cast<float>(wY / ws)};
    // The primaries are given in the PCS: bring them from D50 to the white.
    const cMatrixD33 A = BradfordAdaptation(kD50X, 1.0, kD50Z, wX, wY, wZ);
    cVector2* prim[3] = {&fRPrimary, &fGPrimary, &fBPrimary};
    for (int k = 0; k < 3; ++k) {
        double X, Y, Z;
        // Column k of the matrix is the XYZ of primary k, in the order red, green, blue.
        A.Apply(pPrimariesXYZ.m[0][k], pPrimariesXYZ.m[1][k], pPrimariesXYZ.m[2][k], X, Y, Z);
        // Dividing by the sum discards the strength of the primary; ComputeMatrices finds it again
        // from the white.
        const double s = X + Y + Z;
        *prim[k] = {static_cast<float>(X / s), static_cast<float>(Y / s)};
    }
    ComputeMatrices();
    // Both tables are held by unique_ptrs until the second exists, so a failure there releases the
    // first.
    std::unique_ptr<cTransfer> to(new cTransfer_Table(pToLinear, pToLinearCount));
    std::unique_ptr<cTransfer> from(new cTransfer_Table(pFromLinear, pFromLinearCount));
    fToLinear = to.release();
    fFromLinear = from.release();
}

cColorSpace_GenericRGB::cColorSpace_GenericRGB(cVector2 pRed, cVector2 pGreen, cVector2 pBlue,
                                               cVector2 pWhite, float pGamma)
    : cColorSpace(pRed, pGreen, pBlue, pWhite) {
    // pGamma is the from-linear argument and its reciprocal goes to the to-linear curve, as in the
    // built-in gamma spaces. It must not be zero.
    std::unique_ptr<cTransfer> to(new cTransferGamma(1.0f / pGamma));
    std::unique_ptr<cTransfer> from(new cTransferGamma(pGamma));
    fToLinear = to.release();
    fFromLinear = from.release();
}

cColorSpace_GenericRGB::~cColorSpace_GenericRGB() = default;

// Copies the matrices instead of recomputing them and clones the curves, so the two objects share
// no curve. If the second clone throws, deleting the partial copy also frees the first curve. A
// member added to the class must be copied here as well.
cColorSpace* cColorSpace_GenericRGB::Clone() const {
    std::unique_ptr<cColorSpace_GenericRGB> copy(new cColorSpace_GenericRGB());
    copy->fRPrimary = fRPrimary;
    copy->fGPrimary = fGPrimary;
    copy->fBPrimary = fBPrimary;
    copy->fWhitePoint = fWhitePoint;
    copy->fToXYZ = fToXYZ;
    copy->fFromXYZ = fFromXYZ;
    copy->fToPCS = fToPCS;
    copy->fFromPCS = fFromPCS;
    if (fToLinear != nullptr) copy->fToLinear = fToLinear->Clone();
    if (fFromLinear != nullptr) copy->fFromLinear = fFromLinear->Clone();
    return copy.release();
}

const char* cColorSpace_GenericRGB::GetName() const {
    return "Generic RGB";
}

}  // namespace ZiDezavo
