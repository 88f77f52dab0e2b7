// "Zizudir Evoziviz" pyramid solver: conjugate gradients level by level,
// coarsest first, in memory or with the two finest levels streamed through
// temporary files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_log.h"
#include "wq_parallel_rows.h"

// Solves a discrete Poisson equation A u = b over an image pyramid with conjugate gradients and
// leaves exp(u) of the finest level. calc_tm2new2 drives the work: it lays out the levels, starts
// the coarsest from zero, and lets prolong turn a level's solution into the starting guess of the
// next finer one. A level is solved either in memory, where row kernels share their vectors
// through a CgJob on one thread team, or by tm20_streamed, which keeps the vectors in files and
// works on strips of them in a single buffer. Both variants follow the same recurrence and reduce
// their dot products row by row. In disk mode the right-hand sides must be in tempPath1 before the
// work buffer is reused for solutions.
float _progressInit = 0;
float _progressIncrement = 0;

namespace {

// Dot products are reduced in blocks of this many elements (each block summed
// in element order, the blocks in block order), so that neither the thread
// count nor the streamed strips change a result.
constexpr int64_t kDotBlock = 8192;

// One row of A v: the sum of the neighbours minus their count times v.
// up/dn null: no such neighbour, except that in a panorama row 0 (up null)
// has the pole sample above it.
inline void op_pixel(const float* up, const float* cur, const float* dn, int32_t w, bool pano,
                     float pole, float* out, int32_t c);

// The pole value matters only when up is null, so the fast path below can ignore it and merely
// hands it on.
inline void op_row(const float* up, const float* cur, const float* dn, int32_t w, bool pano,
                   float pole, float* out) {
    // Columns 0 and w - 1 go through op_pixel because their side neighbour is either missing or,
    // in a panorama, at the other end of the row.
    if (up && dn && w > 2) {
        // Inside the grid every pixel has four neighbours; the sum runs in
        // the same order as op_pixel's, so the bits are the same.
        op_pixel(up, cur, dn, w, pano, pole, out, 0);
        // The restrict promise means out may share no storage with the three input rows. A caller
        // that writes back into its own vector has to pass copies of the rows it overwrites.
        const float* __restrict U = up;
        const float* __restrict C = cur;
        const float* __restrict D = dn;
        float* __restrict O = out;
        for (int32_t c = 1; c + 1 < w; ++c)
            O[c] = (((C[c - 1] + C[c + 1]) + U[c]) + D[c]) - 4.f * C[c];
        op_pixel(up, cur, dn, w, pano, pole, out, w - 1);
        return;
    }
    for (int32_t c = 0; c < w; ++c) op_pixel(up, cur, dn, w, pano, pole, out, c);
}

inline void op_pixel(const float* up, const float* cur, const float* dn, int32_t w, bool pano,
                     float pole, float* out, int32_t c) {
    {
        // k counts the neighbours actually added, so a missing one drops out of both terms. A top
        // left corner without panorama gives right + below - 2 x centre. A constant vector
        // therefore maps to 0 at the borders as well as inside.
        float s = 0;
        float k = 0;
        if (c > 0) {
            s += cur[c - 1];
            k += 1;
        } else if (pano) {
            // In a panorama the row is closed into a ring, so the left neighbour of column 0 is
            // column w - 1.
            s += cur[w - 1];
            k += 1;
        }
        if (c + 1 < w) {
            s += cur[c + 1];
            k += 1;
        } else if (pano) {
            s += cur[0];
            k += 1;
        }
        if (up) {
            s += up[c];
            k += 1;
        } else if (pano) {
            // The pole is the middle sample of row 0 itself. At column w / 2 it is added once and
            // subtracted once more through k, so it has no effect there. The bottom row gets no
            // such sample.
            s += pole;
            k += 1;
        }
        if (dn) {
            s += dn[c];
            k += 1;
        }
        out[c] = s - k * cur[c];
    }
}

// Row r of A v with the pole of a panorama for row 0.
inline void op_row_at(const float* v, int32_t w, int32_t h, int32_t r, bool pano, float* out) {
    // Neighbour rows are read straight from v, so the whole vector must be present and unchanged
    // while its rows are processed; out has to be other storage.
    const float* cur = v + int64_t(r) * w;
    op_row(r > 0 ? cur - w : nullptr, cur, r + 1 < h ? cur + w : nullptr, w, pano, v[w / 2], out);
}

// v and out are whole w x h vectors; bands address them by absolute row number.
struct OpJob {
    int32_t w, h;
    bool pano;
    const float* v;
    float* out;
};

void* op_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const OpJob*>(job->data);
    for (int32_t r = job->slice.firstRow; r < job->slice.endRow; ++r)
        op_row_at(j->v, j->w, j->h, r, j->pano, j->out + int64_t(r) * j->w);
    return nullptr;
}

// For this job the slice's firstRow and endRow count blocks of kDotBlock elements, not image rows.
struct VecJob {
    int64_t n;
    const float* a;
    const float* b;
    float* out;
    float s;
    float* sums;  // dot: one per block
};

