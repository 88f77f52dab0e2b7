/*
 * Keeps an array of control points sorted by x, joins neighbours with cubic segments and samples
 * the result into lookup tables. Edits change fPoints and then call the virtual UpdatePointArray,
 * which renumbers, sorts, spaces and sets tangents before clearing the table flags. No table is
 * computed at that moment: Function and the getters build on demand, and the 16-bit, 8-bit and
 * short float tables all derive from the large float table. The key-framed curve stores further
 * point sets in one flat array, writes a chosen or blended set into fPoints and then runs the same
 * update, so the tables need no knowledge of key frames.
 */
#include "zd_spline.h"

#include <algorithm>
#include <cmath>

#include "zd_exceptions.h"

namespace ZiDezavo {

namespace {

constexpr int kLUTSize = 65536;

inline cVector2 V(float x, float y) {
    cVector2 v;
    v.x = x;
    v.y = y;
    return v;
}
inline cVector2 Add(cVector2 a, cVector2 b) {
    return V(a.x + b.x, a.y + b.y);
}
inline cVector2 Sub(cVector2 a, cVector2 b) {
    return V(a.x - b.x, a.y - b.y);
}
inline cVector2 Mul(cVector2 a, float s) {
    return V(a.x * s, a.y * s);
}
inline cVector2 Lerp(cVector2 a, cVector2 b, float t) {
    return Add(Mul(a, 1.0f - t), Mul(b, t));
}

// x -> table position: 0 below 0, 65535 above 1, else trunc(x x 65535).
// NaN counts as below 0.
inline int Quantise(float x) {
    if (!(x >= 0.0f)) return 0;
    if (x > 1.0f) return 65535;
    return int(x * 65535.0f);
}

// The negated comparison also catches NaN, which becomes 0. Table values therefore stay in 0..1,
// which the integer conversions in BuildLUT16i and BuildLUT8i rely on to fit their types.
inline float Clamp01(float y) {
    if (!(y >= 0.0f)) return 0.0f;
    return y > 1.0f ? 1.0f : y;
}

// trunc(x x 65535) without overflow for any x: NaN gives -1 (no head or
// tail fill), values beyond the table are held just outside it.
inline int64_t TableIndex(float x) {
    // The product is formed in double because a large float times 65535 could overflow to infinity
    // in float. The range tests come before the cast, since converting an out-of-range value to
    // int64_t is undefined.
    const double v = double(x) * 65535.0;
    if (std::isnan(v)) return -1;
    if (v < -1.0) return -1;
    if (v > 65536.0) return 65536;
    return int64_t(v);
}

// One segment in power form. At(0) gives p0 and At(1) gives a + b + t0 + p0, which reduces to p1;
// the slope in t is t0 at the start and the arriving tangent at the end. In linear mode a, b and
// t0 are ignored and only the two end points count.
struct Cubic {
    cVector2 a, b, t0, p0;
    bool linear;
    cVector2 p1;
    cVector2 At(float t) const {
        if (linear) return Add(p0, Mul(Sub(p1, p0), t));
        // ((A t + B) t + T0) t + P0
        return Add(Mul(Add(Mul(Add(Mul(a, t), b), t), t0), t), p0);
    }
};

Cubic Segment(const sControlPoint& s, const sControlPoint& e, bool linear) {
    Cubic c;
    c.linear = linear;
    c.p0 = s.fPoint;
    c.p1 = e.fPoint;
    const cVector2 t0 = s.fNextTangent, t1 = e.fPreviousTangent;
    c.t0 = t0;
    // A = 2 P0 - 2 P1 + T0 + T1, B = 3 P1 - 3 P0 - 2 T0 - T1
    c.a = Add(Add(Sub(Mul(c.p0, 2.0f), Mul(c.p1, 2.0f)), t0), t1);
    c.b = Sub(Sub(Sub(Mul(c.p1, 3.0f), Mul(c.p0, 3.0f)), Mul(t0, 2.0f)), t1);
    return c;
}

}  // namespace

// Floats are compared exactly, so a point with a NaN field is unequal even to itself. The sort
// index takes part as well, so two points at the same place with the same tangents differ if their
// last sorts started from different positions.
bool sControlPoint::operator==(const sControlPoint& o) const {
    return fPoint.x == o.fPoint.x && fPoint.y == o.fPoint.y && fNextTangent.x == o.fNextTangent.x &&
           fNextTangent.y == o.fNextTangent.y && fPreviousTangent.x == o.fPreviousTangent.x &&
           fPreviousTangent.y == o.fPreviousTangent.y && fSortIndex == o.fSortIndex;
}

// ---------------------------------------------------------------- cHermiteSpline

void cHermiteSpline::AllocateTables() {
    fLUT16f.assign(kLUTSize + 1, 0.0f);
    fLUT16i.assign(kLUTSize, 0);
    fLUT8f.assign(256, 0.0f);
    fLUT8i.assign(256, 0);
}

// Reads count pairs x, y from xy. It neither sorts nor computes tangents, so the constructors must
// follow it with UpdatePointArray; the zero tangents are then replaced, because a new curve starts
// in automatic mode.
void cHermiteSpline::SetPoints(const float* xy, int count) {
    fPoints.assign(size_t(count), sControlPoint{});
    for (int i = 0; i < count; ++i) {
        fPoints[i].fPoint = V(xy[2 * i], xy[2 * i + 1]);
        fPoints[i].fNextTangent = V(0.0f, 0.0f);
        fPoints[i].fPreviousTangent = V(0.0f, 0.0f);
        fPoints[i].fSortIndex = i;
    }
    fCount = count;
}

cHermiteSpline::cHermiteSpline() {
    AllocateTables();
    const float xy[] = {0.0f, 0.0f, 1.0f, 1.0f};
    SetPoints(xy, 2);
    // The qualified call names the base version on purpose: while this constructor runs, the key
    // frame members of a derived curve do not exist yet. InitKeyFrames does that part later, from
    // the derived constructors.
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1) {
    AllocateTables();
    const float xy[] = {x0, y0, x1, y1};
    SetPoints(xy, 2);
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2) {
    AllocateTables();
    const float xy[] = {x0, y0, x1, y1, x2, y2};
    SetPoints(xy, 3);
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                               float y3) {
    AllocateTables();
    const float xy[] = {x0, y0, x1, y1, x2, y2, x3, y3};
    SetPoints(xy, 4);
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::cHermiteSpline(const cHermiteSpline& other) : cTransfer() {
    // The tables are allocated afresh instead of being copied. The validity flags of the new
    // object start false, so its first table request computes them from the copied points.
    AllocateTables();
    fInterpolationMode = other.fInterpolationMode;
    fPoints = other.fPoints;
    fCount = other.fCount;
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::~cHermiteSpline() = default;

cTransfer* cHermiteSpline::Clone() const {
    ZD_THROW(cInvalidOperationException, "Method 'cHermiteSpline::Clone()' is not implemented.");
}

float cHermiteSpline::Function(float x) {
    if (!fLUT16fValid) BuildFloatTable();
    const double v = double(x) * 65535.0;
    if (!std::isfinite(v)) return fLUT16f[0];
    // trunc, then modulo 65536 (into 0..65535 for negative values too).
    const int64_t i = int64_t(std::fmod(std::trunc(v), 65536.0));
    // fmod keeps the sign of v and the mask wraps negatives: -1 becomes 65535. Above the range, x
    // = 2 gives 131070, which wraps to entry 65534 instead of holding the end value. Reducing
    // before the cast matters because a large x would not fit int64_t.
    return fLUT16f[size_t(i & 0xFFFF)];
}

// Both checks run before any member changes, the count check first. pCPs must not point into this
// curve's own array, as returned by GetPoints, because vector::assign requires a source outside
// the vector.
void cHermiteSpline::SetControlPoints(eSplineInterpolationMode mode, int pControlPointCount,
                                      const sControlPoint* pCPs) {
    if (pControlPointCount < 2)
        ZD_THROW(cArgumentException,
                 "Argument pControlPointCount must be greater or equal than two.");
    if (pCPs == nullptr) ZD_THROW(cArgumentNullException, "Argument pCPs cannot be null.");
    fPoints.assign(pCPs, pCPs + pControlPointCount);
    fCount = pControlPointCount;
    fInterpolationMode = mode;
    UpdatePointArray();
}

// Switching to explicit mode keeps whatever tangents the previous mode computed, since the update
// leaves them alone there. They become the starting values for editing.
void cHermiteSpline::SetInterpolationMode(eSplineInterpolationMode mode) {
    fInterpolationMode = mode;
    UpdatePointArray();
}

void cHermiteSpline::CheckIndex(int pIndex) const {
    if (pIndex < 0)
        ZD_THROW(cArgumentException, "Argument pIndex must be greater than or equal to zero.");
    if (pIndex >= fCount) ZD_THROW(cArgumentException, "Argument pIndex must be less than fCount.");
}

// The reference gives direct write access, but writing through it does not sort the points or
// invalidate the tables; call UpdatePointArray afterwards. Do not hold it across an edit: a sort
// can put another point in that slot, and AddPoint replaces the storage.
cVector2& cHermiteSpline::GetPointAt(int pIndex) {
    CheckIndex(pIndex);
    return fPoints[pIndex].fPoint;
}

cVector2& cHermiteSpline::GetNextTangentAt(int pIndex) {
    CheckIndex(pIndex);
    return fPoints[pIndex].fNextTangent;
}

cVector2& cHermiteSpline::GetPreviousTangentAt(int pIndex) {
    CheckIndex(pIndex);
    return fPoints[pIndex].fPreviousTangent;
}

void cHermiteSpline::SetNextTangentAt(int pIndex, cVector2 tangent) {
    CheckIndex(pIndex);
    // Outside explicit mode a stored value would be lost at once, because UpdatePointArray
    // recomputes both tangents of every point.
    if (fInterpolationMode == kSplineExplicit) fPoints[pIndex].fNextTangent = tangent;
    UpdatePointArray();
}

void cHermiteSpline::SetNextTangentAt(int pIndex, float x, float y) {
    SetNextTangentAt(pIndex, V(x, y));
}

void cHermiteSpline::SetPreviousTangentAt(int pIndex, cVector2 tangent) {
    CheckIndex(pIndex);
    if (fInterpolationMode == kSplineExplicit) fPoints[pIndex].fPreviousTangent = tangent;
    UpdatePointArray();
}

void cHermiteSpline::SetPreviousTangentAt(int pIndex, float x, float y) {
    SetPreviousTangentAt(pIndex, V(x, y));
}

// pIndex is the position before the move. The update numbers the points before sorting, so
// searching for pIndex afterwards finds the moved point. Moving point 0 of three past the last
// leaves sort indices 1, 2, 0, and the result is 2.
int cHermiteSpline::MovePoint(int pIndex, cVector2 p) {
    CheckIndex(pIndex);
    fPoints[pIndex].fPoint = p;
    UpdatePointArray();
    return GetIndexAfterSort(pIndex);
}

int cHermiteSpline::MovePoint(int pIndex, float x, float y) {
    return MovePoint(pIndex, V(x, y));
}

int cHermiteSpline::AddPoint(cVector2 p) {
    // All work happens on a copy that is swapped in at the end, so a failed allocation here leaves
    // the curve as it was.
    std::vector<sControlPoint> pts(fPoints.begin(), fPoints.begin() + fCount);
    sControlPoint np{};
    np.fPoint = p;
    np.fNextTangent = V(0.0f, 0.0f);
    np.fPreviousTangent = V(0.0f, 0.0f);
    np.fSortIndex = fCount;
    pts.push_back(np);
    if (fInterpolationMode == kSplineExplicit) {
        sControlPoint& n = pts.back();
        // Points at or beyond either end have no segment to split and get a flat tangent of fixed
        // length. The negated comparisons send a NaN x here too, so the search below works only
        // with an x strictly inside the curve.
        if (!(p.x > pts.front().fPoint.x) || !(p.x < pts[fCount - 1].fPoint.x)) {
            n.fNextTangent = V(0.25f, 0.0f);
            n.fPreviousTangent = V(0.25f, 0.0f);
        } else {
            // Finds the first segment whose right end is not left of p.x. The bound stops at the
            // last segment, so pts[i + 1] is never the new point, which still sits at the back.
            int i = 0;
            while (i + 1 < fCount - 1 && !(p.x <= pts[i + 1].fPoint.x)) ++i;
            const Cubic seg = Segment(pts[i], pts[i + 1], false);
            // x is itself a cubic in t, so t is found by scanning 300 steps for the first sample
            // that reaches p.x. The result is rounded up to a multiple of 1/300, and 1 remains if
            // no sample reaches it.
            float t = 1.0f;
            for (int k = 1; k <= 300; ++k) {
                const float tk = float(k) / 300.0f;
                if (seg.At(tk).x >= p.x) {
                    t = tk;
                    break;
                }
            }
            // Split the segment as a cubic Bezier curve by de Casteljau at t.
            const cVector2 b0 = pts[i].fPoint, b3 = pts[i + 1].fPoint;
            // A Bezier handle is one third of the Hermite tangent, hence the division here and the
            // factor 3 on the way back. Splitting (0, 0)-(1, 1) with tangents (1, 1) at t = 0.5
            // puts l1 at 1/6, so the left tangent becomes 0.5: tangents shrink with the share of t
            // each half covers.
            const cVector2 b1 = Add(b0, Mul(pts[i].fNextTangent, 1.0f / 3.0f));
            const cVector2 b2 = Sub(b3, Mul(pts[i + 1].fPreviousTangent, 1.0f / 3.0f));
            const cVector2 l1 = Lerp(b0, b1, t), m = Lerp(b1, b2, t), r1 = Lerp(b2, b3, t);
            const cVector2 l2 = Lerp(l1, m, t), r2 = Lerp(m, r1, t);
            const cVector2 c = Lerp(l2, r2, t);
            // Both coordinates come from the curve, so the stored x can lie slightly past the
            // requested one.
            n.fPoint = c;
            n.fPreviousTangent = Mul(Sub(c, l2), 3.0f);
            n.fNextTangent = Mul(Sub(r2, c), 3.0f);
            // Only the tangents facing the split segment change. The previous tangent of pts[i]
            // and the next tangent of pts[i + 1] stay, which keeps the adjoining segments as they
            // were.
            pts[i].fNextTangent = Mul(Sub(l1, b0), 3.0f);
            pts[i + 1].fPreviousTangent = Mul(Sub(b3, r1), 3.0f);
        }
    }
    fPoints.swap(pts);
    fCount += 1;
    UpdatePointArray();
    // The new point was last before the sort, so its sort index is fCount - 1 with the raised
    // count.
    return GetIndexAfterSort(fCount - 1);
}

int cHermiteSpline::AddPoint(float x, float y) {
    return AddPoint(V(x, y));
}

void cHermiteSpline::RemovePointAt(int pIndex) {
    CheckIndex(pIndex);
    if (fCount < 3)
        ZD_THROW(cInvalidOperationException,
                 "Cannot remove control point. The curve must have at least two control points.");
    // Filling the gap with the last point breaks the order until the update sorts again. Removing
    // index 0 of four leaves old points 3, 1, 2, which sort to 1, 2, 3 with sort indices 1, 2, 0.
    fPoints[pIndex] = fPoints[fCount - 1];
    fCount -= 1;
    fPoints.resize(size_t(fCount));
    UpdatePointArray();
}

// The key is a position from before the latest UpdatePointArray. Each update renumbers the points,
// so look a point up before making another change.
int cHermiteSpline::GetIndexAfterSort(int key) const {
    for (int i = 0; i < fCount; ++i)
        if (fPoints[i].fSortIndex == key) return i;
    return -1;
}

int cHermiteSpline::CompareControlPointAbscissa(const sControlPoint& a, const sControlPoint& b) {
    if (a.fPoint.x < b.fPoint.x) return -1;
    if (a.fPoint.x > b.fPoint.x) return 1;
    return 0;
}

void cHermiteSpline::UpdatePointArray() {
    if (fCount < 2)
        ZD_THROW(cInvalidOperationException, "The curve must have at least two control points.");
    // Numbering must come before the sort, since MovePoint and AddPoint use these numbers to find
    // their point again.
    for (int i = 0; i < fCount; ++i) fPoints[i].fSortIndex = i;
    // A strict weak order even with NaN x (NaN sorts last), so the sort stays
    // defined for any input.
    std::stable_sort(fPoints.begin(), fPoints.begin() + fCount,
                     [](const sControlPoint& a, const sControlPoint& b) {
                         const bool an = std::isnan(a.fPoint.x), bn = std::isnan(b.fPoint.x);
                         if (an || bn) return !an && bn;
                         return CompareControlPointAbscissa(a, b) < 0;
                     });
    // Runs left to right against the already adjusted neighbour, so a group of equal x spreads
    // out: three points at 0.5 end near 0.5, 0.500001 and 0.500002. The shifted x is stored in the
    // point, not just used for the tables. Comparisons with NaN are false, so NaN points are left
    // alone.
    for (int i = 1; i < fCount; ++i) {
        const float prev = fPoints[i - 1].fPoint.x;
        if (fPoints[i].fPoint.x < prev + 1e-6f) fPoints[i].fPoint.x = prev + 1e-6f;
    }
    const int n = fCount;
    switch (fInterpolationMode) {
        case kSplineAutomatic:
        case kSplineLinear:
            for (int i = 0; i < n; ++i) {
                cVector2 t;
                // End points take the difference to their only neighbour, inner points half the
                // difference between both neighbours. For (0, 0), (0.5, 0.8), (1, 1) the tangents
                // are (0.5, 0.8), (0.5, 0.5) and (0.5, 0.2). Linear mode stores them too, although
                // its segments do not read them.
                if (i == 0)
                    t = Sub(fPoints[1].fPoint, fPoints[0].fPoint);
                else if (i == n - 1)
                    t = Sub(fPoints[n - 1].fPoint, fPoints[n - 2].fPoint);
                else
                    t = Mul(Sub(fPoints[i + 1].fPoint, fPoints[i - 1].fPoint), 0.5f);
                fPoints[i].fNextTangent = t;
                fPoints[i].fPreviousTangent = t;
            }
            break;
        case kSplineFixedTangents:
            for (int i = 0; i < n; ++i) {
                fPoints[i].fNextTangent = V(0.2f, 0.0f);
                fPoints[i].fPreviousTangent = V(0.2f, 0.0f);
            }
            break;
        default:
            break;
    }
    InvalidateLUTs();
}

void cHermiteSpline::Preprocess() {
    BuildFloatTable();
}

// The order of the three steps matters: segments are written first, then the flat head and the
// flat tail overwrite the entries up to the first point and from the last point on.
void cHermiteSpline::BuildFloatTable() {
    float* lut = fLUT16f.data();
    const bool linear = fInterpolationMode == kSplineLinear;
    for (int i = 0; i + 1 < fCount; ++i) {
        const Cubic seg = Segment(fPoints[i], fPoints[i + 1], linear);
        cVector2 s = fPoints[i].fPoint;
        for (int j = 1; j <= 100; ++j) {
            // The last sample is the control point itself instead of the evaluated cubic, so the
            // next segment starts exactly where this one ends, without a rounding gap.
            const cVector2 e = j == 100 ? fPoints[i + 1].fPoint : seg.At(float(j) / 100.0f);
            const int l = Quantise(s.x), m = Quantise(e.x);
            // Steps that stay within one entry or run backwards in x write nothing. The interval
            // is half open, leaving entry m to the next step. With l = 100 and m = 104, entry 101
            // gets w = 0.25, that is 0.75 s.y + 0.25 e.y.
            if (l < m) {
                const int kEnd = std::min(m, 65535);
                for (int k = std::max(l, 0); k < kEnd; ++k) {
                    const float w = float(k - l) / float(m - l);
                    lut[k] = Clamp01((1.0f - w) * s.y + w * e.y);
                }
            }
            s = e;
        }
    }
    const sControlPoint& first = fPoints[0];
    // A first point at x = 0.25 gives 16383, so entries 0 to 16383 hold its y. A negative index
    // means the curve starts left of the table and needs no head.
    const int64_t x0 = TableIndex(first.fPoint.x);
    if (x0 >= 0) {
        const float y0 = Clamp01(first.fPoint.y);
        const int64_t end = std::min<int64_t>(x0, 65535);
        for (int64_t k = 0; k <= end; ++k) lut[k] = y0;
    }
    const sControlPoint& last = fPoints[fCount - 1];
    const int64_t X = TableIndex(last.fPoint.x);
    // NaN needs its own test because TableIndex turns it into -1, which would otherwise fill the
    // whole table. A last point at x = 0.75 gives 49151 and fills entries 49151 to 65535; one left
    // of 0 fills them all.
    if (!std::isnan(last.fPoint.x) && X <= 65535) {
        const float yl = Clamp01(last.fPoint.y);
        lut[65535] = yl;
        if (X <= 65534)
            for (int64_t k = 65534; k >= std::max<int64_t>(X, 0); --k) lut[k] = yl;
    }
    // The extra entry lets a reader fetch i + 1 for i = 65535 without leaving the table.
    lut[65536] = lut[65535];
    fLUT16fValid = true;
}

// All four flags fall together, because the other three tables are computed from the float table.
// The storage is kept, so pointers handed out earlier remain usable.
void cHermiteSpline::InvalidateLUTs() {
    fLUT16fValid = false;
    fLUT16iValid = false;
    fLUT8fValid = false;
    fLUT8iValid = false;
}

void cHermiteSpline::BuildLUT16f() {
    if (!fLUT16fValid) Preprocess();
}

void cHermiteSpline::BuildLUT16i() {
    if (fLUT16iValid) return;
    BuildLUT16f();
    // The cast truncates: 1.0 gives 65535 and 0.5 gives 32767.
    for (int i = 0; i < kLUTSize; ++i) fLUT16i[i] = uint16_t(int(fLUT16f[i] * 65535.0f));
    fLUT16iValid = true;
}

void cHermiteSpline::BuildLUT8f() {
    if (fLUT8fValid) return;
    BuildLUT16f();
    // 257 x 255 = 65535, so the 256 samples are evenly spaced and include both ends of the range.
    for (int i = 0; i < 256; ++i) fLUT8f[i] = fLUT16f[257 * i];
    fLUT8fValid = true;
}

void cHermiteSpline::BuildLUT8i() {
    if (fLUT8iValid) return;
    BuildLUT16f();
    // Reads the large float table directly, so it does not depend on BuildLUT8f having run. A
    // value of 0.5 gives 127.
    for (int i = 0; i < 256; ++i) fLUT8i[i] = uint8_t(int(fLUT16f[257 * i] * 255.0f));
    fLUT8iValid = true;
}

// A pointer kept from an earlier call shows the old values after an edit until a table request
// rebuilds them, so call the getter again after each change.
const float* cHermiteSpline::GetLUT16f() {
    BuildLUT16f();
    return fLUT16f.data();
}

const uint16_t* cHermiteSpline::GetLUT16i() {
    BuildLUT16i();
    return fLUT16i.data();
}

const float* cHermiteSpline::GetLUT8f() {
    BuildLUT8f();
    return fLUT8f.data();
}

const uint8_t* cHermiteSpline::GetLUT8i() {
    BuildLUT8i();
    return fLUT8i.data();
}

bool cHermiteSpline::operator==(const cHermiteSpline& o) const {
    if (fInterpolationMode != o.fInterpolationMode || fCount != o.fCount) return false;
    for (int i = 0; i < fCount; ++i)
        if (fPoints[i] != o.fPoints[i]) return false;
    return true;
}

// ---------------------------------------------------- cInterpolatedHermiteSpline

void cInterpolatedHermiteSpline::InitKeyFrames() {
    fKeyFrameCount = 0;
    fKeyFrames.clear();
    // No curve has -1 points, so the first UpdatePointArray after construction counts as a change
    // of point count and refills the key frames from the current points.
    fLastPointCount = -1;
    SetKeyFrameCount(2);
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline() {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1)
    : cHermiteSpline(x0, y0, x1, y1) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1,
                                                       float x2, float y2)
    : cHermiteSpline(x0, y0, x1, y1, x2, y2) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1,
                                                       float x2, float y2, float x3, float y3)
    : cHermiteSpline(x0, y0, x1, y1, x2, y2, x3, y3) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::~cInterpolatedHermiteSpline() = default;

// Point i of key frame k lies at k x fCount + i. Recorded key frames are discarded, even when n
// equals the old count. The new array is built aside and swapped in, so a failed allocation keeps
// the old one.
void cInterpolatedHermiteSpline::SetKeyFrameCount(int n) {
    if (n < 0) n = 0;
    std::vector<sControlPoint> frames;
    frames.reserve(size_t(n) * size_t(fCount));
    for (int k = 0; k < n; ++k)
        frames.insert(frames.end(), fPoints.begin(), fPoints.begin() + fCount);
    fKeyFrames.swap(frames);
    fKeyFrameCount = n;
}

void cInterpolatedHermiteSpline::SetKeyFrames(eSplineInterpolationMode mode, int pControlPointCount,
                                              int pKeyFrameCount, const sControlPoint* pCPs) {
    if (pControlPointCount < 2)
        ZD_THROW(cArgumentException,
                 "Argument pControlPointCount must be greater than or equal to two.");
    if (pKeyFrameCount < 1)
        ZD_THROW(cArgumentException,
                 "Argument pKeyFrameCount must be greater than or equal to one.");
    if (pCPs == nullptr) ZD_THROW(cArgumentNullException, "Argument pCPs cannot be null.");
    // The order is fixed: SetControlPoints may change the point count and thereby reset the key
    // frames, SetKeyFrameCount then gives the array its final size, and only after that can the
    // copy fill it. The copied frames are not sorted here; that happens when one is loaded into
    // the curve.
    SetControlPoints(mode, pControlPointCount, pCPs);
    SetKeyFrameCount(pKeyFrameCount);
    std::copy(pCPs, pCPs + size_t(pKeyFrameCount) * size_t(pControlPointCount), fKeyFrames.begin());
}

void cInterpolatedHermiteSpline::SetKeyFrames(eSplineInterpolationMode mode, int pControlPointCount,
                                              int pKeyFrameCount, const float* pTable) {
    if (pControlPointCount < 2)
        ZD_THROW(cArgumentException,
                 "Argument pControlPointCount must be greater or equal than two.");
    if (pKeyFrameCount < 1)
        ZD_THROW(cArgumentException, "Argument pKeyFrameCount must be greater or equal than one.");
    if (pTable == nullptr) ZD_THROW(cArgumentNullException, "Argument pCPs cannot be null.");
    const size_t n = size_t(pKeyFrameCount) * size_t(pControlPointCount);
    std::vector<sControlPoint> cps(n);
    for (size_t i = 0; i < n; ++i) {
        // The table puts the previous tangent before the next one, the reverse of the order in
        // sControlPoint. With four points a key frame, i = 5 reads floats 30 to 35 and gets sort
        // index 1.
        const float* f = pTable + 6 * i;
        cps[i].fPoint = V(f[0], f[1]);
        cps[i].fPreviousTangent = V(f[2], f[3]);
        cps[i].fNextTangent = V(f[4], f[5]);
        cps[i].fSortIndex = int32_t(i % size_t(pControlPointCount));
    }
    SetKeyFrames(mode, pControlPointCount, pKeyFrameCount, cps.data());
}

void cInterpolatedHermiteSpline::InterpolateControlPoints(float p) {
    const int n = fKeyFrameCount;
    // With fewer than two key frames there is nothing to blend, and the current points stay
    // untouched.
    if (n < 2) return;
    const sControlPoint* frames = fKeyFrames.data();
    if (p >= 1.0f) {
        std::copy(frames + size_t(n - 1) * fCount, frames + size_t(n) * fCount, fPoints.begin());
    } else if (!(p >= 0.0f)) {
        std::copy(frames, frames + fCount, fPoints.begin());
    } else {
        // With three key frames, p = 0.75 gives v = 1.5, so e = 1 and f = 0.5: an even mix of
        // frames 1 and 2. Since p is below 1 here, e is at most n - 2 and frame b exists.
        const float v = float(n - 1) * p;
        const int e = int(v);
        const float f = v - float(e);
        const sControlPoint* a = frames + size_t(e) * fCount;
        const sControlPoint* b = a + fCount;
        // Points are paired by their position in each key frame, not by x, so corresponding points
        // must be stored in the same order in both frames.
        for (int i = 0; i < fCount; ++i) {
            sControlPoint& d = fPoints[i];
            d.fPoint = Add(Mul(a[i].fPoint, 1.0f - f), Mul(b[i].fPoint, f));
            d.fPreviousTangent =
                Add(Mul(a[i].fPreviousTangent, 1.0f - f), Mul(b[i].fPreviousTangent, f));
            d.fNextTangent = Add(Mul(a[i].fNextTangent, 1.0f - f), Mul(b[i].fNextTangent, f));
        }
    }
    // Sorts the result and marks the tables stale. The blended tangents survive only in explicit
    // mode; the other modes recompute them from the blended points or set the fixed value.
    UpdatePointArray();
}

void cInterpolatedHermiteSpline::CheckKeyFrame(int k) const {
    if (k < 0)
        ZD_THROW(cArgumentException, "Argument pKeyFrame must be greater than or equal to zero.");
    if (k >= fKeyFrameCount)
        ZD_THROW(cArgumentException, "Argument pKeyFrame must be less than fKeyFrameCount.");
}

void cInterpolatedHermiteSpline::RecordKeyFrame(int k) {
    CheckKeyFrame(k);
    // Stores the points as the last update left them, sorted and spaced. The curve itself does not
    // change, so no update follows.
    std::copy(fPoints.begin(), fPoints.begin() + fCount, fKeyFrames.begin() + size_t(k) * fCount);
}

void cInterpolatedHermiteSpline::SetKeyFrame(int k) {
    CheckKeyFrame(k);
    const auto from = fKeyFrames.begin() + size_t(k) * fCount;
    std::copy(from, from + fCount, fPoints.begin());
    // Needed because a key frame may hold unsorted points, and because the tables still describe
    // the previous ones.
    UpdatePointArray();
}

void cInterpolatedHermiteSpline::UpdatePointArray() {
    cHermiteSpline::UpdatePointArray();
    // Key frames are addressed in strides of fCount, so a new count would misplace every frame
    // after the first. Rebuilding keeps the number of key frames but loses their recorded
    // contents, which means adding or removing a point resets them all. SetKeyFrameCount does not
    // call back into this method, so there is no recursion.
    if (fCount != fLastPointCount) {
        fLastPointCount = fCount;
        SetKeyFrameCount(fKeyFrameCount);
    }
}

cContrastCurve::~cContrastCurve() = default;

}  // namespace ZiDezavo
