// Per-level kernels of the noise reduction of photographs.
#include "wq_noise_filter.h"

#include <cmath>
#include <cstdint>

namespace {

// The 24 neighbours of the 5 x 5 window and their spatial weights (the
// centre takes no part). Summation always follows this order, so a result
// never depends on how rows are split over threads.
struct Tap {
    int dx, dy;
    float w;
};
// clang-format off
constexpr Tap kTaps[24] = {
    {-2, -2, 0.1f}, {-1, -2, 0.3f}, {0, -2, 0.5f}, {1, -2, 0.3f}, {2, -2, 0.1f},
    {-2, -1, 0.3f}, {-1, -1, 0.7f}, {0, -1, 1.0f}, {1, -1, 0.7f}, {2, -1, 0.3f},
    {-2,  0, 0.5f}, {-1,  0, 1.0f},                {1,  0, 1.0f}, {2,  0, 0.5f},
    {-2,  1, 0.3f}, {-1,  1, 0.7f}, {0,  1, 1.0f}, {1,  1, 0.7f}, {2,  1, 0.3f},
    {-2,  2, 0.1f}, {-1,  2, 0.3f}, {0,  2, 0.5f}, {1,  2, 0.3f}, {2,  2, 0.1f},
};
// clang-format on

int level_index(int32_t level) {
    // The result indexes the four-entry tuning arrays and feeds the shift 1 << L, so an
    // out-of-range level must not get through.
    return (level >= 1 && level <= 3) ? level : 0;
}

// Full weight up to a distance of 10, then a straight fall to 0 at 60: a distance of 35 gives 1 -
// 25 / 50 = 0.5.
float sim(float d) {
    if (d <= reconSimilarityThreshold) return 1.0f;
    if (d > reconSimilarityThreshold + reconSimilarityRolloff) return 0.0f;
    return 1.0f - (d - reconSimilarityThreshold) / reconSimilarityRolloff;
}

float dist(const float* a, const float* b) {
    return std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]);
}

}  // namespace

