// Chromatic-aberration model fit and resampling.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "wq_ca.h"

namespace {

// Size of one search pass in optimElastic: 13 amplitudes times 3 exponents. The index decoding
// with k % 13 and k / 13 there relies on this product.
constexpr int kCandidates = 39;
// PadDeltas adds one node before the data and two after it, so 21 nodes hold at most 18 field
// nodes per axis. The stride stays 42 floats for smaller fields too.
constexpr int kPadRow = 42;               // floats per padded row (21 nodes)
constexpr int kPadFloats = 21 * kPadRow;  // one padded grid

// Coefficients of one Catmull-Rom segment, evaluated exactly as hermite4.
struct Cubic {
    float A, B, m0, b;
    float at(float t) const { return ((A * t - B) * t + m0) * t + b; }
};

// Builds the segment that runs from b at t = 0 to c at t = 1 with end slopes (c - a) / 2 and (d -
// b) / 2. B is kept with the sign that at() subtracts. For 0, 1, 2, 3 both slopes are 1, A and B
// cancel to 0, and at(0.5) gives 1.5.
Cubic make_cubic(float a, float b, float c, float d) {
    const float m0 = (c - a) / 2.0f;
    const float m1 = (d - b) / 2.0f;
    return {2.0f * (b - c) + m0 + m1, 3.0f * (b - c) + 2.0f * m0 + m1, m0, b};
}

// Takes padded indices: field node (i, j) lies at column i + 1, row j + 1. Component 0 is DX and 1
// is DY.
inline float pad_at(const float* grid, int col, int row, int comp) {
    return grid[row * kPadRow + 2 * col + comp];
}

// The four cubics of cell (cx, cy): DX along y in node columns cx and cx + 1,
// DY along x in node rows cy and cy + 1 (field indices shifted by the pad).
struct CellCubics {
    Cubic dx0, dx1, dy0, dy1;
};

// Needs a grid already filled by PadDeltas. With 10 x 10 nodes, cells 0..9 reach padded nodes
// 0..12: cell 0 uses the extrapolated node before the data, cell 9 both nodes after it.
CellCubics cell_cubics(const float* g, int cx, int cy) {
    CellCubics c;
    const int px = cx + 1, py = cy + 1;
    c.dx0 = make_cubic(pad_at(g, px, py - 1, 0), pad_at(g, px, py, 0), pad_at(g, px, py + 1, 0),
                       pad_at(g, px, py + 2, 0));
    c.dx1 = make_cubic(pad_at(g, px + 1, py - 1, 0), pad_at(g, px + 1, py, 0),
                       pad_at(g, px + 1, py + 1, 0), pad_at(g, px + 1, py + 2, 0));
    c.dy0 = make_cubic(pad_at(g, px - 1, py, 1), pad_at(g, px, py, 1), pad_at(g, px + 1, py, 1),
                       pad_at(g, px + 2, py, 1));
    c.dy1 = make_cubic(pad_at(g, px - 1, py + 1, 1), pad_at(g, px, py + 1, 1),
                       pad_at(g, px + 1, py + 1, 1), pad_at(g, px + 2, py + 1, 1));
    return c;
}

// DX is cubic along y but linear along x, and DY the other way round. At tx = 1 only dx1 counts,
// which is dx0 of the next cell, so DX is continuous across that edge.
inline void displacement(const CellCubics& c, float tx, float ty, float& dx, float& dy) {
    dx = (1.0f - tx) * c.dx0.at(ty) + tx * c.dx1.at(ty);
    dy = (1.0f - ty) * c.dy0.at(tx) + ty * c.dy1.at(tx);
}

// Node values of the radial model rho^e x A towards node (5, 5).
void model_field(int w, int h, double amplitude, double exponent, float* field) {
    // Distance from node (0, 0) to node (5, 5) in the units of vx and vy, so rho is 1 at that
    // corner and smaller at the other nodes.
    const double diag = 5.0 * std::sqrt(double(w) * w + double(h) * h);
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
            const int n = 10 * j + i;
            if (i == 5 && j == 5) {
                field[2 * n] = field[2 * n + 1] = 0.0f;
                continue;
            }
            const double vx = double(5 - i) * w, vy = double(5 - j) * h;
            const double rho = std::sqrt(vx * vx + vy * vy) / diag;
            // The arguments are (vx, vy), not the usual (y, x), so the sine belongs to x and the
            // cosine to y. For w = h, node (0, 5) has rho 0.707; amplitude 2 and exponent 1 give
            // about (1.414, 0), pointing towards the centre node.
            const double theta = std::atan2(vx, vy);
            const double r = std::pow(rho, exponent) * amplitude;
            field[2 * n] = float(r * std::sin(theta));
            field[2 * n + 1] = float(r * std::cos(theta));
        }
}

}  // namespace

