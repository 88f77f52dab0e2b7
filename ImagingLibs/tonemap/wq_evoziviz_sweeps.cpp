// "Zizudir Evoziviz" relaxation sweeps: red-black Gauss-Seidel on A u = t f.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "wq_evoziviz.h"
#include "wq_evoziviz_internal.h"
#include "wq_log.h"

namespace {

// u(r, c) <- (sum of its neighbours - t f) x k; newest values are used.
inline void update(float* U, int32_t w, int32_t h, int32_t r, int32_t c, bool pano, float t,
                   float f) {
    float* row = U + int64_t(r) * w;
    float s = 0;
    int32_t n = 0;
    if (c > 0) {
        s += row[c - 1];
        ++n;
    } else if (pano) {
        s += row[w - 1];
        ++n;
    }
    if (c + 1 < w) {
        s += row[c + 1];
        ++n;
    } else if (pano) {
        s += row[0];
        ++n;
    }
    if (r > 0) {
        s += row[c - w];
        ++n;
    } else if (pano) {
        // The shared pole pixel lies in row 0 itself, so a top-row pixel may read a value this
        // pass has already changed.
        s += U[w / 2];
        ++n;
    }
    if (r + 1 < h) {
        s += row[c + w];
        ++n;
    }
    // Solving the residual equation for the centre pixel gives (s - t f) / n, with n the
    // neighbours found.
    const float v = s - t * f;
    switch (n) {
        case 4:
            row[c] = v * 0.25f;
            break;
        case 3:
            // The factor is 0.3333 and not 1 / 3, so a sum of 3 yields 0.9999; changing it changes
            // the results along the borders.
            row[c] = static_cast<float>(static_cast<double>(v) * 0.3333);
            break;
        case 2:
            row[c] = v * 0.5f;
            break;
        case 1:
            row[c] = v;
            break;
        // A 1 x 1 level outside a panorama has no neighbours, and its value stays as it is.
        default:
            break;
    }
}

// One colour of one row; f is that row of the right-hand side.
inline void sweep_row(float* U, int32_t w, int32_t h, int32_t r, int32_t colour, bool pano, float t,
                      const float* f) {
    // Pixel (r, c) has colour (r + c) & 1, like a chessboard, so its neighbours above, below and
    // beside it inside the level have the other colour.
    const int32_t start = (r & 1) ^ colour;
    if (r > 0 && r + 1 < h) {
        float* row = U + int64_t(r) * w;
        int32_t c = start;
        if (c == 0) {
            update(U, w, h, r, 0, pano, t, f[0]);
            c = 2;
        }
        // Inner pixels: four neighbours inside the level.
        for (; c + 1 < w; c += 2)
            row[c] = (row[c - 1] + row[c + 1] + row[c - w] + row[c + w] - t * f[c]) * 0.25f;
        // The right border needs the general update when the stride lands on it: for w = 5, start
        // 0 visits 0, 2 and 4, while start 1 visits 1 and 3 and ends.
        if (c == w - 1 && w > 1) update(U, w, h, r, c, pano, t, f[c]);
        return;
    }
    for (int32_t c = start; c < w; c += 2) update(U, w, h, r, c, pano, t, f[c]);
}

// One block shared by all bands and only read by them; u and f already point at the level's first
// pixel.
struct SweepJob {
    int32_t colour, w, rows;
    bool pano;
    float t;
    float* u;
    const float* f;
};

void* sweep_band(void* p) {
    auto* job = static_cast<tv_evz::BandJob*>(p);
    const auto* j = static_cast<const SweepJob*>(job->data);
    // Interior rows of the window only; the window's first and last rows are
    // read, never written, so a band may treat its own rows as interior.
    for (int32_t r = job->slice.firstRow; r < job->slice.endRow; ++r)
        sweep_row(j->u, j->w, j->rows, r, j->colour, j->pano, j->t, j->f + int64_t(r) * j->w);
    return nullptr;
}

}  // namespace