extern "C" {

int32_t noiseReduce_orig(int32_t level, int32_t width, int32_t, const int32_t rect[4], int32_t,
                         int32_t, const float* image, const float* ycc, float* workspace,
                         float* out, const NrTuning* t) {
    if (!rect || !image || !ycc || !workspace || !out || !t) return -1;
    const int L = level_index(level);
    // A level tuned to zero noise still gets a tiny N, since the falloff below divides by it.
    const float NL = std::fmax(t->levelNoiseLevel[L], 0.00001f);
    const float TL = NRsimilarityThreshold * float(1 << L);
    const float AL = t->levelNR[L];
    const int64_t stride = int64_t(width) * 3;
    for (int32_t y = rect[2]; y < rect[3]; ++y) {
        for (int32_t x = rect[0]; x < rect[1]; ++x) {
            const int64_t p = y * stride + int64_t(x) * 3;
            const float sumRGB = image[p] + image[p + 1] + image[p + 2];
            // Bright pixels carry relatively less visible noise: their
            // thresholds shrink.
            const float f = 1.0f - std::fmin(std::fmax(sumRGB, 0.0f), 765.0f) / 765.0f *
                                       t->highnoiseLevelReduce;
            // With highnoiseLevelReduce at 0.5, a pixel summing to 382.5 gets f = 0.75. If f is 0,
            // invN is infinite, but T = TN = 0 then keeps the falloff branch from being entered.
            const float T = TL * f, N = NL * f;
            const float invN = 1.0f / N;
            const double TN = double(T) + double(N);
            float S = 0.0f, M[3] = {0.0f, 0.0f, 0.0f};
            for (const Tap& tap : kTaps) {
                const int64_t q = p + tap.dy * stride + tap.dx * 3;
                // Luma counts four times as much as either colour difference. Gaps of 3 in Y, 2 in
                // R - Y and 4 in B - Y give d = 6 + 1 + 2 = 9; with N = 12 and T near 0, s is
                // 0.25.
                const double d = 2.0 * std::fabs(double(ycc[p]) - ycc[q]) +
                                 0.5 * std::fabs(double(ycc[p + 2]) - ycc[q + 2]) +
                                 0.5 * std::fabs(double(ycc[p + 1]) - ycc[q + 1]);
                float s;
                if (d > TN)
                    s = 0.0f;
                else if (d <= T)
                    s = 1.0f;
                else
                    s = 1.0f - float(d - T) * invN;
                const float w = s * tap.w;
                S += w;
                M[0] += w * image[q];
                M[1] += w * image[q + 1];
                M[2] += w * image[q + 2];
            }
            float c = 0.0f;
            if (S != 0.0f) {
                // More similar neighbours bring c closer to AL: S = 1 gives half of it, and a flat
                // area, where all 24 taps add up to 11.6, about 0.92.
                c = (1.0f - 1.0f / (S + 1.0f)) * AL;
                // The source pixel is read from out, so filtering a rectangle twice into the same
                // out would compound. With AL = 1 this equals (M + pixel) / (S + 1), a mean with
                // the centre at weight 1.
                for (int k = 0; k < 3; ++k) out[p + k] = M[k] / S * c + out[p + k] * (1.0f - c);
            } else {
                // No neighbour was similar enough, so there is no mean to mix in. c stays 0, which
                // makes sharpen_orig add no sharpening here either.
                for (int k = 0; k < 3; ++k) out[p + k] = image[p + k];
            }
            // sharpen_orig reads c and N back from here, so its rectangle must have been filtered
            // first; it makes no use of T.
            workspace[p] = c;
            workspace[p + 1] = T;
            workspace[p + 2] = N;
        }
    }
    return 1;
}

// The result goes into image, the filter's own input. The filter must therefore be done with every
// pixel within 2 of the rectangle, or it would read sharpened neighbours.
int32_t sharpen_orig(int32_t level, int32_t width, int32_t, const int32_t rect[4], int32_t,
                     const float* out, const float* workspace, float* image, const NrTuning* t) {
    if (!rect || !out || !workspace || !image || !t) return -1;
    // A zero luma amount still writes the filtered (and chroma-sharpened)
    // level; returning early would throw the filter's work away.
    const float A = t->levelSharpAmount[level_index(level)];
    const float C = t->chromaSharpeningAmount;
    const int64_t stride = int64_t(width) * 3;
    for (int32_t y = rect[2]; y < rect[3]; ++y) {
        for (int32_t x = rect[0]; x < rect[1]; ++x) {
            const int64_t p = y * stride + int64_t(x) * 3;
            const float N = workspace[p + 2];
            const float k = std::fmax(workspace[p], 0.0f);
            const float N4 = N / 4.0f;
            float V = 0.0f, m[3] = {0.0f, 0.0f, 0.0f};
            for (const Tap& tap : kTaps) {
                const int64_t q = p + tap.dy * stride + tap.dx * 3;
                const float d = dist(out + p, out + q);
                float w;
                // With N = 8 the factor on tap.w is 0.5 at d = 4 and 1 at d = 8, then falls four
                // times as fast: 0.5 at d = 9, 0 from d = 10.
                if (d <= N)
                    w = tap.w * d / N;
                else if (d < 1.25f * N)
                    w = tap.w * (1.0f - (d - N) / N4);
                else
                    w = 0.0f;
                // Texture at about the noise level pulls hardest; flat areas
                // (d = 0) and strong edges do not pull at all.
                V += w;
                m[0] += w * out[q];
                m[1] += w * out[q + 1];
                m[2] += w * out[q + 2];
            }
            if (V != 0.0f) {
                const float R = out[p], G = out[p + 1], B = out[p + 2];
                const float Rm = m[0] / V, Gm = m[1] / V, Bm = m[2] / V;
                const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
                const float Ym = 0.299f * Rm + 0.587f * Gm + 0.114f * Bm;
                // The gap to the neighbours' mean luma is widened, and more so the larger V is. Y
                // = 100, Ym = 96, k = 0.5, A = 0.1 and V = 4 add 0.8.
                const float Y2 = Y + (Y - Ym) * k * A * V;
                // The colour differences are sharpened by their own amount C and set on the new
                // luma, so chroma sharpening works even with A = 0.
                const float R2 = (R - Y) + ((R - Y) - (Rm - Ym)) * C * k * V + Y2;
                const float B2 = (B - Y) + ((B - Y) - (Bm - Ym)) * C * k * V + Y2;
                // Green is solved from the luma equation (1.7035775 is 1 / 0.587), which keeps the
                // luma at Y2 whatever C did. Nothing is clamped, so samples may leave 0 to 255.
                const float G2 = (Y2 - 0.299f * R2 - 0.114f * B2) * 1.7035775f;
                image[p] = R2;
                image[p + 1] = G2;
                image[p + 2] = B2;
            } else {
                image[p] = out[p];
                image[p + 1] = out[p + 1];
                image[p + 2] = out[p + 2];
            }
        }
    }
    return 1;
}

// Colours come from small and weights from guide, so edges follow the guide. The four groups of
// even and odd positions are filled separately; none reads out, so their order is free.
int32_t similarityReconstruct(int32_t width, int32_t height, int32_t, const float* small,
                              const float* guide, float* out) {
    if (!small || !guide || !out) return -1;
    const int64_t sw = (int64_t(width) + 1) / 2;
    const int64_t stride = int64_t(width) * 3;
    auto G = [&](int64_t x, int64_t y) { return guide + y * stride + x * 3; };
    auto Sm = [&](int64_t x, int64_t y) { return small + (y * sw + x) * 3; };
    auto O = [&](int64_t x, int64_t y) { return out + y * stride + x * 3; };

    for (int64_t y = 2; y < height - 1; y += 2) {
        for (int64_t x = 2; x < width - 1; x += 2) {
            const float* s = Sm(x / 2, y / 2);
            float* o = O(x, y);
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
        }
        for (int64_t x = 1; x < width - 1; x += 2) {
            // The floor of 0.01 keeps the sum above 0; two dissimilar sides get 0.5 each.
            // Distances of 10 and 35 give 1 and 0.5, hence weights of 2/3 and 1/3.
            float wl = std::fmax(0.01f, sim(dist(G(x, y), G(x - 1, y))));
            float wr = std::fmax(0.01f, sim(dist(G(x, y), G(x + 1, y))));
            const float sum = wl + wr;
            wl /= sum;
            wr /= sum;
            const float* a = Sm((x - 1) / 2, y / 2);
            const float* b = Sm((x + 1) / 2, y / 2);
            float* o = O(x, y);
            for (int k = 0; k < 3; ++k) o[k] = wl * a[k] + wr * b[k];
        }
    }
    for (int64_t y = 1; y < height - 1; y += 2) {
        const int64_t above = (y - 1) / 2, below = (y + 1) / 2;
        for (int64_t x = 2; x < width - 1; x += 2) {
            float wu = sim(dist(G(x, y), G(x, y - 1)));
            float wd = sim(dist(G(x, y), G(x, y + 1)));
            // Unlike the horizontal case there is no floor: a side with similarity 0 gets no share
            // unless the other is 0 too.
            if (wu == 0.0f && wd == 0.0f) {
                wu = wd = 0.5f;
            } else {
                const float sum = wu + wd;
                wu /= sum;
                wd /= sum;
            }
            const float* a = Sm(x / 2, above);
            const float* b = Sm(x / 2, below);
            float* o = O(x, y);
            for (int k = 0; k < 3; ++k) o[k] = wu * a[k] + wd * b[k];
        }
        for (int64_t x = 1; x < width - 1; x += 2) {
            float w[4] = {sim(dist(G(x, y), G(x - 1, y - 1))), sim(dist(G(x, y), G(x + 1, y - 1))),
                          sim(dist(G(x, y), G(x - 1, y + 1))), sim(dist(G(x, y), G(x + 1, y + 1)))};
            const float sum = w[0] + w[1] + w[2] + w[3];
            // Similarities of 1, 0.5, 0.5 and 0 become 0.5, 0.25, 0.25 and 0; four zeros become a
            // plain mean.
            for (float& v : w) v = sum == 0.0f ? 0.25f : v / sum;
            const float* s[4] = {Sm((x - 1) / 2, above), Sm((x + 1) / 2, above),
                                 Sm((x - 1) / 2, below), Sm((x + 1) / 2, below)};
            float* o = O(x, y);
            for (int k = 0; k < 3; ++k)
                o[k] = w[0] * s[0][k] + w[1] * s[1][k] + w[2] * s[2][k] + w[3] * s[3][k];
        }
    }
    return 1;
}

void RGBtoYCbCr(float* Y, float* Cb, float* Cr, float R, float G, float B) {
    const float y = 0.299f * R + 0.587f * G + 0.114f * B;
    *Y = y;
    *Cb = B - y;
    *Cr = R - y;
}

void YCbCrToRGB(float* R, float* G, float* B, float Y, float Cb, float Cr) {
    const float r = Cr + Y, b = Cb + Y;
    *R = r;
    *B = b;
    *G = (Y - 0.299f * r - 0.114f * b) * 1.7035775f;
}

int32_t similarityLift(int32_t width, int32_t, int32_t smallWidth, int32_t smallHeight,
                       const float* image, float* small) {
    if (smallHeight < 1 || !image || !small) return 0;
    // Pixels are picked, not averaged. The caller must keep 2 * (smallWidth - 1) and 2 *
    // (smallHeight - 1) inside image, as halves rounded up do: width 5 gives columns 0, 2 and 4.
    for (int64_t y = 0; y < smallHeight; ++y)
        for (int64_t x = 0; x < smallWidth; ++x)
            for (int k = 0; k < 3; ++k)
                small[(y * smallWidth + x) * 3 + k] = image[(2 * y * width + 2 * x) * 3 + k];
    return smallHeight;
}

float getDistance(int32_t i, int32_t j, const float* image) {
    return dist(image + i, image + j);
}

float reconDistanceSimilarity(float R1, float G1, float B1, float R2, float G2, float B2) {
    return sim(std::fabs(R1 - R2) + std::fabs(G1 - G2) + std::fabs(B1 - B2));
}

// Same arithmetic as the inner loop of noiseReduce_orig. It adds to sum and weightSum, so the
// caller zeroes both before the first neighbour, and invN must be 1 / N.
void zk_NRgetSimilarity(float sum[3], float* weightSum, int32_t index, const float* ycc,
                        const float* rgb, float Y, float Cb, float Cr, float T, float N, float invN,
                        float spatialWeight) {
    const double d = 2.0 * std::fabs(double(Y) - ycc[index]) +
                     0.5 * std::fabs(double(Cr) - ycc[index + 2]) +
                     0.5 * std::fabs(double(Cb) - ycc[index + 1]);
    float s;
    if (d > double(T) + double(N))
        s = 0.0f;
    else if (d <= T)
        s = 1.0f;
    else
        s = 1.0f - float(d - T) * invN;
    const float w = s * spatialWeight;
    *weightSum += w;
    sum[0] += w * rgb[index];
    sum[1] += w * rgb[index + 1];
    sum[2] += w * rgb[index + 2];
}

// The quotients replace the divisions in sharpen_orig and must match N, N4 and weight. With weight
// 1, N = 8 and N4 = 2 they are 0.125 and 0.5, and distances 4 and 9 both give 0.5.
void sharpSimilarityFromSimPixel(float sum[3], float* weightSum, int32_t centre, int32_t neighbour,
                                 const float* rgb, float N, float N4, float, float, float,
                                 float wOverN, float wOverN4, float weight) {
    const float d = dist(rgb + centre, rgb + neighbour);
    float w;
    if (d <= N)
        w = wOverN * d;
    else if (d < N + N4)
        w = weight - (d - N) * wOverN4;
    else
        w = 0.0f;
    *weightSum += w;
    sum[0] += w * rgb[neighbour];
    sum[1] += w * rgb[neighbour + 1];
    sum[2] += w * rgb[neighbour + 2];
}

void noiseTransferFunction(float* Tout, float* Nout, float R, float G, float B, float T, float N,
                           const NrTuning* t) {
    const float f =
        1.0f - std::fmin(std::fmax(R + G + B, 0.0f), 765.0f) / 765.0f * t->highnoiseLevelReduce;
    *Tout = T * f;
    *Nout = N * f;
}

float edgeSmoothCompareOpposingPoints(float strength, int32_t i0, int32_t i1, int32_t i2,
                                      int32_t i3, int32_t i4, int32_t i5, const float* image) {
    auto d = [&](int32_t a, int32_t b) { return dist(image + a, image + b); };
    const float along = d(i0, i1) + d(i1, i2) + d(i3, i4) + d(i4, i5);
    // The middle gap counts only as far as it exceeds the variation along the two lines. A gap of
    // 90 with 30 along the lines gives 60 at strength 0 and 30 at strength 150.
    return std::fmax(0.0f, d(i1, i4) - along * (strength + 150.0f) / 150.0f);
}

float edgeSmoothInverseSimSum(int32_t rowStride, int32_t pixelStep, const float* image,
                              int32_t centre, float, float strength) {
    const int32_t r = rowStride, p = pixelStep, c = centre;
    // Steps are in samples, so packed RGB needs pixelStep 3 and rowStride 3 * width. The centre
    // needs a neighbour on every side; its own value is not read.
    const int32_t al = c - r - p, a = c - r, ar = c - r + p, l = c - p, rt = c + p, bl = c + r - p,
                  b = c + r, br = c + r + p;
    return edgeSmoothCompareOpposingPoints(strength, l, al, a, b, br, rt, image) +
           edgeSmoothCompareOpposingPoints(strength, al, l, bl, ar, rt, br, image) +
           edgeSmoothCompareOpposingPoints(strength, l, bl, b, a, ar, rt, image) +
           edgeSmoothCompareOpposingPoints(strength, bl, b, br, al, a, ar, image);
}

void differencePass(int32_t width, int32_t height, const float* a, const float* b, float* out) {
    const int64_t n = int64_t(width) * height * 3;
    for (int64_t i = 0; i < n; ++i) out[i] = b[i] - a[i];
}

void unDifferencePass(int32_t width, int32_t height, const float* a, const float* b, float* out) {
    const int64_t n = int64_t(width) * height * 3;
    // Given the b of differencePass and its result, this returns a, up to rounding: 100 and 104
    // differ by 4, and 104 - 4 = 100.
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

}  // extern "C"