extern "C" {

float hermite4(float t, float a, float b, float c, float d) {
    return make_cubic(a, b, c, d).at(t);
}

// `pixel` is the sample at the integer position, and fx, fy are the fractions beyond it. Four
// columns are interpolated along y, then their results along x, so one sample before and two after
// must exist in both directions.
float pixelBicubInterp(float fx, float fy, const float* pixel, int32_t stride) {
    const int64_t s = stride;
    float col[4];
    for (int k = 0; k < 4; ++k) {
        const float* p = pixel + (k - 1);
        col[k] = hermite4(fy, p[-s], p[0], p[s], p[2 * s]);
    }
    return hermite4(fx, col[0], col[1], col[2], col[3]);
}

void PadDeltas(const float field[], float* g, int32_t nx, int32_t ny) {
    // Two nodes per axis are the least that linear extrapolation can use. A rejected call leaves g
    // untouched.
    if (!field || !g || nx < 2 || ny < 2 || nx > 18 || ny > 18) return;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            for (int c = 0; c < 2; ++c)
                g[(j + 1) * kPadRow + 2 * (i + 1) + c] = field[2 * (nx * j + i) + c];
    auto at = [g](int row, int col, int c) -> float& { return g[row * kPadRow + 2 * col + c]; };
    // The extrapolated rows for the columns that hold data first, then the
    // extrapolated columns of every row, so the corners follow the edges.
    for (int i = 1; i <= nx; ++i)
        for (int c = 0; c < 2; ++c) {
            at(0, i, c) = 2.0f * at(1, i, c) - at(2, i, c);
            at(ny + 1, i, c) = 2.0f * at(ny, i, c) - at(ny - 1, i, c);
            // Builds on the row just extrapolated, so the line simply continues: edge values 1, 3
            // give 5 and then 7.
            at(ny + 2, i, c) = 2.0f * at(ny + 1, i, c) - at(ny, i, c);
        }
    for (int r = 0; r <= ny + 2; ++r)
        for (int c = 0; c < 2; ++c) {
            at(r, 0, c) = 2.0f * at(r, 1, c) - at(r, 2, c);
            at(r, nx + 1, c) = 2.0f * at(r, nx, c) - at(r, nx - 1, c);
            at(r, nx + 2, c) = 2.0f * at(r, nx + 1, c) - at(r, nx, c);
        }
}

// Scores each candidate field by displacing every usable point, sampling `response` there and
// subtracting value times sample. A lower cost therefore means a stronger match. Each field is 200
// floats, 10 x 10 nodes of DX and DY. Point arrays may be null when there are no points; all costs
// are then 0.
int32_t BicubDiffer(float costs[], const float* response, const float* values, const float* fields,
                    int32_t w, int32_t h, const uint8_t* cellCol, const uint8_t* cellRow,
                    const int16_t* xoff, const int16_t* yoff, int32_t pointCount,
                    int32_t fieldCount) {
    if (!costs || !response || !fields) return -1;
    if (w < 10 || h < 10 || fieldCount < 0) return -1;
    if (pointCount > 0 && (!values || !cellCol || !cellRow || !xoff || !yoff)) return -1;
    try {
        std::vector<float> grids(size_t(fieldCount) * kPadFloats, 0.0f);
        std::vector<CellCubics> cubics(static_cast<size_t>(fieldCount));
        for (int k = 0; k < fieldCount; ++k) {
            PadDeltas(fields + size_t(k) * 200, grids.data() + size_t(k) * kPadFloats, 10, 10);
            costs[k] = 0.0f;
        }
        // Same cell size as in BicubMatchInner, so a fitted field means the same when it is
        // applied. The minimum of 10 pixels per axis keeps both at 1 or more, as they are divisors
        // below.
        const int cw = (w - 1) / 9, ch = (h - 1) / 9;
        int lastCx = -1, lastCy = -1;
        for (int32_t p = 0; p < pointCount; ++p) {
            const int cx = cellCol[p], cy = cellRow[p];
            if (cx > 9 || cy > 9) continue;
            // The cubics are rebuilt only when the cell changes. Points grouped by cell make this
            // cheap; another order costs time but selects the same cubics. The start value -1
            // matches no cell, so the first usable point builds them.
            if (cx != lastCx || cy != lastCy) {
                for (int k = 0; k < fieldCount; ++k)
                    cubics[size_t(k)] = cell_cubics(grids.data() + size_t(k) * kPadFloats, cx, cy);
                lastCx = cx;
                lastCy = cy;
            }
            const int ox = xoff[p], oy = yoff[p];
            const float tx = float(ox) / float(cw), ty = float(oy) / float(ch);
            const float x = float(cx * cw + ox), y = float(cy * ch + oy);
            for (int k = 0; k < fieldCount; ++k) {
                float dx, dy;
                displacement(cubics[size_t(k)], tx, ty, dx, dy);
                const float xs = x + dx, ys = y + dy;
                // The candidate ranges keep displacements small; the range test
                // in float first keeps the integer conversion defined.
                if (!(xs >= 1.0f && xs < float(w - 2) && ys >= 1.0f && ys < float(h - 2))) continue;
                const int ix = int(xs), iy = int(ys);
                // Repeats the limit in integers because float(w - 2) can round for very large
                // sizes. The 4 x 4 samples then lie within columns 0..w - 1 and rows 0..h - 1. A
                // point that fails adds nothing to this candidate's cost.
                if (ix < 1 || ix > w - 3 || iy < 1 || iy > h - 3) continue;
                const float s = pixelBicubInterp(xs - float(ix), ys - float(iy),
                                                 response + int64_t(iy) * w + ix, w);
                costs[k] -= values[p] * s;
            }
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 1;
}

// Fits amplitude and exponent of model_field in two grid searches, the second finer and centred on
// the winner of the first. `field` is written only on success; -1 reports bad arguments and -4
// lack of memory.
int32_t optimElastic(int32_t w, int32_t h, float field[200], const float* response,
                     const float* values, const uint8_t* cellCol, const uint8_t* cellRow,
                     const int16_t* xoff, const int16_t* yoff, int32_t pointCount) {
    if (!field || !response) return -1;
    if (w < 10 || h < 10) return -1;
    try {
        std::vector<float> fields(size_t(kCandidates) * 200);
        float costs[kCandidates];
        double a0 = 0.0, p0 = 0.0;
        int best = 0;
        for (int stage = 0; stage < 2; ++stage) {
            // The coarse pass tries amplitudes -6..6 and exponents 0.75, 1 and 1.25. The fine pass
            // covers 1.2 either side in steps of 0.2 and exponents 0.125 either side.
            const double sA = stage == 0 ? 1.0 : 0.2;
            const double sP = stage == 0 ? 0.25 : 0.125;
            for (int k = 0; k < kCandidates; ++k)
                model_field(w, h, a0 + ((k % 13) - 6) * sA, 1.0 + p0 + ((k / 13) - 1) * sP,
                            fields.data() + size_t(k) * 200);
            const int32_t rc = BicubDiffer(costs, response, values, fields.data(), w, h, cellCol,
                                           cellRow, xoff, yoff, pointCount, kCandidates);
            if (rc != 1) return rc;
            best = 0;
            // Strict comparison, so on equal costs the lowest index wins.
            for (int k = 1; k < kCandidates; ++k)
                if (costs[k] < costs[best]) best = k;
            // Index 20 decodes to 20 % 13 = 7 and 20 / 13 = 1, which adds one amplitude step and
            // leaves the exponent. Index 19 is the centre, so the fine pass scores the coarse
            // winner again.
            a0 += ((best % 13) - 6) * sA;
            p0 += ((best / 13) - 1) * sP;
        }
        // `fields` still holds the candidates of the last pass, so the winner is copied without
        // computing it again.
        std::memcpy(field, fields.data() + size_t(best) * 200, 200 * sizeof(float));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 1;
}

// Writes each output pixel from the source position displaced by the field. `grid` must come from
// PadDeltas and `ring` hold 2w + 2h border values in the order BicubMatcher builds. dst must not
// overlap src, since neighbouring source pixels are read after earlier outputs are written.
void BicubMatchInner(const float* ring, const float* src, float* dst, const float* grid, int32_t w,
                     int32_t h) {
    if (!ring || !src || !dst || !grid || w < 10 || h < 10) return;
    const int cw = (w - 1) / 9, ch = (h - 1) / 9;
    for (int cy = 0; cy < 10; ++cy) {
        // The tenth cell takes what nine whole cells leave, 1 to 9 rows: h = 98 gives ch = 10 and
        // 8 rows here.
        const int rows = cy < 9 ? ch : h - 9 * ch;
        for (int cx = 0; cx < 10; ++cx) {
            const int cols = cx < 9 ? cw : w - 9 * cw;
            const CellCubics cc = cell_cubics(grid, cx, cy);
            for (int oy = 0; oy < rows; ++oy) {
                const int y = cy * ch + oy;
                const float ty = float(oy) / float(ch);
                float* out = dst + int64_t(y) * w;
                for (int ox = 0; ox < cols; ++ox) {
                    const int x = cx * cw + ox;
                    float dx, dy;
                    displacement(cc, float(ox) / float(cw), ty, dx, dy);
                    const float xs = float(x) + dx, ys = float(y) + dy;
                    // Positions far outside (or not a number) are clamped before the
                    // integer conversion; the border rules below treat them alike.
                    const float xc =
                        std::isnan(xs) ? -1.0f : std::fmin(std::fmax(xs, -2.0f), float(w) + 1.0f);
                    const float yc =
                        std::isnan(ys) ? -1.0f : std::fmin(std::fmax(ys, -2.0f), float(h) + 1.0f);
                    // Conversion truncates towards zero, so a position between -1 and 0 becomes
                    // index 0 and counts as inside; only -1 or less is left or top of the image.
                    int ix = int(xc), iy = int(yc);
                    if (ix >= 1 && ix <= w - 3 && iy >= 1 && iy <= h - 3) {
                        out[x] = pixelBicubInterp(xc - float(ix), yc - float(iy),
                                                  src + int64_t(iy) * w + ix, w);
                        continue;
                    }
                    // Later tests override earlier ones: bottom beats right, right beats top, top
                    // beats left. Each test also clamps its index, so a corner position still
                    // picks a valid ring entry.
                    enum { kInside, kLeft, kTop, kRight, kBottom } where = kInside;
                    if (ix < 0) {
                        where = kLeft;
                        ix = 0;
                    }
                    if (iy < 0) {
                        where = kTop;
                        iy = 0;
                    }
                    if (ix >= w) {
                        where = kRight;
                        ix = w - 1;
                    }
                    if (iy >= h) {
                        where = kBottom;
                        iy = h - 1;
                    }
                    const int64_t W = w, H = h;
                    switch (where) {
                        case kTop:
                            out[x] = ring[ix];
                            break;
                        case kRight:
                            out[x] = ring[W + iy];
                            break;
                        case kBottom:
                            // The bottom edge is stored from right to left after the top and right
                            // edges, hence the falling index; the left edge follows, from bottom
                            // to top.
                            out[x] = ring[2 * W + H - 1 - ix];
                            break;
                        case kLeft:
                            out[x] = ring[2 * W + 2 * H - 1 - iy];
                            break;
                        default:
                            // Inside the image but too near the border for 4 x 4 samples: the
                            // truncated position is copied without interpolation.
                            out[x] = src[int64_t(iy) * w + ix];
                            break;
                    }
                }
            }
        }
    }
}

int32_t BicubMatcher(const float* src, float* dst, const float field[200], int32_t w, int32_t h) {
    if (!src || !dst || !field) return -1;
    if (w < 10 || h < 10) return -1;
    try {
        const int64_t W = w, H = h, L = 2 * W + 2 * H;
        // The ring walks the border clockwise from the top left. Each corner pixel enters twice,
        // once per edge, which gives exactly 2W + 2H entries.
        std::vector<float> ring(static_cast<size_t>(L)), mean(static_cast<size_t>(L));
        int64_t n = 0;
        for (int64_t x = 0; x < W; ++x) ring[size_t(n++)] = src[x];
        for (int64_t y = 0; y < H; ++y) ring[size_t(n++)] = src[y * W + W - 1];
        for (int64_t x = W - 1; x >= 0; --x) ring[size_t(n++)] = src[(H - 1) * W + x];
        for (int64_t y = H - 1; y >= 0; --y) ring[size_t(n++)] = src[y * W];
        // The window is a power of two, at least 4. A 100 x 100 image has L = 400, log2 truncates
        // to 8, k is 4 and 16 border pixels are averaged.
        const int k = std::max(2, int(std::log2(double(L))) - 4);
        const int64_t window = int64_t(1) << k, half = window / 2;
        // The second modulo brings negative indices into 0..L - 1, so the average runs on across
        // the start of the ring.
        auto wrap = [L](int64_t i) { return ((i % L) + L) % L; };
        double sum = 0.0;
        for (int64_t i = -half; i < half; ++i) sum += ring[size_t(wrap(i))];
        for (int64_t i = 0; i < L; ++i) {
            mean[size_t(i)] = float(sum / double(window));
            // Slides the window by one: mean[i] covers i - half to i + half - 1, so the entry at i
            // + half joins and the one at i - half leaves.
            sum += ring[size_t(wrap(i + half))] - ring[size_t(wrap(i - half))];
        }
        float grid[kPadFloats] = {};
        PadDeltas(field, grid, 10, 10);
        BicubMatchInner(mean.data(), src, dst, grid, w, h);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 1;
}

}  // extern "C"