void* add_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const VecJob*>(job->data);
    const int64_t lo = int64_t(job->slice.firstRow) * kDotBlock;
    // The last block may be short. With n = 20000 there are 3 blocks, and block 2 runs from 16384
    // to 20000 instead of 24576.
    const int64_t hi = std::min(j->n, int64_t(job->slice.endRow) * kDotBlock);
    const float* __restrict a = j->a;
    const float* __restrict b = j->b;
    float* out = j->out;  // may be a or b
    const float s = j->s;
    // The restrict loop is valid only for separate storage. The test compares start addresses, so
    // out must be exactly a, exactly b or fully apart from both; a shifted overlap would not be
    // noticed.
    if (out != a && out != b) {
        float* __restrict o = out;
        for (int64_t i = lo; i < hi; ++i) o[i] = a[i] + s * b[i];
    } else {
        for (int64_t i = lo; i < hi; ++i) out[i] = a[i] + s * b[i];
    }
    return nullptr;
}

void* dot_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const VecJob*>(job->data);
    for (int32_t blk = job->slice.firstRow; blk < job->slice.endRow; ++blk) {
        const int64_t lo = int64_t(blk) * kDotBlock, hi = std::min(j->n, lo + kDotBlock);
        float s = 0;
        for (int64_t i = lo; i < hi; ++i) s += j->a[i] * j->b[i];
        // Each block has its own slot, so threads need no lock, and the caller can add the slots
        // in block order afterwards.
        j->sums[blk] = s;
    }
    return nullptr;
}

// Dot product of one row: eight lanes (column mod 8), each summed in column
// order, combined pairwise in a fixed order.
inline float combine_lanes(const float* a) {
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Eight separate sums can be computed side by side without reordering additions, which keeps the
// rounding fixed. With w = 10, columns 0 to 7 fill lanes 0 to 7 and columns 8 and 9 go to lanes 0
// and 1.
inline float row_dot(const float* __restrict a, const float* __restrict b, int32_t w) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t c = 0;
    for (; c + 8 <= w; c += 8)
        for (int k = 0; k < 8; ++k) acc[k] += a[c + k] * b[c + k];
    for (int k = 0; c < w; ++c, ++k) acc[k] += a[c] * b[c];
    return combine_lanes(acc);
}

// The row reduction fed piece by piece in element order (rows of w).
struct RowDotAccumulator {
    explicit RowDotAccumulator(int32_t width) : w(width) {}
    int32_t w;
    float total = 0;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t col = 0;
    // Pieces may end in the middle of a row, because col and the lanes survive between calls. With
    // w = 10 and 30 elements cut into two strips of 15, the first call stops at column 5 of row 1
    // and the second resumes there. The result then equals row_dot per row followed by sum_rows.
    void add(const float* a, const float* b, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            acc[col & 7] += a[i] * b[i];
            if (++col == w) {
                total += combine_lanes(acc);
                for (float& v : acc) v = 0;
                col = 0;
            }
        }
    }
    // An unfinished row is included here; after whole rows col is 0 and total is complete.
    float result() const { return col ? total + combine_lanes(acc) : total; }
};

// A block reduction fed piece by piece in element order: each block of
// `block` elements summed in element order, the block sums in block order.
struct DotAccumulator {
    // Gives the same sum as dot_band plus the block loop of tm20d but needs no array, so tm20d can
    // use it when its array cannot be allocated.
    explicit DotAccumulator(int64_t b = kDotBlock) : block(b) {}
    int64_t block;
    float total = 0, part = 0;
    int64_t pos = 0;
    void add(const float* a, const float* b, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            part += a[i] * b[i];
            if (++pos % block == 0) {
                total += part;
                part = 0;
            }
        }
    }
    // A short last block is still in part and has to be added, as tm20d does with its last slot.
    float result() const { return pos % block ? total + part : total; }
};

// The conjugate-gradient kernels work row by row; their dot products are
// reduced per row (element order) and then over the rows in row order, in
// memory and streamed alike, so neither the thread count nor the strips
// change a bit of the result. Each pass fuses what one iteration does with
// the same vectors, to read memory fewer times.
struct CgJob {
    int32_t w, h;
    bool pano;
    // The step of the current pass: alpha in update_xr_band, beta in update_d_band. It must be set
    // before the pass starts, since the threads read it.
    float s;
    // Roles in the recurrence: x is the guess and the growing solution, d the search direction, r
    // the residual and q the product A d. The fields a and b serve dot_rows_band alone.
    float* x;
    float* d;
    float* r;
    float* q;
    const float* a;
    const float* b;
    // One entry per row, h in total. A kernel has to store an entry for each row it gets, because
    // sum_rows adds the whole array and the array is reused from pass to pass.
    float* rowSums;
};

// q = A d and the row sums of d q.
void* apply_dot_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const CgJob*>(job->data);
    for (int32_t r = job->slice.firstRow; r < job->slice.endRow; ++r) {
        float* q = j->q + int64_t(r) * j->w;
        // Bands read the border rows of their neighbours in d; that works because this pass writes
        // only q and the row sums.
        op_row_at(j->d, j->w, j->h, r, j->pano, q);
        j->rowSums[r] = row_dot(j->d + int64_t(r) * j->w, q, j->w);
    }
    return nullptr;
}

