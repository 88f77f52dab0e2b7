// Feature matching and robust estimation of the plane transform between two
// photographs of a bracketed set.
//
// Match lists are parallel arrays x1, y1 (reference photograph), x2, y2
// (other photograph) in whole pixels, and dist, the squared descriptor
// distance. Transforms follow wq_transform.h: T maps (x1, y1) to (x2, y2);
// c6 and c7 are stored 100000 times their value.
//
// Random draws come from the standard generator rand(); the alignment seeds
// it with srand(0) so one alignment is reproducible. The match budget
// MAX_MATCHES_OPTIMIZED and rand() are process-wide: one alignment at a time.
// Diagnostic lines go to standard error. Results: counts or errors as listed;
// -4 means memory ran out.
#pragma once

#include <cstdint>

extern "C" {

// Match budget of one photograph pair, set by every alignment (initially 60).
extern int MAX_MATCHES_OPTIMIZED;

// State of one photograph during the alignment, per brightness position.
struct AlignPhotoRecord {
    int matchCount;
    int* x1;  // kept copies of the pair's match list; null when not kept
    int* y1;
    int* x2;
    int* y2;
    float* dist;
    float T[8];     // estimated transform (6 used in affine mode)
    float error;    // -1 = none
    int lastStart;  // record whose transform last served as a starting guess (0 = none)
};

// Pairs reference features (lists 1) with the other photograph's (lists 2):
// same scale band (+-50), within maxShiftX, maxShiftY, best descriptor
// distance at most 0.4 times the second (squared), each other feature in at
// most one pair. Writes the min(maxMatches, pairs) pairs of smallest
// distance in ascending distance. Returns their number; -4 when memory runs
// out; -2 for a null pointer or a negative count.
int find_paires(int maxMatches, int maxShiftX, int maxShiftY, int refCount, const int* x1,
                const int* y1, const int* s1, const float* d1, int otherCount, const int* x2,
                const int* y2, const int* s2, const float* d2, int* outX1, int* outY1, int* outX2,
                int* outY2, float* outDist);

// Affine estimate by random three-point samples, consensus and a simplex
// refinement. T (6 floats) is always written, the identity when no consensus
// (5 inliers or more) is found or its translation exceeds 20 % of the frame.
// Returns 0 when k <= 1, else min(k, MAX_MATCHES_OPTIMIZED) - 1; -4 when
// memory runs out; -2 for a null pointer.
int find_at7(int w, int h, int k, const int* x1, const int* y1, const int* x2, const int* y2,
             const float* dist, float* T);

// Nelder-Mead over dims coefficients (6: affine; 8: perspective with c6, c7
// scaled) from dims + 1 vertices (dims floats each, changed), minimising the
// L1 residual sum over count matches; T gets the best vertex. Returns 1; -4
// when memory runs out; -2 for a null pointer or dims other than 6 and 8.
int find_affine(int dims, int count, const int* x1, const int* y1, const int* x2, const int* y2,
                float* vertices, float* T);

// Perspective estimate: random samples in two stages, Levenberg-Marquardt
// refinement and greedy elimination of bad matches. brightness is the mean
// luma of the other photograph; records and position identify it among the
// alignment's records (n of them); mode 1 is the last-chance pass; start
// (8 floats) is a starting guess or null. Returns the mean squared residual
// (0 or more); -1 when no transform is found (T the identity); -4 when memory
// runs out; -2 for a null pointer. *unreliable is set to 1 when the result
// should be retried later (always with -1), else left unchanged.
float find_at9(int w, int h, int k, const int* x1, const int* y1, const int* x2, float brightness,
               const int* y2, const float* dist, float* T, const void* unused,
               AlignPhotoRecord* records, int position, int n, int mode, const float* start,
               int* unreliable);

// Data of evaluate_transform.
struct WQTransformFitData {
    const int* x1;
    const int* y1;
    const int* x2;
    const int* y2;
    const float* start;  // 8 floats or null
    int w;
    int h;
    float angleTolerance;
};

// Residuals (x2 - x') / 1000, (y2 - y') / 1000 of m / 2 points under the
// perspective p, scaled up when p moves too far from the start transform or
// bends the frame beyond the angle tolerance.
void evaluate_transform(const double* p, int m, const void* data, double* residuals);

// Index of the resolved record (error not -1, no kept matches) whose
// transform best explains the k matches, by the mean of the five smallest
// squared residuals; -1 when none.
int mostSuitableTransform(int n, const AlignPhotoRecord* records, int position, int k,
                          const int* x1, const int* y1, const int* x2, const int* y2);

// Frame measures of T against R (the unchanged w x h frame when R is null):
// squared corner displacements (corners (0,0), (w,0), (0,h), (w,h)), side
// direction changes in degrees and corner angles (TL, TR, BR, BL; may be
// null).
void getPerspectTransformDiff(int w, int h, const float* R, const double* T, float* displacement,
                              float* sideChange, float* cornerAngle);

// 0 when T stays within maxShift pixels and maxAngle degrees of R, else the
// excess of the squared displacements plus 30000 x the excess of the side
// changes.
float perspectTransformTooDifferentAmount(int w, int h, const float* R, const double* T,
                                          float maxShift, float maxAngle);

}  // extern "C"
