// Straightening geometry and its optimal crop.
//
// The transform is built on the four frame corners: each stage (vertical
// keystone, horizontal keystone, rotation) moves them, and calc_transform4
// fits the plane transform that takes the frame corners to the moved ones.
#include "wq_straighten.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "wq_transform.h"
#include "wq_vector_state.h"

namespace {

constexpr double kParallel = 1e-7;
constexpr double kSlack = 1e-5;
// Crop coordinates beyond this are treated as no crop: they can only come
// from a transform that is nearly singular, and they must not reach an int.
constexpr double kFar = 1e8;

bool within(double v, double a, double b) {
    const double lo = a < b ? a : b, hi = a < b ? b : a;
    return v >= lo - kSlack && v <= hi + kSlack;
}

struct Seg {
    double x1, y1, x2, y2;
};

bool hit(bool onSecond, const Seg& edge, const Seg& other, double* x, double* y) {
    return calcIntersection(1, onSecond ? 1 : 0, x, y, edge.x1, edge.y1, edge.x2, edge.y2, other.x1,
                            other.y1, other.x2, other.y2) == 1;
}

bool all_finite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

WQPointF pt(double x, double y) {
    return WQPointF{float(x), float(y)};
}

void fit(float* T, const WQPointF* from, const WQPointF* to) {
    calc_transform4(T, from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3]);
}

}  // namespace

extern "C" {

void transformViaArray(const float T[8], double* xOut, double* yOut, double x, double y) {
    const double d = double(T[6]) * x / 100000.0 + double(T[7]) * y / 100000.0 + 1.0;
    *xOut = (double(T[0]) * x + double(T[1]) * y + double(T[2])) / d;
    *yOut = (double(T[3]) * x + double(T[4]) * y + double(T[5])) / d;
}

void transformViaArrayF(const float T[8], float* xOut, float* yOut, double x, double y) {
    double xd, yd;
    transformViaArray(T, &xd, &yd, x, y);
    *xOut = float(xd);
    *yOut = float(yd);
}

void transform9ViaArrayF(const float M[9], float* xOut, float* yOut, double x, double y) {
    const double e = double(M[6]) * x + double(M[7]) * y + double(M[8]);
    *xOut = float((double(M[0]) * x + double(M[1]) * y + double(M[2])) / e);
    *yOut = float((double(M[3]) * x + double(M[4]) * y + double(M[5])) / e);
}

void transform4ViaArrayF(const float M[4], float* xOut, float* yOut, double x, double y) {
    *xOut = float(double(M[0]) * x + double(M[2]) * y);
    *yOut = float(double(M[1]) * x + double(M[3]) * y);
}

void calcInverseTransform(const float T[8], float inverse[8]) {
    const double m[9] = {
        T[0], T[1], T[2], T[3], T[4], T[5], double(T[6]) / 100000.0, double(T[7]) / 100000.0, 1.0};
    double adj[9];
    calcAdj(m, adj);
    for (int i = 0; i < 6; ++i) inverse[i] = float(adj[i] / adj[8]);
    inverse[6] = float(adj[6] / adj[8] * 100000.0);
    inverse[7] = float(adj[7] / adj[8] * 100000.0);
}

void matrixMult33(const float a[9], const float b[9], float out[9]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k) s += a[3 * r + k] * b[3 * k + c];
            out[3 * r + c] = s;
        }
}

int calcIntersection(int onFirst, int onSecond, double* x, double* y, double x1, double y1,
                     double x2, double y2, double x3, double y3, double x4, double y4) {
    const double d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    if (!(std::fabs(d) >= kParallel)) return 0;
    const double a = x1 * y2 - y1 * x2, b = x3 * y4 - y3 * x4;
    const double px = ((x3 - x4) * a - (x1 - x2) * b) / d;
    const double py = (a * (y3 - y4) - (y1 - y2) * b) / d;
    if (onFirst && !(within(px, x1, x2) && within(py, y1, y2))) return 0;
    if (onSecond && !(within(px, x3, x4) && within(py, y3, y4))) return 0;
    *x = px;
    *y = py;
    return 1;
}