// x += s d; r += -s q; row sums of r r.
void* update_xr_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const CgJob*>(job->data);
    const float s = j->s, ns = -j->s;
    for (int32_t row = job->slice.firstRow; row < job->slice.endRow; ++row) {
        const int64_t o = int64_t(row) * j->w;
        float* __restrict x = j->x + o;
        const float* __restrict d = j->d + o;
        float* __restrict r = j->r + o;
        const float* __restrict q = j->q + o;
        for (int32_t c = 0; c < j->w; ++c) {
            x[c] = x[c] + s * d[c];
            r[c] = r[c] + ns * q[c];
        }
        // Taken after the row of r has been updated, so the pass returns the squared norm of the
        // new residual without reading r again.
        j->rowSums[row] = row_dot(r, r, j->w);
    }
    return nullptr;
}

// Row sums of a b.
void* dot_rows_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const CgJob*>(job->data);
    for (int32_t row = job->slice.firstRow; row < job->slice.endRow; ++row) {
        const int64_t o = int64_t(row) * j->w;
        j->rowSums[row] = row_dot(j->a + o, j->b + o, j->w);
    }
    return nullptr;
}

// Runs on one thread in row order. Adding the sums as threads finish would make the rounding
// depend on scheduling.
float sum_rows(const std::vector<float>& rowSums) {
    float t = 0;
    for (float v : rowSums) t += v;
    return t;
}

// The one-off counterpart of team_rows: it starts workers for a single pass through DivideWork, at
// most one per row. The streamed solver uses it by way of dot_rows.
float run_rows(int32_t workers, CgJob& j, WQWorkFunction fn, std::vector<float>& rowSums) {
    j.rowSums = rowSums.data();
    tv_evz::BandJob job{};
    job.data = &j;
    DivideWork(0, j.h, std::min(tv_evz::workers_of(workers), std::max(j.h, 1)), fn, &job,
               sizeof(job));
    return sum_rows(rowSums);
}

float dot_rows(int32_t workers, int32_t w, int32_t h, const float* a, const float* b,
               std::vector<float>& rowSums) {
    CgJob j{};
    j.w = w, j.h = h, j.a = a, j.b = b;
    return run_rows(workers, j, dot_rows_band, rowSums);
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Bands of fewer than 81 rows are not worth a thread; a level too small for
// all the workers still gets as many as keep their bands that large (the
// result is the same with any count).
int32_t workers_for_rows(int32_t nbProc, int32_t h) {
    if (nbProc < 2) return 1;
    const int32_t n = std::min(nbProc, 32);
    // With nbProc 8 and h = 500, 500 / 81 gives 6 workers; with h = 80 the quotient is 0 and is
    // raised to 1.
    return std::max(1, std::min(n, h / 81));
}

// Iterations from k on report nothing, so the fraction stays within the range that progress_setup
// planned.
void report_iteration(WQProgressCallback cb, int32_t i, int32_t k) {
    if (cb && i < k) progress(cb, float(i + 1) * _progressIncrement + _progressInit);
}

int32_t progress_setup(WQProgressCallback cb, int32_t maxIter) {
    // The range 0.45 to 0.80 is spread over the first 30 % of the iteration limit. A limit of 50
    // gives k = 15 and steps of about 0.0233, so iteration 14 reports 0.80.
    const int32_t k = static_cast<int32_t>(0.3 * maxIter);
    if (cb) {
        _progressInit = 0.45f;
        // k is 0 for limits below 4; the test avoids the division, and report_iteration then stays
        // silent.
        _progressIncrement = k > 0 ? static_cast<float>(0.35 / k) : 0.f;
        progress(cb, 0.45f);
    }
    return k;
}

// Runs a row kernel (a DivideWork-style band body over CgJob) on the team.
float team_rows(tv_evz::Team& team, CgJob& j, WQWorkFunction fn, std::vector<float>& rowSums) {
    j.rowSums = rowSums.data();
    // Each share wraps its row range in its own BandJob, so the kernels written for DivideWork run
    // unchanged on the team. All shares point to the same CgJob, which must not change until run
    // returns.
    team.run(0, j.h, [&](int32_t lo, int32_t hi) {
        tv_evz::BandJob job{};
        job.slice.firstRow = lo;
        job.slice.endRow = hi;
        job.data = &j;
        fn(&job);
    });
    return sum_rows(rowSums);
}

// d = r + s d, row by row.
void* update_d_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const CgJob*>(job->data);
    const float s = j->s;
    for (int32_t row = job->slice.firstRow; row < job->slice.endRow; ++row) {
        const int64_t o = int64_t(row) * j->w;
        const float* __restrict r = j->r + o;
        float* __restrict d = j->d + o;
        for (int32_t c = 0; c < j->w; ++c) d[c] = r[c] + s * d[c];
        // This pass has no dot product. The zeros replace the residual sums of the preceding pass,
        // and the caller ignores the returned total.
        j->rowSums[row] = 0;
    }
    return nullptr;
}

