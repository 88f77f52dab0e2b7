/*
 * Pairs the features of two photographs and fits the transform that maps one set of points onto
 * the other. find_paires turns descriptors into matches sorted by distance; find_at7 ranks
 * matches, builds affine candidates from random triples and has find_affine refine the best
 * supported ones with a simplex search. evaluate_transform supplies residuals for a least-squares
 * fit of an eight-parameter perspective transform and penalises distorted frames through the
 * corner and side measurements. mostSuitableTransform picks, from transforms already recorded, the
 * one that fits a given set of matches best.
 */
#include "wq_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "wq_transform.h"
#include "wq_workdiv.h"
#include "wq_log.h"

extern "C" {
// Upper limit on the matches find_at7 samples and scores, read once per call. A value below 2
// makes it return 0 before any sampling.
int MAX_MATCHES_OPTIMIZED = 60;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// The divisor is 2^31, so with a RAND_MAX of 2^31 - 1 the result covers [0, 1). It draws on the
// process-wide rand() sequence, so find_at7 gives repeatable results only for the same seed and
// the same earlier draws.
inline double urand() {
    return double(rand()) / 2147483648.0;
}

// T[6] and T[7] are stored at 100000 times their effective size: T[6] = 1 at x = 1000, y = 0 gives
// a divisor of 1.01. Code that builds or reads an eight-parameter transform must keep this scale.
void mapT(const double* T, double x, double y, double& ox, double& oy) {
    const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
    ox = (T[0] * x + T[1] * y + T[2]) / d;
    oy = (T[3] * x + T[4] * y + T[5]) / d;
}

void mapF(const float* T, double x, double y, double& ox, double& oy) {
    const double t[8] = {T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7]};
    mapT(t, x, y, ox, oy);
}

// Indexes of the best `count` matches by ascending distance, by repeated
// minimum search over a copy whose taken entries are marked -1e8.
std::vector<int> rankMatches(int k, const float* dist, int count) {
    std::vector<float> d(dist, dist + k);
    std::vector<int> rk;
    rk.reserve(size_t(std::max(count, 0)));
    for (int r = 0; r < count; ++r) {
        int best = -1;
        for (int i = 0; i < k; ++i) {
            // The literal rounds to -1e8 as a float, so entries already taken fail the test, and
            // so does a NaN distance.
            if (!(d[size_t(i)] > -99999999.0f)) continue;
            if (best < 0 || d[size_t(i)] < d[size_t(best)]) best = i;
        }
        // Nothing usable is left, so the list can be shorter than count; atPos covers positions
        // beyond its end.
        if (best < 0) break;
        rk.push_back(best);
        d[size_t(best)] = -1e8f;
    }
    return rk;
}

// A random position in [0, m) indexes the ranked list; m - 1 is entry 0.
inline int atPos(const std::vector<int>& rk, int p) {
    return p < int(rk.size()) ? rk[size_t(p)] : 0;
}

double angleDeg(double vx, double vy, double ux, double uy) {
    const double len = std::sqrt(vx * vx + vy * vy) * std::sqrt(ux * ux + uy * uy);
    // A side of zero length counts as parallel, giving 0 degrees instead of a division by zero.
    double c = len > 0 ? (vx * ux + vy * uy) / len : 1.0;
    // Rounding can push the cosine slightly outside [-1, 1], where acos would return NaN.
    c = std::max(-1.0, std::min(1.0, c));
    return std::acos(c) * 180.0 / kPi;
}

void frameCorners(int w, int h, const double* T, double* cx, double* cy) {
    const double px[4] = {0, double(w), 0, double(w)}, py[4] = {0, 0, double(h), double(h)};
    for (int i = 0; i < 4; ++i) mapT(T, px[i], py[i], cx[i], cy[i]);
}

// Side directions A, B, C, D of the frame's image (90 each for the frame).
void sideAngles(int w, int h, const double* T, double* s) {
    double cx[4], cy[4];
    frameCorners(w, h, T, cx, cy);  // 0 TL, 1 TR, 2 BL, 3 BR
    // A and B are the left and right sides taken from bottom to top, C and D the bottom and top
    // sides taken from left to right. The corner angle formulas in getPerspectTransformDiff depend
    // on these directions.
    s[0] = angleDeg(cx[0] - cx[2], cy[0] - cy[2], 1, 0);
    s[1] = angleDeg(cx[1] - cx[3], cy[1] - cy[3], -1, 0);
    s[2] = angleDeg(cx[3] - cx[2], cy[3] - cy[2], 0, -1);
    s[3] = angleDeg(cx[1] - cx[0], cy[1] - cy[0], 0, 1);
}

