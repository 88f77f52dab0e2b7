// Perspective estimation: two stages of random sampling, a least-squares
// refinement and a greedy elimination of the matches that hurt the fit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "wq_lmmin.h"
#include "wq_matching.h"
#include "wq_transform.h"
#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// With a 32-bit int the result stays below 1, so urand() * m stays below m. Each call advances the
// process-wide sequence, so adding or dropping a draw changes the samples that follow.
inline double urand() {
    return double(rand()) / 2147483648.0;
}

// Works in double precision after bringing c6 and c7 back to scale. A zero denominator is not
// tested here and gives a non-finite point, which the sampling loop looks for before it converts
// to whole pixels.
void mapT(const double* T, double x, double y, double& ox, double& oy) {
    const double d = T[6] / 100000.0 * x + T[7] / 100000.0 * y + 1.0;
    ox = (T[0] * x + T[1] * y + T[2]) / d;
    oy = (T[3] * x + T[4] * y + T[5]) / d;
}

void toDouble(const float* f, double* d) {
    for (int i = 0; i < 8; ++i) d[i] = f[i];
}

void identityD(double* T) {
    for (int i = 0; i < 8; ++i) T[i] = 0;
    T[0] = T[4] = 1;
}

// Null as the reference measures against the unchanged frame; only the corner angles are used.
// Corners of 91, 89.5, 90 and 88 degrees give 2.
double maxCornerDeviation(int w, int h, const double* T) {
    float disp[4], side[4], corner[4];
    getPerspectTransformDiff(w, h, nullptr, T, disp, side, corner);
    double mx = 0;
    for (int i = 0; i < 4; ++i) {
        const double d = std::fabs(corner[i] - 90.0);
        if (!(d <= mx)) mx = d;
    }
    return mx;
}

// Maps the four frame corners and gets each interior angle by the law of cosines, from the sides
// to its two neighbours and the diagonal between them. Mapped sides of 3 and 4 with a diagonal of
// 5 give v = 0, an angle of 90 and a deviation of 0.
double interiorDeviation(int w, int h, const double* T) {
    // The corners run round the frame, so that (i + 3) % 4 and (i + 1) % 4 are neighbours of i.
    // The displacements of getPerspectTransformDiff use another order.
    const double px[4] = {0, double(w), double(w), 0}, py[4] = {0, 0, double(h), double(h)};
    double cx[4], cy[4];
    for (int i = 0; i < 4; ++i) mapT(T, px[i], py[i], cx[i], cy[i]);
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        const int a = (i + 3) % 4, b = (i + 1) % 4;
        const double la = std::hypot(cx[a] - cx[i], cy[a] - cy[i]);
        const double lb = std::hypot(cx[b] - cx[i], cy[b] - cy[i]);
        const double lc = std::hypot(cx[a] - cx[b], cy[a] - cy[b]);
        // Coinciding corners have no angle, and the negated test also catches NaN lengths. The
        // value 1e9 fails the 2.5 degree gate of the sampling.
        if (!(la > 0 && lb > 0)) return 1e9;
        double v = (la * la + lb * lb - lc * lc) / (2 * la * lb);
        // Rounding can push the cosine just past 1 or -1, where acos gives NaN.
        v = std::max(-1.0, std::min(1.0, v));
        const double dev = std::fabs(std::acos(v) * 180.0 / kPi - 90.0);
        if (!(dev <= worst)) worst = dev;
    }
    return worst;
}

// Best sample so far for one anchor, the ranked match that takes part in each of its samples. A
// later sample replaces it only with a larger count, so on a tie the earlier one stays.
struct Base {
    double T[8];
    int count = 0;  // 0: no transform yet
    // Mean squared residual of the counted matches beyond the first two.
    double mean = 0;
    // Ranked positions of the anchor and the three draws, not indexes into the match list.
    int pos[4] = {0, 0, 0, 0};
};

// Working set of the refinement. The four vectors are parallel and follow the order of `ranked` in
// find_at9, so a point must leave or re-enter all five at the same index.
struct Fit {
    int w, h;
    float tol;
    const float* start;
    std::vector<int> x1, y1, x2, y2;