int calcOptimalCropRect(const float T[8], int w, int h, float* offsetX, float* offsetY,
                        int* cropWidth, float factorV, float factorH, int* cropHeight) {
    if (T == nullptr || offsetX == nullptr || offsetY == nullptr || cropWidth == nullptr ||
        cropHeight == nullptr)
        return 0;
    if (w <= 0 || h <= 0) return 0;
    const double W = w, H = h;

    // The frame in output coordinates: where the output has source pixels.
    float U[8];
    calcInverseTransform(T, U);
    double x1, y1, x2, y2, x3, y3, x4, y4;
    transformViaArray(U, &x1, &y1, 0.0, 0.0);
    transformViaArray(U, &x2, &y2, 0.0, H);
    transformViaArray(U, &x3, &y3, W, H);
    transformViaArray(U, &x4, &y4, W, 0.0);
    for (double v : {x1, y1, x2, y2, x3, y3, x4, y4})
        if (!(std::fabs(v) < kFar)) return 0;
    const Seg left{x1, y1, x2, y2}, bottom{x2, y2, x3, y3}, right{x4, y4, x3, y3},
        top{x1, y1, x4, y4};

    const double xc =
        (std::fmax(0.0, x1) + std::fmax(0.0, x2) + std::fmin(W, x3) + std::fmin(W, x4)) * 0.25;
    const double yc =
        (std::fmax(0.0, y1) + std::fmax(0.0, y4) + std::fmin(H, y2) + std::fmin(H, y3)) * 0.25;

    // Diagonal exits: full lines along the image's own diagonals through the
    // centre; only the edge is tested.
    const Seg diag1{xc, yc, xc - W, yc - H}, diag2{xc, yc, xc + W, yc - H};
    auto exits = [](const Seg& diag, const Seg& e1, const Seg& e2, double* px, double* py) {
        return hit(false, e1, diag, px, py) || hit(false, e2, diag, px, py);
    };
    double ax, ay, bx, by, cx, cy, dx, dy;
    if (!exits(diag1, left, top, &ax, &ay)) return 0;
    if (!exits(diag1, bottom, right, &bx, &by)) return 0;
    if (!exits(diag2, right, top, &cx, &cy)) return 0;
    if (!exits(diag2, bottom, left, &dx, &dy)) return 0;

    const double top0 = std::fmax(ay, cy), bottom0 = std::fmin(by, dy);
    const double left0 = std::fmax(ax, dx), right0 = std::fmin(bx, cx);
    const double ymin = std::fmin(y1, y4), ymax = std::fmax(y2, y3);
    const double xmin = std::fmin(x1, x2), xmax = std::fmax(x3, x4);

    // Each probe pushes one side of the inner box outwards at one of its
    // ends, as far as the frame allows; a probe that meets no edge keeps the
    // side where the diagonal exit put it.
    enum Take { kY, kX };
    auto probe = [](const Seg& seg, const Seg& e1, const Seg& e2, Take take, bool larger,
                    double limit, double fallback) {
        double px, py;
        if (hit(true, e1, seg, &px, &py) || hit(true, e2, seg, &px, &py)) {
            const double v = take == kY ? py : px;
            return larger ? std::fmax(v, limit) : std::fmin(v, limit);
        }
        return fallback;
    };
    const double topAtLeft = probe({left0, top0, left0, ymin}, left, top, kY, false, top0, ay);
    const double leftAtTop = probe({left0, top0, xmin, top0}, left, top, kX, false, left0, ax);
    const double bottomAtLeft =
        probe({left0, bottom0, left0, ymax}, left, bottom, kY, true, bottom0, dy);
    const double leftAtBottom =
        probe({left0, bottom0, xmin, bottom0}, left, bottom, kX, false, left0, dx);
    const double bottomAtRight =
        probe({right0, bottom0, right0, ymax}, right, bottom, kY, true, bottom0, by);
    const double rightAtBottom =
        probe({right0, bottom0, xmax, bottom0}, right, bottom, kX, true, right0, bx);
    const double topAtRight = probe({right0, top0, right0, ymin}, right, top, kY, false, top0, cy);
    const double rightAtTop = probe({right0, top0, xmax, top0}, right, top, kX, true, right0, cx);

    const double boxTop = std::fmax(topAtLeft, topAtRight);
    const double boxBottom = std::fmin(bottomAtLeft, bottomAtRight);
    const double boxLeft = std::fmax(leftAtTop, leftAtBottom);
    const double boxRight = std::fmin(rightAtTop, rightAtBottom);
    const double bw = boxRight - boxLeft, bh = boxBottom - boxTop;
    // A box that has collapsed holds no crop.
    if (!(bw > 0.0) || !(bh > 0.0)) return 0;

    const double k = W / H;
    double cw, ch;
    if (bw / bh > k) {
        cw = k * bh;
        ch = bh;
    } else {
        cw = bw;
        ch = bw / k;
    }
    double ya, yb, xa, xb;
    if (factorV < 0.0f) {
        yb = boxBottom;
        ya = boxBottom - ch;
    } else {
        ya = boxTop;
        yb = boxTop + ch;
    }
    if (factorH < 0.0f) {
        xa = boxLeft;
        xb = boxLeft + cw;
    } else {
        xb = boxRight;
        xa = boxRight - cw;
    }
    const double xs = std::fmin(xa, xb), xl = std::fmax(xa, xb);
    const double ys = std::fmin(ya, yb), yl = std::fmax(ya, yb);
    *offsetX = float(-xs);
    *offsetY = float(-ys);
    *cropWidth = int(xl - xs);
    *cropHeight = int(yl - ys);
    return 1;
}