// Adds up how far the four corner angles are from 90 degrees. Displacements and side changes are
// computed along the way but dropped.
double cornerDeviationSum(int w, int h, const double* T, double* maxDev) {
    float disp[4], side[4], corner[4];
    getPerspectTransformDiff(w, h, nullptr, T, disp, side, corner);
    double sum = 0, mx = 0;
    for (int i = 0; i < 4; ++i) {
        const double d = std::fabs(corner[i] - 90.0);
        sum += d;
        if (!(d <= mx)) mx = d;
    }
    if (maxDev) *maxDev = mx;
    return sum;
}

// Sum of |dx| + |dy| over all matches, cut to an int, so a total error below 1 counts as a perfect
// 0. A sum that is too large or NaN fails the final comparison and becomes 2147483647, which ranks
// such a transform last in find_affine.
int l1Cost(int dims, const float* T, int count, const int* x1, const int* y1, const int* x2,
           const int* y2) {
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        double ox, oy;
        if (dims == 8) {
            mapF(T, x1[i], y1[i], ox, oy);
        } else {
            ox = double(T[0] * float(x1[i]) + T[1] * float(y1[i]) + T[2]);
            oy = double(T[3] * float(x1[i]) + T[4] * float(y1[i]) + T[5]);
        }
        sum += std::fabs(x2[i] - ox) + std::fabs(y2[i] - oy);
    }
    return sum < 2147483647.0 ? int(sum) : 2147483647;
}

}  // namespace

extern "C" {

// Compares the frame's image under T with its image under R, or with the untouched frame when R is
// null; in that case the reference side angles stay at 90.
void getPerspectTransformDiff(int w, int h, const float* R, const double* T, float* displacement,
                              float* sideChange, float* cornerAngle) {
    if (!T || !displacement || !sideChange) return;
    double tx[4], ty[4], rx[4], ry[4], sT[4], sR[4] = {90, 90, 90, 90};
    frameCorners(w, h, T, tx, ty);
    if (R) {
        const double r[8] = {R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7]};
        frameCorners(w, h, r, rx, ry);
        sideAngles(w, h, r, sR);
    } else {
        const double px[4] = {0, double(w), 0, double(w)}, py[4] = {0, 0, double(h), double(h)};
        for (int i = 0; i < 4; ++i) rx[i] = px[i], ry[i] = py[i];
    }
    sideAngles(w, h, T, sT);
    for (int i = 0; i < 4; ++i) {
        // Squared distance in pixels, without a root; a limit compared with it must be squared
        // too.
        displacement[i] =
            float((rx[i] - tx[i]) * (rx[i] - tx[i]) + (ry[i] - ty[i]) * (ry[i] - ty[i]));
        sideChange[i] = float(std::fabs(sR[i] - sT[i]));
    }
    if (cornerAngle) {
        const double A = sT[0], B = sT[1], C = sT[2], D = sT[3];
        // The order here is top left, top right, bottom right, bottom left, unlike the corner
        // order of frameCorners. A pure clockwise turn by 5 degrees gives A = 85, B = 95, C = 95,
        // D = 85, and all four corners come out as 90.
        cornerAngle[0] = float(D - A + 90);
        cornerAngle[1] = float((180 - B) - D + 90);
        cornerAngle[2] = float(B - C + 90);
        cornerAngle[3] = float(A + C - 90);
    }
}

// Returns 0 while each corner moves at most maxShift and each side turns at most maxAngle; beyond
// that only the excess counts. With maxShift 200 a corner moved by 210 adds 44100 - 40000 = 4100,
// and with maxAngle 1 a side turned by 1.5 degrees adds 30000 x 0.5 = 15000.
float perspectTransformTooDifferentAmount(int w, int h, const float* R, const double* T,
                                          float maxShift, float maxAngle) {
    if (!T) return 0;
    float disp[4], side[4];
    getPerspectTransformDiff(w, h, R, T, disp, side, nullptr);
    const double lim = double(maxShift) * maxShift;
    double pen = 0, sidePen = 0;
    for (int i = 0; i < 4; ++i) {
        if (disp[i] > lim) pen += disp[i] - lim;
        if (side[i] > maxAngle) sidePen += side[i] - maxAngle;
    }
    return float(pen + 30000.0 * sidePen);
}