// r = b - A x and d = r, row by row (b is d's storage).
void* initial_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const CgJob*>(job->data);
    for (int32_t row = job->slice.firstRow; row < job->slice.endRow; ++row) {
        const int64_t o = int64_t(row) * j->w;
        float* q = j->q + o;
        // q serves as scratch for A x here; apply_dot_band overwrites it in the first iteration.
        op_row_at(j->x, j->w, j->h, row, j->pano, q);
        float* r = j->r + o;
        float* d = j->d + o;
        for (int32_t c = 0; c < j->w; ++c) {
            // d still holds b at this point and takes the residual right after, which is why the
            // caller's b is lost. The product above reads x and not d, so replacing d row by row
            // disturbs no other band. The form b + -1 x q matches the tm20a call of the streamed
            // variant.
            r[c] = d[c] + -1.f * q[c];
            d[c] = r[c];
        }
        j->rowSums[row] = row_dot(r, r, j->w);
    }
    return nullptr;
}

int32_t tm20_memory(int32_t w, int32_t h, int32_t N, bool pano, int32_t workers, float tol,
                    WQProgressCallback cb, float* b, float* x, float* rBuf, float* qBuf) {
    const int64_t m = int64_t(w) * h;
    const int32_t k = progress_setup(cb, N);
    std::unique_ptr<float[]> rOwn, qOwn;
    // Buffers from the caller are used only if both are given, with at least m floats each.
    // Otherwise both are allocated here and freed on return.
    if (!rBuf || !qBuf) {
        rOwn.reset(new (std::nothrow) float[size_t(m)]);
        qOwn.reset(new (std::nothrow) float[size_t(m)]);
        if (!rOwn || !qOwn) return -4;
        rBuf = rOwn.get();
        qBuf = qOwn.get();
    }
    std::vector<float> rowSums(static_cast<size_t>(h));
    // One team serves all passes of this level, since an iteration consists of three short passes.
    tv_evz::Team team(workers);
    CgJob j{};
    j.w = w, j.h = h, j.pano = pano, j.x = x, j.d = b, j.r = rBuf, j.q = qBuf;
    float rho = team_rows(team, j, initial_band, rowSums);
    // With no iterations allowed, x remains the guess while b has already been replaced by the
    // residual.
    if (N < 1) return 0;
    // The limit applies to the squared residual relative to its starting value: a tolerance of
    // 0.000001 asks for a residual norm 1000 times smaller than that of the guess.
    const float theta = tol * rho;
    int32_t it = 0;
    while (it < N) {
        const float delta = team_rows(team, j, apply_dot_band, rowSums);
        // Leaves before a division by zero. This happens at once when the guess already solves the
        // system, as the residual and the direction are then zero.
        if (delta == 0) break;
        const float alpha = rho / delta;
        j.s = alpha;
        const float rho1 = team_rows(team, j, update_xr_band, rowSums);
        // x already contains this step when the loop ends here, but the step is not counted in the
        // returned number.
        if (rho1 < theta) break;
        // beta needs both the new and the old squared residual, so rho may only be replaced after
        // this line.
        j.s = rho1 / rho;
        team_rows(team, j, update_d_band, rowSums);
        rho = rho1;
        report_iteration(cb, it, k);
        ++it;
    }
    return it;
}

