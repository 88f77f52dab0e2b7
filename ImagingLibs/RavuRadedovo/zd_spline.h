// Tone curves of the renderers: cubic Hermite splines through control
// points, evaluated through lookup tables, and key-framed curves blended
// between sets of control points.
//
// Conventions:
//  - A curve maps x in 0..1 to y in 0..1 and always has at least two control
//    points, kept sorted by x after every change (UpdatePointArray).
//  - Each segment is a cubic in a parameter t for x and y alike, with the
//    leaving point's next tangent and the arriving point's previous tangent;
//    the tables are built by sampling t (100 steps a segment) and filling the
//    x intervals linearly.
//  - Tables: 65537 floats (y at x = i / 65535, the last entry repeating
//    65535), 65536 sixteen-bit codes (trunc(y x 65535)), 256 floats and 256
//    bytes (every 257th float entry). They are allocated once per curve and
//    rebuilt in place when asked for after a change, so a returned pointer
//    stays valid for the life of the curve while its contents follow it.
//  - Errors are thrown by value as ZiDezavo exceptions with the messages
//    documented per operation; a curve is unchanged when a check fails.
//    Allocation failures let std::bad_alloc pass.
//  - A curve is used by one thread at a time (tables are built lazily).
#pragma once

#include <cstdint>
#include <vector>

#include "zd_math.h"
#include "zd_transfer.h"

namespace ZiDezavo {

struct sControlPoint {
    cVector2 fPoint;            // the point (x, y)
    cVector2 fNextTangent;      // tangent of the segment leaving the point
    cVector2 fPreviousTangent;  // tangent of the segment arriving at the point
    int32_t fSortIndex;         // position in the array before the last sort

    bool operator==(const sControlPoint& o) const;
    bool operator!=(const sControlPoint& o) const { return !(*this == o); }
};

// 0 automatic tangents (neighbour differences), 1 explicit tangents (kept as
// set; the only editable mode), 2 straight segments, 3 tangent (0.2, 0) at
// every point.
enum eSplineInterpolationMode : int32_t {
    kSplineAutomatic = 0,
    kSplineExplicit = 1,
    kSplineLinear = 2,
    kSplineFixedTangents = 3
};

class cHermiteSpline : public cTransfer {
  public:
    // Default: points (0, 0) and (1, 1), mode 0.
    cHermiteSpline();
    cHermiteSpline(float x0, float y0, float x1, float y1);
    cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2);
    cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3);
    // Copies the mode and every field of every point.
    cHermiteSpline(const cHermiteSpline& other);
    cHermiteSpline& operator=(const cHermiteSpline&) = delete;
    ~cHermiteSpline() override;

    // Always throws cInvalidOperationException
    // "Method 'cHermiteSpline::Clone()' is not implemented.".
    cTransfer* Clone() const override;
    // The float table at trunc(x x 65535) taken modulo 65536 (for x in 0..1;
    // NaN reads entry 0).
    float Function(float x) override;

    // Replaces the points by copies of pCPs[0..count-1] and sets the mode.
    // Throws cArgumentException "Argument pControlPointCount must be greater
    // or equal than two." for count < 2, cArgumentNullException "Argument
    // pCPs cannot be null." for a null pCPs.
    void SetControlPoints(eSplineInterpolationMode mode, int pControlPointCount,
                          const sControlPoint* pCPs);
    void SetInterpolationMode(eSplineInterpolationMode mode);
    eSplineInterpolationMode GetInterpolationMode() const { return fInterpolationMode; }
    int GetPointCount() const { return fCount; }
    bool CanShowTangents() const { return fInterpolationMode == kSplineExplicit; }
    bool CanEditTangents() const { return fInterpolationMode == kSplineExplicit; }

    // Index checks of every indexed operation: cArgumentException "Argument
    // pIndex must be greater than or equal to zero." for pIndex < 0,
    // "Argument pIndex must be less than fCount." for pIndex >= the count.
    cVector2& GetPointAt(int pIndex);
    cVector2& GetNextTangentAt(int pIndex);
    cVector2& GetPreviousTangentAt(int pIndex);
    // Store the tangent in mode 1 only; update the curve in every mode.
    void SetNextTangentAt(int pIndex, cVector2 tangent);
    void SetNextTangentAt(int pIndex, float x, float y);
    void SetPreviousTangentAt(int pIndex, cVector2 tangent);
    void SetPreviousTangentAt(int pIndex, float x, float y);
    // Moves a point; returns its index after the sort.
    int MovePoint(int pIndex, cVector2 p);
    int MovePoint(int pIndex, float x, float y);
    // Adds a point; returns its index after the sort, or -1. In mode 1 a point
    // inside the curve splits its segment (the curve keeps its shape and the
    // requested y is replaced by the curve's).
    virtual int AddPoint(cVector2 p);
    int AddPoint(float x, float y);
    // Throws cInvalidOperationException "Cannot remove control point. The
    // curve must have at least two control points." on a two-point curve.
    // The last point takes the removed point's slot before the sort.
    void RemovePointAt(int pIndex);
    // Position of the point whose sort index equals key, or -1.
    int GetIndexAfterSort(int key) const;
    // Sorts, spaces equal x apart by 1e-6, sets tangents by mode, invalidates
    // the tables. Throws cInvalidOperationException "The curve must have at
    // least two control points." below two points.
    virtual void UpdatePointArray();

    virtual const float* GetLUT16f();
    virtual const uint16_t* GetLUT16i();
    virtual const float* GetLUT8f();
    virtual const uint8_t* GetLUT8i();
    virtual void InvalidateLUTs();
    virtual void BuildLUT16f();
    virtual void BuildLUT16i();
    virtual void BuildLUT8f();
    virtual void BuildLUT8i();

    // Equal when the modes, the counts and every field of every point agree.
    bool operator==(const cHermiteSpline& o) const;
    bool operator!=(const cHermiteSpline& o) const { return !(*this == o); }
    // -1 when a's x is smaller than b's, 1 when larger, else 0.
    static int CompareControlPointAbscissa(const sControlPoint& a, const sControlPoint& b);

    const sControlPoint* GetPoints() const { return fPoints.data(); }

  protected:
    void CheckIndex(int pIndex) const;
    void SetPoints(const float* xy, int count);
    void Preprocess();

    eSplineInterpolationMode fInterpolationMode = kSplineAutomatic;
    std::vector<sControlPoint> fPoints;
    int32_t fCount = 0;
    std::vector<float> fLUT16f;
    std::vector<uint16_t> fLUT16i;
    std::vector<float> fLUT8f;
    std::vector<uint8_t> fLUT8i;
    bool fLUT16fValid = false;
    bool fLUT16iValid = false;
    bool fLUT8fValid = false;
    bool fLUT8iValid = false;

  private:
    void AllocateTables();
    void BuildFloatTable();
};