// Has the lm_evaluate_fn shape so that it can be handed to lmmin, with p holding eight parameters.
// Each match yields two residuals, x then y, in thousandths of a pixel error, and the penalties
// multiply them all.
void evaluate_transform(const double* p, int m, const void* data, double* residuals) {
    const WQTransformFitData* d = static_cast<const WQTransformFitData*>(data);
    const int points = m / 2;
    for (int i = 0; i < points; ++i) {
        double ox, oy;
        mapT(p, d->x1[i], d->y1[i], ox, oy);
        residuals[2 * i] = (d->x2[i] - ox) / 1000.0;
        residuals[2 * i + 1] = (d->y2[i] - oy) / 1000.0;
    }
    // An odd m leaves one slot without a match; it must still be filled because the fit sums over
    // all m residuals.
    for (int i = 2 * points; i < m; ++i) residuals[i] = 0;
    if (d->start) {
        // The fit may move corners up to 200 pixels and turn sides up to 1 degree from the start
        // transform at no cost. A penalty of 4100 multiplies the residuals by 42.
        const float P = perspectTransformTooDifferentAmount(d->w, d->h, d->start, p, 200, 1);
        if (P > 0)
            for (int i = 0; i < m; ++i) residuals[i] *= P / 100.0 + 1;
    }
    double mx;
    const double sum = cornerDeviationSum(d->w, d->h, p, &mx);
    // Past the tolerance the factor jumps to at least 10: corner deviations adding up to 4 degrees
    // give 14.
    if (mx > d->angleTolerance)
        for (int i = 0; i < m; ++i) residuals[i] *= sum + 10;
}