int32_t tm20_streamed(int32_t w, int32_t h, int32_t N, bool pano, int32_t workers, int32_t strips,
                      float tol, WQProgressCallback cb, const char* pathIn, const char* pathSol,
                      const char* pathP, const char* pathR, const char* pathT, int64_t offset,
                      float* area) {
    const int64_t m = int64_t(w) * h;
    const int32_t k = progress_setup(cb, N);
    const int64_t len = m / strips;
    // The last strip takes the remainder. For m = 15 and two strips the lengths are 7 and 8, so
    // two vectors of the longer strip need 16 floats, the size required of area.
    auto stripLen = [&](int32_t s) { return s == strips - 1 ? m - len * (strips - 1) : len; };
    const char* names[5] = {pathSol, pathR, pathP, pathT, pathIn};
    const char* msgs[5] = {
        "can not open temporary file in tm20 %s\n", "can not open temporary file R in tm20 %s\n",
        "can not open temporary file P in tm20 %s\n", "can not open temporary file T in tm20 %s\n",
        "can not open temporary file In in tm20 %s\n"};
    // Owned by the array, the files are closed on every return, including the early ones inside
    // TV_IO.
    File files[5];
    for (int32_t i = 0; i < 5; ++i) {
        // The four work files are created or emptied here, so nothing of a previous level survives
        // in them. The right-hand side is opened read-only and must not share a path with them.
        files[i].reset(names[i] ? std::fopen(names[i], i < 4 ? "wb+" : "rb") : nullptr);
        if (!files[i]) {
            wq_log(msgs[i], names[i] ? names[i] : "(null)");
            return -20;
        }
    }
    FILE *Sol = files[0].get(), *R = files[1].get(), *P = files[2].get(), *T = files[3].get(),
         *In = files[4].get();
    int32_t rc;
// Leaves the function with the negative code of a failed transfer; rc keeps the last code.
#define TV_IO(call)                       \
    do {                                  \
        if ((rc = (call)) < 0) return rc; \
    } while (0)
    // The guess must reach its file first, because the next call replaces area with A x.
    TV_IO(write_strip(Sol, 0, m, area));
    if (tm20m_streaming(w, h, pano, area) < 0) return -4;
    TV_IO(write_strip(T, 0, m, area));
    for (int32_t s = 0; s < strips; ++s) {
        const int64_t n = stripLen(s), at = int64_t(s) * len;
        // offset is the level's position in the right-hand-side file, counted in floats; the other
        // files hold a single level and start at 0.
        TV_IO(read_strip(In, offset + at, n, area));
        TV_IO(read_strip(T, at, n, area + n));
        // Forms R = b - A x in the first half of area, with T in the second half.
        tm20a(workers, n, area, area + n, area, -1.f);
        TV_IO(write_strip(R, at, n, area));
    }
    // The first search direction is the residual itself, so R is copied to P. The whole residual
    // stays in area for the dot product that follows.
    TV_IO(read_strip(R, 0, m, area));
    TV_IO(write_strip(P, 0, m, area));
    std::vector<float> rowSums(static_cast<size_t>(h));
    float rho = dot_rows(workers, w, h, area, area, rowSums);
    int32_t it = 0;
    if (N >= 1) {
        const float theta = tol * rho;
        while (it < N) {
            TV_IO(read_strip(P, 0, m, area));
            if (tm20m_streaming(w, h, pano, area) < 0) return -4;
            TV_IO(write_strip(T, 0, m, area));
            // Lives across the strips because a strip boundary may fall inside a row, and the row
            // sums must come out as if the vectors were whole.
            RowDotAccumulator acc(w);
            for (int32_t s = 0; s < strips; ++s) {
                const int64_t n = stripLen(s), at = int64_t(s) * len;
                TV_IO(read_strip(T, at, n, area));
                TV_IO(read_strip(P, at, n, area + n));
                acc.add(area + n, area, n);
            }
            const float delta = acc.result();
            if (delta == 0) break;
            const float alpha = rho / delta;
            // Both updates share area: the solution strip is written out before the residual strip
            // is loaded over it. A failure in between leaves the files half updated, so the call
            // can only be given up.
            for (int32_t s = 0; s < strips; ++s) {
                const int64_t n = stripLen(s), at = int64_t(s) * len;
                TV_IO(read_strip(Sol, at, n, area));
                TV_IO(read_strip(P, at, n, area + n));
                tm20a(workers, n, area, area + n, area, alpha);
                TV_IO(write_strip(Sol, at, n, area));
                TV_IO(read_strip(R, at, n, area));
                TV_IO(read_strip(T, at, n, area + n));
                tm20a(workers, n, area, area + n, area, -alpha);
                TV_IO(write_strip(R, at, n, area));
            }
            // Read back as a whole since the row reduction needs complete rows, which the strips
            // above do not guarantee.
            TV_IO(read_strip(R, 0, m, area));
            const float rho1 = dot_rows(1, w, h, area, area, rowSums);
            if (rho1 < theta) break;
            const float beta = rho1 / rho;
            for (int32_t s = 0; s < strips; ++s) {
                const int64_t n = stripLen(s), at = int64_t(s) * len;
                TV_IO(read_strip(R, at, n, area));
                TV_IO(read_strip(P, at, n, area + n));
                // The result goes to the second half, where P already is; R in the first half is
                // only read.
                tm20a(workers, n, area, area + n, area + n, beta);
                TV_IO(write_strip(P, at, n, area + n));
            }
            report_iteration(cb, it, k);
            rho = rho1;
            ++it;
        }
    }
    // The solution is the result: a failed read is an error, not garbage.
    TV_IO(read_strip(Sol, 0, m, area));
#undef TV_IO
    return it;
}