int straightenImage(int threads, int w, int h, int rowSamples, int samplesPerPixel, int bits,
                    float factorV, float factorH, float rotationDegrees, int crop[2],
                    const void* src, void* dst) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (crop == nullptr || src == nullptr || dst == nullptr) return -1;
    if (w <= 0 || h <= 0 || samplesPerPixel <= 0) return -1;
    if (int64_t(rowSamples) < int64_t(w) * samplesPerPixel) return -1;
    if (!std::isfinite(factorV) || !std::isfinite(factorH) || !std::isfinite(rotationDegrees))
        return -1;
    if (bits != 8 && bits != 16) return -2;

    constexpr double kPi = std::numbers::pi;
    // Integer halves: with an odd size the far corners pair with the smaller
    // half, so the frame shrinks by one pixel in that direction.
    const int hw = w / 2, hh = h / 2;
    const WQPointF F[4] = {pt(0, 0), pt(0, h), pt(w, h), pt(w, 0)};
    const double O[4][2] = {{double(-hw), double(-hh)},
                            {double(-hw), double(hh)},
                            {double(hw), double(hh)},
                            {double(hw), double(-hh)}};

    const double a = ((kPi / 2.0) / h) * 4.0 * double(factorV);
    const double b = ((kPi / 2.0) / w) * 4.0 * double(factorH);
    const float sa = float(std::sin(a)), ca = float(std::cos(a));
    const float sb = float(std::sin(b)), cb = float(std::cos(b));
    const float r = float(double(rotationDegrees) * (kPi / 2.0) / 90.0);
    const float cr = float(std::cos(double(r))), sr = float(std::sin(double(r)));

    // Vertical keystone: the picture plane turned about its horizontal axis.
    // A denominator that is not positive at a corner means the frame folds
    // over itself; no straightening of a photograph needs such factors.
    WQPointF P[4];
    for (int k = 0; k < 4; ++k) {
        const double x = O[k][0], y = O[k][1];
        const double D = y * double(sa) + double(ca);
        if (!(D > 0.0)) return -1;
        P[k] = pt(x / D + hw, (y * double(ca) - double(sa)) / D + hh);
    }
    float T1[8];
    fit(T1, F, P);
    float inv[8];
    calcInverseTransform(T1, inv);
    float c1x, c1y;
    transformViaArrayF(inv, &c1x, &c1y, w * 0.5, h * 0.5);

    // Horizontal keystone about the vertical axis through that centre.
    WQPointF Q[4];
    for (int k = 0; k < 4; ++k) {
        const double x = double(P[k].x) - double(c1x), y = double(P[k].y) - double(c1y);
        const double E = double(cb) - x * double(sb);
        if (!(E > 0.0)) return -1;
        Q[k] = pt((x * double(cb) + double(sb)) / E + double(c1x), y / E + double(c1y));
    }
    float T2[8];
    fit(T2, F, Q);
    calcInverseTransform(T2, inv);
    float c2x, c2y;
    transformViaArrayF(inv, &c2x, &c2y, double(c1x), double(c1y));

    WQPointF R[4];
    for (int k = 0; k < 4; ++k) {
        const double x = double(Q[k].x) - double(c2x), y = double(Q[k].y) - double(c2y);
        R[k] = pt(x * double(cr) - y * double(sr) + double(c2x),
                  x * double(sr) + y * double(cr) + double(c2y));
    }
    float T[8];
    fit(T, F, R);
    if (!all_finite(T1, 8) || !all_finite(T2, 8) || !all_finite(T, 8) || !std::isfinite(c1x) ||
        !std::isfinite(c1y) || !std::isfinite(c2x) || !std::isfinite(c2y))
        return -1;

    float ox = 0.0f, oy = 0.0f;
    int cw = 0, ch = 0;
    const int found = calcOptimalCropRect(T, w, h, &ox, &oy, &cw, factorV, factorH, &ch);
    int outW = w, outH = h;
    // A crop that truncates to nothing is no crop either.
    if (crop[0] == 1 || found == 0 || cw < 1 || ch < 1) {
        ox = oy = 0.0f;
    } else if (cw > w) {
        // Sample at s times the output coordinates so that the result is at
        // most as wide as the source.
        const float s = float(cw) / float(w);
        for (int i : {0, 1, 3, 4, 6, 7}) T[i] *= s;
        outW = int(float(cw) / s);
        outH = int(float(ch) / s);
        ox /= s;
        oy /= s;
    } else {
        outW = cw;
        outH = ch;
    }
    // The destination is sized for the source: a portrait crop whose
    // truncated height passes h, or a rounding of the scaled size, must not
    // write past it.
    if (outW > w) outW = w;
    if (outH > h) outH = h;
    if (outW < 1) outW = 1;
    if (outH < 1) outH = 1;

    // Whole-pixel offsets are taken towards the inside of the crop (floor of
    // the negated start): truncating a crop that starts at 5.7 to 5 samples
    // up to a pixel outside the covered frame, and under a keystone that is
    // enough for a white corner pixel. The far end stays inside because the
    // crop size was truncated.
    const int order0 = 0;
    const int result =
        align_with_transf(threads, w, h, rowSamples, outW, 0, outH, samplesPerPixel, bits,
                          int(std::floor(ox)), int(std::floor(oy)), 1, &order0, T, 0, 0, src, dst);
    if (result > 0) {
        crop[0] = outW;
        crop[1] = outH;
    }
    return result;
}

}  // extern "C"