// Returns the number of pairs written, closest first, -2 for bad arguments or -4 when memory runs
// out. Each other feature ends up in at most one pair.
int find_paires(int maxMatches, int maxShiftX, int maxShiftY, int refCount, const int* x1,
                const int* y1, const int* s1, const float* d1, int otherCount, const int* x2,
                const int* y2, const int* s2, const float* d2, int* outX1, int* outY1, int* outX2,
                int* outY2, float* outDist) {
    if (refCount < 0 || otherCount < 0 || maxMatches < 0) return -2;
    if (refCount > 0 && (!x1 || !y1 || !s1 || !d1)) return -2;
    if (otherCount > 0 && (!x2 || !y2 || !s2 || !d2)) return -2;
    if (maxMatches > 0 && (!outX1 || !outY1 || !outX2 || !outY2 || !outDist)) return -2;
    struct Pair {
        int ref;
        float dist;
    };
    std::vector<int> owner;  // pair index per other feature, -1 when free
    std::vector<Pair> pairs;
    try {
        owner.assign(size_t(otherCount), -1);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // The scan over the reference features ends once 100001 pairs exist.
    for (int i = 0; i < refCount && pairs.size() <= 100000; ++i) {
        double b = 1e8, s = 1e8;
        int bj = -1;
        const float* a = d1 + size_t(i) * 64;
        for (int j = 0; j < otherCount; ++j) {
            if (s2[j] < s1[i] - 50) continue;
            // Both breaks end the scan for this reference feature. The other features must
            // therefore be in ascending order of s2 and, within the window of 50 around s1[i], of
            // y2, or candidates are missed.
            if (s2[j] > s1[i] + 50) break;
            if (y2[j] < y1[i] - maxShiftY) continue;
            if (y2[j] > y1[i] + maxShiftY) break;
            if (std::abs(x2[j] - x1[i]) > maxShiftX) continue;
            const float* c = d2 + size_t(j) * 64;
            float sum = 0;
            for (int t = 0; t < 64; ++t) sum += (a[t] - c[t]) * (a[t] - c[t]);
            if (sum < b) {
                s = b;
                b = sum;
                bj = j;
            }
        }
        // s is the value b had before its last improvement, or 1e8 when the first candidate stayed
        // the best, which then passes. Distances 0.5 then 0.1 give a ratio of 0.2 and are
        // accepted; 0.5 then 0.3 give 0.6 and are rejected. The test on b also ensures that bj is
        // a valid index.
        if (!(b < 99999999 && (s >= 99999999 || s <= 0 || b / s <= 0.4))) continue;
        int& o = owner[size_t(bj)];
        if (o >= 0) {
            // The closer reference takes over the existing slot, so the pair index stored in owner
            // stays valid. The one that loses gets no second choice.
            if (float(b) < pairs[size_t(o)].dist) pairs[size_t(o)] = {i, float(b)};
            continue;
        }
        try {
            pairs.push_back({i, float(b)});
        } catch (const std::bad_alloc&) {
            return -4;
        }
        o = int(pairs.size()) - 1;
    }
    std::vector<int> other(pairs.size());
    for (int j = 0; j < otherCount; ++j)
        if (owner[size_t(j)] >= 0) other[size_t(owner[size_t(j)])] = j;
    std::vector<int> idx(pairs.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
    // A stable sort keeps pairs of equal distance in the order they were found, so cutting at
    // maxMatches is deterministic.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](int a, int b) { return pairs[size_t(a)].dist < pairs[size_t(b)].dist; });
    const int out = std::min(maxMatches, int(pairs.size()));
    for (int r = 0; r < out; ++r) {
        const Pair& p = pairs[size_t(idx[size_t(r)])];
        const int j = other[size_t(idx[size_t(r)])];
        outX1[r] = x1[p.ref], outY1[r] = y1[p.ref];
        outX2[r] = x2[j], outY2[r] = y2[j];
        outDist[r] = p.dist;
    }
    return out;
}

// Nelder-Mead search for the transform with the lowest l1Cost. vertices holds dims + 1 start
// transforms of dims floats each and is overwritten. Returns 1 whether or not the search
// converged; with count 0 every cost is 0 and T receives the first vertex.
int find_affine(int dims, int count, const int* x1, const int* y1, const int* x2, const int* y2,
                float* vertices, float* T) {
    if (!vertices || !T || (count > 0 && (!x1 || !y1 || !x2 || !y2))) return -2;
    if (dims != 6 && dims != 8) return -2;
    if (count < 0) count = 0;
    const int nv = dims + 1;
    std::vector<int> cost;
    std::vector<float> C, R, E, K;
    try {
        cost.resize(size_t(nv));
        C.resize(size_t(dims)), R.resize(size_t(dims)), E.resize(size_t(dims)),
            K.resize(size_t(dims));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    auto V = [&](int v) { return vertices + size_t(v) * size_t(dims); };
    auto f = [&](const float* t) { return l1Cost(dims, t, count, x1, y1, x2, y2); };
    for (int v = 0; v < nv; ++v) cost[size_t(v)] = f(V(v));
    auto order = [&](int& best, int& worst, int& second) {
        best = worst = 0;
        for (int v = 1; v < nv; ++v) {
            if (cost[size_t(v)] < cost[size_t(best)]) best = v;
            if (cost[size_t(v)] > cost[size_t(worst)]) worst = v;
        }
        // second becomes the costliest vertex other than the worst; a reflected point must beat it
        // to be accepted directly.
        second = best;
        for (int v = 0; v < nv; ++v)
            if (v != worst && cost[size_t(v)] >= cost[size_t(second)]) second = v;
    };
    auto put = [&](int v, const std::vector<float>& p, int c) {
        std::copy(p.begin(), p.end(), V(v));
        cost[size_t(v)] = c;
    };
    int best, worst, second;
    for (int iter = 0; iter < 15; ++iter) {
        order(best, worst, second);
        const double cb = cost[size_t(best)], cw = cost[size_t(worst)];
        if (cb == 0) break;
        // Stops when the costs are nearly level: 1000 and 1001 give 1 / 2001, about 0.0005.
        if (cw + cb != 0 && std::fabs((cw - cb) / (cw + cb)) < 0.001) break;
        for (int d = 0; d < dims; ++d) {
            double s = 0;
            for (int v = 0; v < nv; ++v)
                if (v != worst) s += V(v)[d];
            // Leaving out the worst of the dims + 1 vertices leaves exactly dims of them to
            // average.
            C[size_t(d)] = float(s / dims);
            R[size_t(d)] = 2 * C[size_t(d)] - V(worst)[d];
        }
        const int cr = f(R.data());
        if (cr <= cost[size_t(best)]) {
            // The step beyond the centroid is doubled: E = C + 2 (C - worst).
            for (int d = 0; d < dims; ++d) E[size_t(d)] = 2 * R[size_t(d)] - C[size_t(d)];
            const int ce = f(E.data());
            if (ce < cost[size_t(best)])
                put(worst, E, ce);
            else
                put(worst, R, cr);
        } else if (cr < cost[size_t(second)]) {
            put(worst, R, cr);
        } else {
            // Storing R first changes what the contraction below starts from: K then lies between
            // the centroid and R, otherwise between the centroid and the old worst vertex.
            if (cr < cost[size_t(worst)]) put(worst, R, cr);
            for (int d = 0; d < dims; ++d) K[size_t(d)] = (C[size_t(d)] + V(worst)[d]) / 2;
            const int ck = f(K.data());
            if (ck < cost[size_t(worst)]) {
                put(worst, K, ck);
            } else {
                // No trial point helped, so the simplex shrinks halfway towards the best vertex
                // and the moved vertices need new costs.
                for (int v = 0; v < nv; ++v) {
                    if (v == best) continue;
                    for (int d = 0; d < dims; ++d) V(v)[d] = (V(v)[d] + V(best)[d]) / 2;
                    cost[size_t(v)] = f(V(v));
                }
            }
        }
    }
    // The last iteration may have replaced vertices since the previous ranking, so the best one is
    // looked up again.
    order(best, worst, second);
    std::copy(V(best), V(best) + dims, T);
    return 1;
}

// Returns m - 1 both when T receives a fitted transform and when it keeps what make_identity
// wrote, so the return value alone doesn't tell the two apart. Returns 0 with fewer than two
// usable matches.
int find_at7(int w, int h, int k, const int* x1, const int* y1, const int* x2, const int* y2,
             const float* dist, float* T) {
    if (!T) return -2;
    make_identity(T, 6);
    if (k <= 1) return 0;
    if (!x1 || !y1 || !x2 || !y2 || !dist) return -2;
    const int m = std::min(k, MAX_MATCHES_OPTIMIZED);
    if (m < 2) return 0;
    struct Base {
        float T[6];
        int count;
        double mean;
        int pos[3];
    };
    std::vector<int> rk;
    std::vector<Base> bases;
    try {
        rk = rankMatches(k, dist, m - 1);
        // A count of -1 marks a base for which no transform could be computed.
        bases.assign(size_t(m - 1), Base{{0, 0, 0, 0, 0, 0}, -1, 0, {0, 0, 0}});
    } catch (const std::bad_alloc&) {
        return -4;
    }
    auto pt1 = [&](int p) {
        int i = atPos(rk, p);
        return WQPointF{float(x1[i]), float(y1[i])};
    };
    auto pt2 = [&](int p) {
        int i = atPos(rk, p);
        return WQPointF{float(x2[i]), float(y2[i])};
    };
    int bestCount = -1;
    for (int N = 0; N < m - 1; ++N) {
        int P1 = 0, P2 = 0, spread = 0;
        const int iN = atPos(rk, N);
        // Of up to six random partner pairs the one spread farthest from match N wins, since
        // widely spaced points make the transform less sensitive to whole-pixel coordinates.
        // Offsets of (30, 40) and (-10, 5) score 85.
        for (int t = 0; t < 6; ++t) {
            const int a = std::min(int(urand() * m), m - 1), b = std::min(int(urand() * m), m - 1);
            if (a == N || b == N || a == b) continue;
            const int ia = atPos(rk, a), ib = atPos(rk, b);
            const int s = std::abs(x1[ia] - x1[iN]) + std::abs(x1[ib] - x1[iN]) +
                          std::abs(y1[ia] - y1[iN]) + std::abs(y1[ib] - y1[iN]);
            if (s > spread) spread = s, P1 = a, P2 = b;
        }
        float t6[6];
        if (calc_transform3(t6, pt1(N), pt2(N), pt1(P1), pt2(P1), pt1(P2), pt2(P2)) != 1) continue;
        // Starting at 2 makes count - 2 the number of other matches that land within 2 pixels
        // (squared distance below 4), which is also the divisor of the mean.
        int count = 2;
        double sum = 0;
        for (int p = 0; p < m; ++p) {
            if (p == N || p == P1 || p == P2) continue;
            const int i = atPos(rk, p);
            const float ox = t6[0] * float(x1[i]) + t6[1] * float(y1[i]) + t6[2];
            const float oy = t6[3] * float(x1[i]) + t6[4] * float(y1[i]) + t6[5];
            const double r = double(x2[i] - ox) * (x2[i] - ox) + double(y2[i] - oy) * (y2[i] - oy);
            if (r < 4) ++count, sum += r;
        }
        Base& b = bases[size_t(N)];
        std::copy(t6, t6 + 6, b.T);
        b.count = count;
        b.mean = sum / (count - 2 > 0 ? count - 2 : 1);
        b.pos[0] = N, b.pos[1] = P1, b.pos[2] = P2;
        bestCount = std::max(bestCount, count);
    }
    // A count of 5 means three supporting matches besides the triple itself.
    if (bestCount < 5) return m - 1;
    // With a best count of 14, bases with a count of 11 or more take part.
    const int thr = int(bestCount * 0.8);
    std::vector<int> cx1, cy1, cx2, cy2;
    std::vector<char> used(size_t(k), 0);
    // A simplex over six parameters needs seven vertices. Rows not filled by a base stay zero and
    // map every point to (0, 0).
    std::vector<float> vert(7 * 6, 0.0f);
    int nvert = 0, bestBase = -1;
    for (int N = 0; N < m - 1; ++N) {
        const Base& b = bases[size_t(N)];
        if (b.count < 0 || b.count < thr) continue;
        for (int j = 0; j < 3; ++j) {
            const int i = atPos(rk, b.pos[j]);
            // Bases can share matches; each match goes in once so that it isn't weighted twice in
            // the cost.
            if (used[size_t(i)]) continue;
            used[size_t(i)] = 1;
            cx1.push_back(x1[i]), cy1.push_back(y1[i]), cx2.push_back(x2[i]), cy2.push_back(y2[i]);
        }
        if (nvert < 7) std::copy(b.T, b.T + 6, vert.begin() + nvert++ * 6);
        if (bestBase < 0 || b.mean < bases[size_t(bestBase)].mean) bestBase = N;
    }
    // bestBase is valid here because the base with the best count always reaches the threshold.
    const float* bt = bases[size_t(bestBase)].T;
    // A shift of more than a fifth of the frame is rejected, for example over 200 pixels at a
    // width of 1000.
    if (std::fabs(bt[5]) / h > 0.2f || std::fabs(bt[2]) / w > 0.2f) return m - 1;
    float refined[6];
    const int r = find_affine(6, int(cx1.size()), cx1.data(), cy1.data(), cx2.data(), cy2.data(),
                              vert.data(), refined);
    if (r == -4) return -4;
    std::copy(refined, refined + 6, T);
    return m - 1;
}

// Returns the index of the record whose transform has the smallest mean squared error over its
// five best-fitting matches, or -1 when none qualifies. Record 0 is not considered.
int mostSuitableTransform(int n, const AlignPhotoRecord* records, int position, int k,
                          const int* x1, const int* y1, const int* x2, const int* y2) {
    if (!records || k < 0 || (k > 0 && (!x1 || !y1 || !x2 || !y2))) return -1;
    int answer = -1;
    double bestMean = 0;
    std::vector<double> res(static_cast<size_t>(k));
    for (int j = 1; j < n; ++j) {
        const AlignPhotoRecord& r = records[j];
        if (j == position || r.error == -1.0f || r.x1) continue;
        for (int i = 0; i < k; ++i) {
            double ox, oy;
            mapF(r.T, x1[i], y1[i], ox, oy);
            res[size_t(i)] = (x2[i] - ox) * (x2[i] - ox) + (y2[i] - oy) * (y2[i] - oy);
        }
        // Descending order puts the smallest errors last, where the sum below picks them up, so
        // outliers don't count as long as five matches fit.
        std::sort(res.begin(), res.end(), [](double a, double b) { return a > b; });
        wq_log("k: %d  - cntMatch2:  %d  - max:  %d\n", j, k, int(max(float(k - 5), 0.0f)));
        const int take = std::min(5, k);
        double sum = 0;
        for (int i = k - take; i < k; ++i) sum += res[size_t(i)];
        const double mean = sum / take;  // undefined (NaN) without matches
        // With k = 0 no later mean compares below NaN, so the first usable record stays the
        // answer.
        if (answer < 0 || mean < bestMean) answer = j, bestMean = mean;
    }
    return answer;
}

}  // extern "C"