// Level sizes of the solver pyramid: halve rounding up while both sides are
// at least 4.
void solver_levels(int32_t W, int32_t H, int32_t n, std::vector<int32_t>& lw,
                   std::vector<int32_t>& lh, std::vector<int64_t>& off, int64_t* total) {
    int32_t w = W, h = H;
    int64_t t = 0;
    for (int32_t k = 0; k < n; ++k) {
        lw.push_back(w);
        lh.push_back(h);
        off.push_back(t);
        t += int64_t(w) * h;
        // Once a side is below 4 the size stops changing and further levels repeat it. For example
        // 10 x 7 gives 5 x 4, then 3 x 2, then 3 x 2 again, at offsets 0, 70, 90 and 96.
        if (w >= 4 && h >= 4) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    *total = t;
}

// Bilinear prolongation of the coarse solution c (F x G) into fine (I x J),
// in row bands over `threads` threads (c must not overlap fine).
void prolong(const float* c, int32_t F, int32_t G, float* fine, int32_t I, int32_t J, bool pano,
             int32_t threads) {
    // Happens when solver_levels has repeated a size at the coarse end of the pyramid.
    if (F == I && G == J) {
        std::memmove(fine, c, sizeof(float) * size_t(I) * J);
        return;
    }
    auto C = [&](int32_t a, int32_t e) { return c[int64_t(a) * F + e]; };
    const int32_t t = tv_evz::plane_threads(threads, int64_t(I) * J);
    tv::parallel_rows(t, 0, J, [&](int64_t i0, int64_t i1) {
        for (int32_t i = int32_t(i0); i < int32_t(i1); ++i) {
            // Even fine rows lie on coarse row i / 2 and odd ones halfway to the next. With 8 fine
            // and 4 coarse rows, row 7 maps to coarse row 3, which has no successor, so down is
            // false and the row is repeated.
            const int32_t a = std::min(i / 2, G - 1);
            const bool odd = i & 1, down = a + 1 < G;
            for (int32_t j = 0; j < I; ++j) {
                const int32_t e = std::min(j / 2, F - 1);
                const bool oddc = j & 1, right = e + 1 < F;
                float v;
                if (!odd || !down) {
                    // Even row, or the last row of an even height.
                    if (!oddc)
                        v = C(a, e);
                    else if (right)
                        v = 0.5f * (C(a, e) + C(a, e + 1));
                    else
                        v = (pano && down) ? 0.5f * (C(a, e) + C(a, 0)) : C(a, e);
                } else if (!oddc) {
                    v = 0.5f * (C(a, e) + C(a + 1, e));
                } else if (right) {
                    v = 0.25f * (C(a, e) + C(a, e + 1) + C(a + 1, e) + C(a + 1, e + 1));
                } else {
                    // Past the last coarse column a panorama blends with column 0, while a plain
                    // image repeats the edge. With 8 fine and 4 coarse columns this concerns
                    // column 7.
                    v = pano ? 0.25f * (C(a, e) + C(a, 0) + C(a + 1, e) + C(a + 1, 0))
                             : 0.5f * (C(a, e) + C(a + 1, e));
                }
                fine[int64_t(i) * I + j] = v;
            }
        }
    });
}

}  // namespace