    // Copies `from` first because lmmin changes T in place, which keeps the starting transform
    // intact for the next run. The data record only borrows the vectors' storage, so they must not
    // change while lmmin runs.
    void run(const double* from, double* T) const {
        for (int i = 0; i < 8; ++i) T[i] = from[i];
        WQTransformFitData d{x1.data(), y1.data(), x2.data(), y2.data(), start, w, h, tol};
        lm_control_struct c = lm_control_double;
        c.ftol = 1e-6;
        c.patience = 99999 / 9;  // 99 999 evaluations for 8 parameters
        lm_status_struct s;
        lmmin(8, T, int(x1.size()) * 2, &d, evaluate_transform, &c, &s);
        // An unrefined transform would stand for the refined one.
        if (s.outcome == -1) throw std::bad_alloc();
    }
    // Sum of squared pixel errors without the scaling and penalties of evaluate_transform, so
    // limits on it are in squared pixels. Mapped coordinates are truncated first: a match mapped
    // to (102.7, 51.2) whose partner is (102, 53) adds 0 + 4.
    double diff(const double* T) const {
        double sum = 0;
        for (size_t i = 0; i < x1.size(); ++i) {
            double ox, oy;
            mapT(T, x1[i], y1[i], ox, oy);
            const double ex = x2[i] - double((long long)ox), ey = y2[i] - double((long long)oy);
            sum += ex * ex + ey * ey;
        }
        return sum;
    }
};

}  // namespace