extern "C" {

// One colour over the inner rows 1 to rows - 2. The first and last rows are left to the caller,
// and fewer than three rows mean no work.
void blur2i_orig(int32_t colour, int32_t w, int32_t rows, int32_t pano, int64_t offset, float* u,
                 float t, const float* f) {
    float* U = u + offset;
    const float* F = f + offset;
    for (int32_t r = 1; r + 1 < rows; ++r)
        sweep_row(U, w, rows, r, colour, pano != 0, t, F + int64_t(r) * w);
}

void blur2i(int32_t workers, int32_t colour, int32_t w, int32_t rows, int32_t pano, int64_t offset,
            float t, float* u, const float* f) {
    const int32_t n = tv_evz::workers_of(workers);
    // Threads are used from 80 rows per worker, so four workers need at least 320 rows; below that
    // the calling thread does everything.
    if (n < 2 || rows / n < 80) {
        blur2i_orig(colour, w, rows, pano, offset, u, t, f);
        return;
    }
    SweepJob j{colour, w, rows, pano != 0, t, u + offset, f + offset};
    tv_evz::BandJob job{};
    job.data = &j;
    // Only inner rows are divided, which is what sweep_band relies on. Bands write different rows,
    // and from the rows next to them they read only the other colour.
    DivideWork(1, rows - 1, n, sweep_band, &job, sizeof(job));
}

// Runs n red-black sweeps with f in memory. Returns 1, or -4 when memory runs out.
int32_t blur2(int32_t workers, int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb,
              float t, int64_t offset, float* u, const float* f) {
    try {
        float* U = u + offset;
        const float* F = f + offset;
        const bool p = pano != 0;
        // One team for all the sweeps of this call: each colour pass is a short
        // job, and starting threads for every pass costs more than the pass.
        const int32_t nw = tv_evz::workers_of(workers);
        const bool threaded = nw >= 2 && h / nw >= 80;
        // If the team object cannot be allocated the pointer stays null, and the sweeps run on the
        // calling thread instead.
        std::unique_ptr<tv_evz::Team> team(threaded ? new (std::nothrow) tv_evz::Team(nw)
                                                    : nullptr);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t colour = 0; colour < 2; ++colour) {
                // The first and last rows need the border rules and run on the calling thread.
                // Inner rows read only the other colour from adjacent rows, so the values match
                // those of blur1 whatever the number of threads.
                sweep_row(U, w, h, 0, colour, p, t, F);
                if (team) {
                    team->run(1, h - 1, [&](int32_t lo, int32_t hi) {
                        for (int32_t r = lo; r < hi; ++r)
                            sweep_row(U, w, h, r, colour, p, t, F + int64_t(r) * w);
                    });
                } else {
                    blur2i_orig(colour, w, h, pano, offset, u, t, f);
                }
                // With a single row this would sweep row 0 twice.
                if (h > 1) sweep_row(U, w, h, h - 1, colour, p, t, F + int64_t(h - 1) * w);
                // Three sweeps report steps 0 to 5; the caller then moves _progressInit on by 6.
                if (cb) progress(cb, _progressInit + float(2 * i + colour) * _progressIncrement);
            }
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Runs n sweeps on the calling thread, taking the right-hand side from f or, when streamed, row by
// row from file at the same offset. Returns 1, -1 for a missing source or failed seek, -2 for a
// short read and -4 when memory runs out.
int32_t blur1(int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb, int64_t offset,
              float t, float* u, int32_t streamed, FILE* file, const float* f) {
    float* U = u + offset;
    const bool p = pano != 0;
    std::unique_ptr<float[]> row;
    if (streamed) {
        if (!file) return -1;
        row.reset(new (std::nothrow) float[size_t(w)]);
        if (!row) return -4;
    } else if (!f) {
        return -1;
    }
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t colour = 0; colour < 2; ++colour) {
            // Each colour pass reads the level's rows once through, so the stream must return to
            // the start of the level before every pass; offset counts floats, hence the 4.
            if (streamed && std::fseek(file, long(offset * 4), SEEK_SET) != 0) {
                if (colour == 0)
                    wq_log("fseek blur1 failed for %zu\n", size_t(offset));
                else
                    wq_log("fseek2 blur1 failed for %zu\n", size_t(offset * 4));
                return -1;
            }
            for (int32_t r = 0; r < h; ++r) {
                const float* fr;
                if (streamed) {
                    // Here the count is in floats, so a full row returns w.
                    if (std::fread(row.get(), 4, size_t(w), file) != size_t(w)) {
                        if (r == 0) wq_log("could not read from temporary file iofp11\n");
                        return -2;
                    }
                    fr = row.get();
                } else {
                    fr = f + offset + int64_t(r) * w;
                }
                sweep_row(U, w, h, r, colour, p, t, fr);
            }
            if (cb) progress(cb, _progressInit + float(2 * i + colour) * _progressIncrement);
        }
    }
    return 1;
}

int32_t blur0(int32_t workers, int32_t w, int32_t h, int32_t n, int32_t pano, WQProgressCallback cb,
              float t, int64_t offset, float* u, int32_t streamed, FILE* file, const float* f) {
    // No sweeps requested counts as success, and u is left untouched.
    if (n <= 0) return 1;
    // A streamed right-hand side is read in row order, which rules out bands. Small levels also
    // stay on one thread: 30 x 40 = 1200 pixels go to blur1, 1201 to blur2.
    if (workers < 2 || int64_t(w) * h < 1201 || streamed)
        return blur1(w, h, n, pano, cb, offset, t, u, streamed, file, f);
    return blur2(workers, w, h, n, pano, cb, t, offset, u, f);
}

}  // extern "C"