extern "C" {

int32_t write_strip(FILE* f, int64_t offset, int64_t count, const float* data) {
    // The seek does more than position the file: C requires one between a write and a read on the
    // same update stream, and the solver alternates between them.
    if (std::fseek(f, long(offset * 4), SEEK_SET) != 0) return -20;
    // The transfer is described as 4 items of count bytes, which equals count floats, so a
    // complete one returns 4. An empty strip would return 0 and is therefore counted as done
    // without a call.
    const size_t got = count > 0 ? std::fwrite(data, size_t(count), 4, f) : 4;
    if (got != 4) {
        wq_log("could not write to temporary file in tm20 - - returned %d instead of 4 \n",
               int(got));
        return -22;
    }
    return 4;
}

int32_t read_strip(FILE* f, int64_t offset, int64_t count, float* data) {
    // As in write_strip, the seek also permits the change from writing to reading.
    if (std::fseek(f, long(offset * 4), SEEK_SET) != 0) return -20;
    const size_t got = count > 0 ? std::fread(data, size_t(count), 4, f) : 4;
    if (got != 4) {
        wq_log("can not read temporary file - returned %d instead of 4 in tm20\n", int(got));
        return -21;
    }
    return 4;
}

// The first and last rows lack a neighbour row and are done by the calling thread. out must not
// overlap v.
void tm20m(int32_t workers, int32_t w, int32_t h, int32_t pano, const float* v, float* out) {
    op_row_at(v, w, h, 0, pano != 0, out);
    if (h > 2) tm20mi(workers, w, h, pano, v, out);
    if (h > 1) op_row_at(v, w, h, h - 1, pano != 0, out + int64_t(h - 1) * w);
}

void tm20mi(int32_t workers, int32_t w, int32_t h, int32_t pano, const float* v, float* out) {
    OpJob j{w, h, pano != 0, v, out};
    tv_evz::BandJob job{};
    job.data = &j;
    // The end row is exclusive, so rows 1 to h - 2 are covered.
    DivideWork(1, h - 1, tv_evz::workers_of(workers), op_band, &job, sizeof(job));
}

void tm20a(int32_t workers, int64_t n, const float* a, const float* b, float* out, float s) {
    VecJob j{n, a, b, out, s, nullptr};
    tv_evz::BandJob job{};
    job.data = &j;
    // Rounds up, so 20000 elements make 3 blocks. The elements are independent here, and the block
    // size only decides where threads split the range.
    const int32_t blocks = int32_t((n + kDotBlock - 1) / kDotBlock);
    DivideWork(0, blocks, std::min(tv_evz::workers_of(workers), std::max(blocks, 1)), add_band,
               &job, sizeof(job));
}

void tm20d(int32_t workers, int64_t n, const float* a, const float* b, float* result) {
    const int32_t blocks = int32_t((n + kDotBlock - 1) / kDotBlock);
    std::unique_ptr<float[]> sums(new (std::nothrow) float[size_t(std::max(blocks, 1))]());
    // Without memory for the block sums the calling thread computes the same reduction alone, so
    // the result does not change and no error is needed.
    if (!sums) {
        DotAccumulator acc;
        acc.add(a, b, n);
        *result = acc.result();
        return;
    }
    VecJob j{n, a, b, nullptr, 0, sums.get()};
    tv_evz::BandJob job{};
    job.data = &j;
    DivideWork(0, blocks, std::min(tv_evz::workers_of(workers), std::max(blocks, 1)), dot_band,
               &job, sizeof(job));
    float t = 0;
    for (int32_t i = 0; i < blocks; ++i) t += sums[i];
    *result = t;
}

int32_t tm20m_streaming(int32_t w, int32_t h, int32_t pano, float* v) {
    // Read before the sweep because row 0 is overwritten in place while its later pixels still
    // need the original pole value.
    const float pole = v[w / 2];
    const bool p = pano != 0;
    const bool ok = tv_evz::rows_in_place(
        v, w, h, [&](int32_t r, const float* up, const float* cur, const float* dn) {
            op_row(up, cur, dn, w, p, pole, v + int64_t(r) * w);
        });
    return ok ? h : -4;
}

int32_t tm20(int32_t w, int32_t h, int32_t maxIter, int32_t pano, int32_t workers, int32_t storage,
             float tolerance, WQProgressCallback cb, const char* pathIn, const char* pathSol,
             const char* pathP, const char* pathR, const char* pathT, int64_t offset, float* b,
             float* x) {
    // The solvers allocate vectors that may throw; the exception is turned into a code here so
    // that it does not leave a C function.
    try {
        if (!x || w < 2 || h < 2) return -1;
        if (storage <= 0) {
            if (!b) return -1;
            return tm20_memory(w, h, maxIter, pano != 0, workers, tolerance, cb, b, x, nullptr,
                               nullptr);
        }
        if (h < 3) return -1;
        // Storage 1 means two strips and about m floats in x, storage 2 one strip and 2 m floats.
        // The larger area saves seeks and is used for the smaller level.
        return tm20_streamed(w, h, maxIter, pano != 0, workers, storage == 1 ? 2 : 1, tolerance, cb,
                             pathIn, pathSol, pathP, pathR, pathT, offset, x);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int32_t calc_tm2new2(int32_t levels, TmParam* param, WQProgressCallback cb, float* work,
                     DimParam dim, optimParam opt) {
    try {
        if (!param || !work) return -1;
        const int32_t W = dim.width, H = dim.height;
        const int64_t N = int64_t(W) * H;
        std::vector<int32_t> lw, lh;
        std::vector<int64_t> off;
        int64_t S = 0;
        if (levels < 0) levels = 0;
        solver_levels(W, H, levels, lw, lh, off, &S);
        // Levels 0 and 1 are the streamed ones and the rest are solved in memory, so disk mode
        // needs at least a third level. With fewer, the memory path is taken.
        const bool disk = opt.scratchDisk != 0 && levels > 2;
        const bool pano = static_cast<int32_t>(param->slot[15]) != 0;
        std::unique_ptr<float[]> rhs, solMem, rq;
        float* sol;
        struct FileCloserL {
            void operator()(FILE* f) const {
                if (f) std::fclose(f);
            }
        };
        if (disk) {
            // The whole right-hand-side pyramid is saved first, because the solutions will be
            // built in the same work buffer.
            std::unique_ptr<FILE, FileCloserL> f(opt.tempPath1 ? std::fopen(opt.tempPath1, "wb")
                                                               : nullptr);
            if (!f) {
                wq_log("can not open temporary file %s\n",
                       opt.tempPath1 ? opt.tempPath1 : "(null)");
                return -1;
            }
            // fclose is checked as well, since buffered data may fail to reach the disk only then.
            // release hands the file over so that it is not closed twice.
            if (std::fwrite(work, size_t(S), 4, f.get()) != 4 || std::fclose(f.release()) != 0) {
                wq_log("could not write to temporary file tempPath1\n");
                return -2;
            }
            // Level 2 is the largest one solved in memory in disk mode, so its size suffices for
            // all coarser levels.
            rhs.reset(new (std::nothrow) float[size_t(lw[2]) * lh[2]]);
            if (!rhs) return -4;
            std::memset(work, 0, sizeof(float) * size_t(N));
            sol = work;
        } else if (levels > 0) {
            // The solver's two work vectors are allocated once for every level.
            rhs.reset(new (std::nothrow) float[size_t(N)]);
            solMem.reset(new (std::nothrow) float[size_t(N)]);
            // Holds both work vectors: at a level of m samples the residual takes the first m
            // floats and the product A d the next m.
            rq.reset(new (std::nothrow) float[2 * size_t(N)]);
            if (!rhs || !solMem || !rq) return -4;
            sol = solMem.get();
            const int64_t mc = int64_t(lw[levels - 1]) * lh[levels - 1];
            // Only the coarsest guess has to be cleared; prolong fills the guess of each finer
            // level before it is used.
            std::memset(sol + (N - mc), 0, sizeof(float) * size_t(mc));
        } else {
            sol = work;
        }
        // Settings from a file may hold anything: both values are bounded
        // before they become integers (NaN, huge values), and the iterations
        // are limited so that a value far outside its control cannot keep
        // the solver busy for hours.
        static const float kTol[5] = {0.0003f, 0.0001f, 0.00001f, 0.000001f, 0.0000001f};
        const float tolerance = param->slot[18];
        // The value is truncated toward zero and shifted by 2: 0 picks 0.00001 and -2.5 picks
        // index 0, 0.0003. NaN fails both comparisons and gets the fallback.
        const float g = (tolerance > -3.0f && tolerance < 3.0f)
                            ? kTol[static_cast<int32_t>(tolerance) + 2]
                            : 0.000001f;
        constexpr double kMostIterations = 20000.0;
        const float smoothing = param->slot[17];
        // Ten units of the setting triple the limit: 0 gives 50 iterations, 10 gives 150, and 60
        // would give 36450 and is cut to 20000.
        const double iterations = std::isnan(smoothing)
                                      ? 50.0
                                      : 50.0 * std::pow(3.0, static_cast<double>(smoothing) / 10.0);
        const int32_t maxIter = static_cast<int32_t>(std::min(iterations, kMostIterations));
        std::vector<float> coarseCopy;
        for (int32_t L = levels - 1; L >= 0; --L) {
            const int32_t w = lw[L], h = lh[L];
            const int64_t m = int64_t(w) * h;
            const int32_t workers =
                disk ? tv_evz::workers_of(opt.nbProc) : workers_for_rows(opt.nbProc, h);
            const int32_t storage = disk ? (L == 0 ? 1 : (L == 1 ? 2 : 0)) : 0;
            // The solver destroys its b, so it gets a copy. In disk mode the levels from 2 up
            // still lie intact in work, behind the area that solutions and strips use.
            if (storage == 0) std::memcpy(rhs.get(), work + off[L], sizeof(float) * size_t(m));
            // Solutions end at element N whatever their size, so with N = 70 a level of 20 samples
            // starts at 50. In disk mode the streamed level 1 needs twice its m floats and runs on
            // to N + m. That covers its own right-hand side in work, which is read from tempPath1,
            // and stops where level 2 begins.
            float* x = sol + (N - m);
            float t;
            // A larger factor ends the iterations earlier. The coarsest level is normally solved
            // 10000 times tighter, because its errors are carried into the finer guesses. Large
            // levels are relaxed: w + h = 4000 gives 20 x ln 2, about 13.9.
            if (L == levels - 1)
                t = opt.requestType == 1 ? 1.f : 0.0001f;
            else if (w + h < 3202)
                t = 1.f;
            else
                t = static_cast<float>(20.0 * std::log(double((w + h) / 2) / 1000.0));
            // Only the finest level reports, so the fraction does not restart from 0.45 at each
            // level.
            WQProgressCallback c = L == 0 ? cb : nullptr;
            // In-memory levels bypass tm20 to reuse the vectors in rq. In disk mode rq is null and
            // tm20_memory allocates its own. Levels with a side below 2 go to tm20, which rejects
            // them with -1.
            const int32_t r =
                (storage == 0 && w >= 2 && h >= 2)
                    ? tm20_memory(w, h, maxIter, pano, workers, g * t, c, rhs.get(), x,
                                  rq ? rq.get() : nullptr, rq ? rq.get() + m : nullptr)
                    : tm20(w, h, maxIter, pano, workers, storage, g * t, c, opt.tempPath1,
                           opt.tempPath2, opt.tempPath3, opt.tempPath4, opt.tempPath5, off[L],
                           rhs.get(), x);
            if (r < 0) return r;
            if (L > 0) {
                const int32_t I = lw[L - 1], J = lh[L - 1];
                // The coarse and the fine solution both end at element N and so overlap; prolong
                // would overwrite samples it still has to read.
                coarseCopy.assign(x, x + m);
                prolong(coarseCopy.data(), w, h, sol + (N - int64_t(I) * J), I, J, pano,
                        opt.nbProc);
            }
        }
        if (levels > 0 && sol != work) std::memcpy(work, sol, sizeof(float) * size_t(N));
        // The system was solved for a logarithm, so the exponential returns to linear luminance.
        // It is also applied when there are no levels, directly to the contents of work.
        tv::parallel_rows(tv_evz::workers_of(opt.nbProc), 0, N, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i)
                work[i] = static_cast<float>(std::exp(static_cast<double>(work[i])));
        });
        if (disk) {
            // Replaces the right-hand sides in tempPath1 with the result. This has to wait until
            // the last level is solved, as the streamed levels read their b from this file.
            std::unique_ptr<FILE, FileCloserL> f(std::fopen(opt.tempPath1, "wb"));
            if (!f) {
                wq_log("can not open temporary file %s\n", opt.tempPath1);
                return -1;
            }
            if (std::fwrite(work, size_t(N), 4, f.get()) != 4 || std::fclose(f.release()) != 0) {
                wq_log("could not write to temporary file tempPath1\n");
                return -2;
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

}  // extern "C"