// Ranks the matches by descriptor distance, keeps the best sample per anchor, refines over the
// matches those samples use and then drops matches while each removal pays enough. The work is
// done on copies of the match list, and T receives the refined transform only as the last step.
extern "C" float find_at9(int w, int h, int k, const int* x1, const int* y1, const int* x2,
                          float brightness, const int* y2, const float* dist, float* T,
                          const void* /*unused*/, AlignPhotoRecord* records, int position, int n,
                          int mode, const float* start, int* unreliable) {
    if (!T || !unreliable || !records) return -2;
    if (k > 0 && (!x1 || !y1 || !x2 || !y2 || !dist)) return -2;
    make_identity(T, 8);
    auto fail = [&]() {
        make_identity(T, 8);
        *unreliable = 1;
        return -1.0f;
    };
    if (k < 2 || w <= 0 || h <= 0) return fail();
    try {
        // 1. Angle tolerance from the resolved earlier photographs.
        float tol = 2.5f;
        if ((start ? n : position) >= 2) {
            double largest = 0;
            for (int j = 1; j < position && j < n; ++j) {
                // A kept match list or an error of -1 marks a record that is not resolved yet; its
                // transform must not influence the tolerance.
                if (records[j].x1 || records[j].error == -1.0f) continue;
                double t[8];
                toDouble(records[j].T, t);
                const double d = maxCornerDeviation(w, h, t);
                if (d > largest) largest = d;
            }
            // The tolerance follows the largest distortion already accepted: 1.2 degrees gives 1.5
            // with a starting guess and 1.7 without, and 2.3 is capped at 2.5. A largest value of
            // 0 falls back to 2.5.
            tol = largest == 0 ? 2.5f : float(std::min(2.5, largest + (start ? 0.3 : 0.5)));
        }
        // 2. Pre-thinning against the starting transform.
        std::vector<int> X1(x1, x1 + k), Y1(y1, y1 + k), X2(x2, x2 + k), Y2(y2, y2 + k);
        std::vector<float> D(dist, dist + k);
        if (start) {
            double st[8];
            toDouble(start, st);
            std::vector<std::pair<double, int>> res(static_cast<size_t>(k));
            for (int i = 0; i < k; ++i) {
                double ox, oy;
                mapT(st, x1[i], y1[i], ox, oy);
                res[size_t(i)] = {(x2[i] - ox) * (x2[i] - ox) + (y2[i] - oy) * (y2[i] - oy), i};
            }
            std::sort(res.begin(), res.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
            // The worst matches come first, so the loop can stop at the first residual within 10
            // times the smallest. With 12 matches and a smallest residual of 3, those above 30 go,
            // but at most 4 of them, as 8 must stay.
            const double smallest = res.back().first;
            std::vector<char> removed(size_t(k), 0);
            int remaining = k;
            if (k > 8)
                for (int r = 0; r < k; ++r) {
                    if (!(res[size_t(r)].first > 10 * smallest)) break;
                    if (remaining - 1 < 8) break;
                    removed[size_t(res[size_t(r)].second)] = 1;
                    --remaining;
                }
            // Thinning itself stops at 8, so this happens only when fewer than 8 matches came in.
            if (remaining < 8) return fail();
            X1.clear(), Y1.clear(), X2.clear(), Y2.clear(), D.clear();
            for (int i = 0; i < k; ++i)
                if (!removed[size_t(i)]) {
                    X1.push_back(x1[i]), Y1.push_back(y1[i]), X2.push_back(x2[i]);
                    Y2.push_back(y2[i]), D.push_back(dist[i]);
                }
            k = remaining;
        }
        // 3. Rank.
        const int m = std::min(k, MAX_MATCHES_OPTIMIZED);
        if (m < 2) return fail();
        std::vector<float> dd(D);
        std::vector<int> rk;
        // Selects the m - 1 matches of smallest distance in ascending order; on equal distances
        // the earlier match wins. From here on a position means a rank, and at() turns it into an
        // index.
        for (int r = 0; r < m - 1; ++r) {
            int best = -1;
            for (int i = 0; i < k; ++i) {
                // As floats, -99999999 and -1e8 are the same number, so it is the strict
                // comparison that keeps a chosen match from being picked again.
                if (!(dd[size_t(i)] > -99999999.0f)) continue;
                if (best < 0 || dd[size_t(i)] < dd[size_t(best)]) best = i;
            }
            if (best < 0) break;
            rk.push_back(best);
            dd[size_t(best)] = -1e8f;
        }
        // Ranks run from 0 to m - 2, but a draw can give m - 1, which resolves to match 0. Code
        // that indexes bases by such a position has to test it against H first.
        auto at = [&](int p) { return p < int(rk.size()) ? rk[size_t(p)] : 0; };
        auto P1 = [&](int p) {
            const int i = at(p);
            return WQPointF{float(X1[size_t(i)]), float(Y1[size_t(i)])};
        };
        auto P2 = [&](int p) {
            const int i = at(p);
            return WQPointF{float(X2[size_t(i)]), float(Y2[size_t(i)])};
        };
        double st[8];
        if (start) toDouble(start, st);

        // 4. Sampling.
        std::vector<Base> bases(static_cast<size_t>(m - 1));
        // g is the largest consensus whose corner deviation is within tol, gBase its anchor, and a
        // the count a base needs to take part in the refinement.
        int g = 0, gBase = -1, a = 0;
        bool success = false;
        // The first stage draws evenly and solves a perspective from four matches; the second
        // draws u * u, which favours low ranks, and solves an affine from three. For u = 0.5 and m
        // = 60 the positions are 30 and 15. Bases carry over between the stages.
        for (int stage = 0; stage < 2 && !success; ++stage) {
            const int trials = stage == 0 ? 5 : 100;
            for (int N = 0; N < m - 1; ++N) {
                const int iN = at(N);
                for (int t = 0; t < trials; ++t) {
                    // Each `continue` below that belongs to this loop spends one of 50 attempts on
                    // a new draw, so a trial may end without a sample.
                    for (int attempt = 0; attempt < 50; ++attempt) {
                        int p[3];
                        for (int j = 0; j < 3; ++j) {
                            const double u = urand();
                            p[j] = std::min(int((stage == 0 ? u : u * u) * m), m - 1);
                        }
                        if (p[0] == N || p[1] == N || p[2] == N || p[0] == p[1] || p[0] == p[2] ||
                            p[1] == p[2])
                            continue;
                        int spread = 0;
                        for (int j = 0; j < 3; ++j) {
                            const int i = at(p[j]);
                            spread += std::abs(X1[size_t(i)] - X1[size_t(iN)]) +
                                      std::abs(Y1[size_t(i)] - Y1[size_t(iN)]);
                        }
                        // A sum of 0 means all four reference points share one pixel and cannot
                        // fix a transform.
                        if (spread < 1) continue;
                        float tf[8];
                        if (stage == 0) {
                            calc_transform4(tf, P1(N), P2(N), P1(p[0]), P2(p[0]), P1(p[1]),
                                            P2(p[1]), P1(p[2]), P2(p[2]));
                        } else {
                            if (calc_transform3(tf, P1(N), P2(N), P1(p[0]), P2(p[0]), P1(p[1]),
                                                P2(p[1])) != 1)
                                continue;
                            tf[6] = tf[7] = 0;
                        }
                        bool finite = true;
                        for (int c = 0; c < 8; ++c) finite = finite && std::isfinite(tf[c]);
                        if (!finite) continue;
                        // Plausibility gate for a bracketed set: with w = 4000 a shift of up to
                        // 800 pixels passes on either axis, as both are measured against the
                        // width.
                        if (!(std::fabs(tf[2]) / w <= 0.2f && std::fabs(tf[5]) / w <= 0.2f &&
                              std::fabs(tf[0]) >= 0.7f && std::fabs(tf[0]) <= 1.3f &&
                              std::fabs(tf[4]) >= 0.7f && std::fabs(tf[4]) <= 1.3f &&
                              std::fabs(tf[1]) < 0.3f && std::fabs(tf[3]) < 0.3f))
                            continue;
                        double td[8];
                        toDouble(tf, td);
                        // The fixed 2.5 degrees decides whether a sample may become a base; the
                        // possibly tighter tol decides whether it may also raise g.
                        const double interior = interiorDeviation(w, h, td);
                        if (!(interior <= 2.5)) continue;
                        if (start &&
                            perspectTransformTooDifferentAmount(w, h, start, td, 200, 1) != 0)
                            continue;
                        // Starts at 2 for the sample itself, so a count of 5 means three more
                        // matches agree. The third draw gets no free credit and is tested like the
                        // rest.
                        int count = 2;
                        double sum = 0;
                        for (int q = 0; q < m; ++q) {
                            if (q == N || q == p[0] || q == p[1]) continue;
                            const int i = at(q);
                            double ox, oy;
                            mapT(td, X1[size_t(i)], Y1[size_t(i)], ox, oy);
                            if (!std::isfinite(ox) || !std::isfinite(oy)) continue;
                            const double ex = X2[size_t(i)] - double((long long)ox),
                                         ey = Y2[size_t(i)] - double((long long)oy);
                            const double r = ex * ex + ey * ey;
                            // The errors are whole pixels after truncation, so an error of (1, 1)
                            // gives 2 and counts, while (2, 0) gives 4 and does not.
                            if (r < 4) ++count, sum += r;
                        }
                        Base& b = bases[size_t(N)];
                        if (count > b.count) {
                            std::copy(td, td + 8, b.T);
                            b.count = count;
                            b.mean = sum / std::max(count - 2, 1);
                            b.pos[0] = N, b.pos[1] = p[0], b.pos[2] = p[1], b.pos[3] = p[2];
                            if (interior <= tol && count > g) g = count, gBase = N;
                        }
                        break;  // a trial that passes ends its attempts
                    }
                }
            }
            // Integer arithmetic: g = 9 gives 720 / 100 = 7.
            a = int(g * 80 / 100);
            int o = 0;
            for (const Base& b : bases)
                if (b.count > 0 && b.count >= a) ++o;
            // A photograph with a mean luma below 40 needs no further support for its consensus; a
            // brighter one needs at least three anchors that reach the count.
            success = g > 4 && (brightness < 40 || o > 2);
        }
        if (!success && !(g > 4 || start || mode == 1)) return fail();

        // 5. Data of the refinement.
        int consensus = -1;
        for (int N = 0; N < m - 1; ++N) {
            const Base& b = bases[size_t(N)];
            if (b.count > 0 && b.count >= a &&
                (consensus < 0 || b.mean < bases[size_t(consensus)].mean))
                consensus = N;
        }
        // The sampling gate measured the vertical shift against the width. In a 6000 x 2000 frame
        // a shift of 1000 passed there with 0.17 but fails here with 0.5.
        if (consensus >= 0) {
            const double* ct = bases[size_t(consensus)].T;
            if (std::fabs(ct[5]) / h > 0.3 || std::fabs(ct[2]) / w > 0.3) return fail();
        }
        Fit fit{w, h, tol, start, {}, {}, {}, {}};
        std::vector<int> ranked;  // ranked position of each data point
        auto add = [&](int p) {
            const int i = at(p);
            fit.x1.push_back(X1[size_t(i)]), fit.y1.push_back(Y1[size_t(i)]);
            fit.x2.push_back(X2[size_t(i)]), fit.y2.push_back(Y2[size_t(i)]);
            ranked.push_back(p);
        };
        double from[8];
        identityD(from);
        const int H = m - 1;
        // With a starting guess, the ranked matches all enter and elimination has to sort out the
        // bad ones.
        if (start) {
            for (int p = 0; p < H; ++p) add(p);
            std::copy(st, st + 8, from);
        } else if (mode == 1 && g < 5) {
            // The last-chance pass has no usable consensus and relies on the best ranks: 10 of 30
            // matches, or 14 of 59.
            const int take = H < 40 ? std::min(H, 10) : H / 4;
            wq_log(
                "potentialTransNum: %d  - match:  %d  - iterMax: %d (numMatches: %d)   -  "
                "min(10, iterMax)\n",
                0, int(min(10.0f, float(H))), H, H / 4);
            for (int p = 0; p < take; ++p) add(p);
            int best = -1;
            for (int N = 0; N < H; ++N)
                if (bases[size_t(N)].count > 0 &&
                    (best < 0 || bases[size_t(N)].count > bases[size_t(best)].count))
                    best = N;
            if (best >= 0) std::copy(bases[size_t(best)].T, bases[size_t(best)].T + 8, from);
        } else {
            // Takes the union of the sample points of the strong bases. `used` has m entries
            // because a position can be m - 1.
            std::vector<char> used(size_t(m), 0);
            for (int N = 0; N < H; ++N) {
                const Base& b = bases[size_t(N)];
                if (b.count <= 0 || b.count < a) continue;
                for (int j = 0; j < 4; ++j)
                    if (!used[size_t(b.pos[j])]) used[size_t(b.pos[j])] = 1, add(b.pos[j]);
            }
            if (gBase >= 0) std::copy(bases[size_t(gBase)].T, bases[size_t(gBase)].T + 8, from);
        }
        const int points5 = int(fit.x1.size());
        if (points5 < 1) return fail();

        // 6. Refinement.
        double cur[8];
        fit.run(from, cur);
        double Diff = fit.diff(cur);
        wq_log("Diff=%f\n", Diff);

        // 7. Elimination in sweeps.
        std::vector<char> excluded(size_t(m), 0);
        // One pass of this loop tries the points from the worst rank to the best and removes those
        // that pay. The passes end once the error is below 200 or a whole sweep removes nothing.
        while (Diff >= 200) {
            bool kept = false;
            int last = 0x7fffffff;
            for (;;) {
                // Four points give eight residuals, the minimum for eight coefficients.
                if (fit.x1.size() <= 4) break;
                int pick = -1;
                for (size_t i = 0; i < ranked.size(); ++i) {
                    const int p = ranked[i];
                    if (p >= last || (p < H && excluded[size_t(p)])) continue;
                    // Without a guess, a point whose own base reached 20 matches or the full
                    // consensus is protected from removal.
                    if (!start && mode != 1) {
                        const int c = p < H ? bases[size_t(p)].count : 0;
                        if (!(c < 20 && c < g)) continue;
                    }
                    if (pick < 0 || p > ranked[size_t(pick)]) pick = int(i);
                }
                if (pick < 0) break;
                const size_t q = size_t(pick);
                const int p = ranked[q];
                const int rx1 = fit.x1[q], ry1 = fit.y1[q], rx2 = fit.x2[q], ry2 = fit.y2[q];
                fit.x1.erase(fit.x1.begin() + long(q)), fit.y1.erase(fit.y1.begin() + long(q));
                fit.x2.erase(fit.x2.begin() + long(q)), fit.y2.erase(fit.y2.begin() + long(q));
                ranked.erase(ranked.begin() + long(q));
                double prev[8];
                std::copy(cur, cur + 8, prev);
                const double prevDiff = Diff;
                // Refits from the original start and not from the current result, so the outcome
                // depends on the remaining points and not on the path that led there.
                fit.run(from, cur);
                Diff = fit.diff(cur);
                // An isolated point far from the others must buy more.
                int bx0 = 0x7fffffff, by0 = 0x7fffffff, bx1 = -0x7fffffff, by1 = -0x7fffffff;
                double nearest = double(w) * h * double(w) * h;
                for (size_t i = 0; i < fit.x1.size(); ++i) {
                    bx0 = std::min(bx0, fit.x1[i]), bx1 = std::max(bx1, fit.x1[i]);
                    by0 = std::min(by0, fit.y1[i]), by1 = std::max(by1, fit.y1[i]);
                    nearest = std::min(
                        nearest, std::hypot(double(fit.x1[i] - rx1), double(fit.y1[i] - ry1)));
                }
                const bool outside = rx1 < bx0 || rx1 > bx1 || ry1 < by0 || ry1 > by1;
                const int baseCount = p < H ? bases[size_t(p)].count : 0;
                // In a 4000 x 3000 frame the distance limit is about 693 pixels. Such a point may
                // be the only hold on its part of the frame.
                const bool isolated =
                    outside && nearest > std::sqrt(0.04 * w * h) && baseCount >= g / 2.0;
                // With an error of 1000, an ordinary removal must bring it to 900 or less, an
                // isolated one to 400 or less.
                const double needed = (isolated ? 0.6 : 0.1) * prevDiff;
                // Puts the point back at its old index, which keeps the vectors and `ranked`
                // parallel, and restores the saved fit.
                if (prevDiff - Diff < needed) {
                    fit.x1.insert(fit.x1.begin() + long(q), rx1),
                        fit.y1.insert(fit.y1.begin() + long(q), ry1);
                    fit.x2.insert(fit.x2.begin() + long(q), rx2),
                        fit.y2.insert(fit.y2.begin() + long(q), ry2);
                    ranked.insert(ranked.begin() + long(q), p);
                    std::copy(prev, prev + 8, cur);
                    Diff = prevDiff;
                } else {
                    if (p < H) excluded[size_t(p)] = 1;
                    kept = true;
                }
                // Moves on whether or not the point was removed, so each position is tried once
                // per sweep.
                last = p;
                if (Diff < 200) break;
            }
            if (!kept) break;
        }

        // 8. Result.
        const int left = int(fit.x1.size());
        if (Diff > 100000 || Diff / left > 2000) return fail();
        // Up to four points can be fitted almost exactly, so a tiny error proves little. With g =
        // 5 and four points an error of 1 is raised to 10, which gives a result of 2.5.
        if (points5 <= 4 && Diff < 5) Diff = std::max(Diff, g > 0 ? 50.0 / g : 20.0);
        const double result = Diff / left;
        if (points5 < 5 || result > 200 || (mode == 1 && left < 6 && left < 0.3 * points5))
            *unreliable = 1;
        // A small consensus is checked once more by how far the frame sides turn: above 2.5
        // degrees it is rejected, and above 2, or 1.5 with five points or fewer, it is marked for
        // a retry.
        if (g <= 9) {
            float disp[4], side[4];
            getPerspectTransformDiff(w, h, nullptr, cur, disp, side, nullptr);
            const float warn = left > 5 ? 2.0f : 1.5f;
            for (int i = 0; i < 4; ++i) {
                if (!(side[i] <= 2.5f)) return fail();
                if (side[i] > warn) *unreliable = 1;
            }
        }
        for (int i = 0; i < 8; ++i) T[i] = float(cur[i]);
        return float(result);
    } catch (const std::bad_alloc&) {
        make_identity(T, 8);
        return -4;
    }
}