// A curve with key frames: sets of control points (each with the curve's
// point count) between which InterpolateControlPoints blends.
class cInterpolatedHermiteSpline : public cHermiteSpline {
  public:
    cInterpolatedHermiteSpline();
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1);
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2);
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                               float y3);
    ~cInterpolatedHermiteSpline() override;

    // Makes n key frames, each a copy of the current points (n >= 0).
    void SetKeyFrameCount(int n);
    // Sets the points (key frame 0, sorted) and then pKeyFrameCount key frames
    // copied verbatim from pCPs (pKeyFrameCount x pControlPointCount points,
    // key frame by key frame). Throws cArgumentException "Argument
    // pControlPointCount must be greater than or equal to two.", "Argument
    // pKeyFrameCount must be greater than or equal to one.", or
    // cArgumentNullException "Argument pCPs cannot be null.", in that order.
    void SetKeyFrames(eSplineInterpolationMode mode, int pControlPointCount, int pKeyFrameCount,
                      const sControlPoint* pCPs);
    // The same from six floats a point (x, y, previous tangent x and y, next
    // tangent x and y); point j of each key frame gets sort index j. Messages
    // "Argument pControlPointCount must be greater or equal than two.",
    // "Argument pKeyFrameCount must be greater or equal than one.", "Argument
    // pCPs cannot be null.".
    void SetKeyFrames(eSplineInterpolationMode mode, int pControlPointCount, int pKeyFrameCount,
                      const float* pTable);
    // p <= 0 (or NaN) selects key frame 0, p >= 1 the last; in between the
    // two neighbouring key frames are blended linearly (every float field).
    void InterpolateControlPoints(float p);
    // Copy the current points into key frame k / key frame k into the
    // current points. Throw cArgumentException "Argument pKeyFrame must be
    // greater than or equal to zero." or "Argument pKeyFrame must be less
    // than fKeyFrameCount." for an index outside the key frames.
    void RecordKeyFrame(int k);
    void SetKeyFrame(int k);
    int GetKeyFrameCount() const { return fKeyFrameCount; }
    const sControlPoint* GetKeyFrames() const { return fKeyFrames.data(); }

    // The base operation, then a change of point count resets every key frame
    // to the current points.
    void UpdatePointArray() override;

  protected:
    void CheckKeyFrame(int k) const;
    void InitKeyFrames();

    int32_t fKeyFrameCount = 0;
    std::vector<sControlPoint> fKeyFrames;
    int32_t fLastPointCount = -1;
};

// The key-framed contrast curve of the renderer.
class cContrastCurve : public cInterpolatedHermiteSpline {
  public:
    cContrastCurve() = default;
    ~cContrastCurve() override;
};

}  // namespace ZiDezavo
