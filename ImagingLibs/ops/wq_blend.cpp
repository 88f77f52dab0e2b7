// Blending with a source exposure. Integer arithmetic with weights prepared
// per set, scaled so that 8- and 16-bit sources and results of any pairing
// share one shift.
#include "wq_blend.h"

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "wq_bands.h"
#include "wq_vector_state.h"

namespace {

// Fixed-point factors of one set, filled by blend_orig and applied by blend_rows. Each is
// truncated on its own, so for equal depths their sum can fall slightly short of full scale.
struct Weights {
    int64_t u;  // source weight
    int64_t v;  // result weight
};

template <typename Src, typename Dst>
void blend_rows(int32_t rows, const Weights* wt, const int64_t* offsets, int32_t count,
                const uint8_t* map, const Src* sources, const DimParam& g, Dst* result) {
    // The shift pairs with the factors 65535 and 255 chosen in blend_orig. With 8 bits on both
    // sides and opacity 0.5, u and v are both 32767; source 200 over result 100 gives 9830100 >>
    // 16 = 149.
    const int shift = sizeof(Dst) == 1 ? 16 : 8;
    const int64_t maxOut = sizeof(Dst) == 1 ? 255 : 65535;
    const int spp = g.samplesPerPixel;
    const int mid = (spp - 1) / 2;
    const int last = spp - 1;
    const int ri = g.blueFirst ? last : 0;
    const int bi = g.blueFirst ? 0 : last;
    const bool useMap = map && count > 0;

    for (int64_t y = 0; y < rows; ++y) {
        Dst* out = result + y * int64_t(g.outRowLength);
        const Src* in = sources + y * int64_t(g.inRowLength);
        const uint8_t* mrow = useMap ? map + y * int64_t(g.width) * 2 : nullptr;
        for (int64_t x = 0; x < g.width; ++x) {
            Dst* p = out + x * spp;
            // Read before anything is stored, so that the global and the selection mix both start
            // from the original pixel.
            const int64_t r[3] = {p[ri], p[mid], p[bi]};
            int32_t w = 0, sel = 0;
            if (mrow) {
                const uint8_t strength = mrow[x * 2];
                const uint8_t index = mrow[x * 2 + 1];
                if (index != 255) {
                    // Set 0 is the global block, hence the + 1. With count 3, index 1 picks set 2
                    // and index 7 is held to set 3.
                    sel = (index < count - 1 ? index : count - 1) + 1;
                    // Strength 255 becomes 256, the full weight under the later shift by 8; 0
                    // stays 0 and leaves the global mix alone.
                    w = strength ? strength + 1 : 0;
                }
            }
            auto mix = [&](int set, int64_t* c) {
                // An offset spans whole photographs, so it leads from the band's row in the first
                // one to the same row in the chosen one.
                const Src* s = in + offsets[set] + x * spp;
                const int64_t sv[3] = {s[0], s[mid], s[last]};
                for (int i = 0; i < 3; ++i) {
                    const int64_t m = (wt[set].u * sv[i] + wt[set].v * r[i]) >> shift;
                    // Only the upper end is limited: opacities from 0 to 1 give weights that are
                    // not negative, and the samples are unsigned.
                    c[i] = m < maxOut ? m : maxOut;
                }
            };
            int64_t c[3] = {0, 0, 0};
            if (w < 256) mix(0, c);
            if (w > 0) {
                int64_t cs[3];
                mix(sel, cs);
                for (int i = 0; i < 3; ++i) c[i] = (c[i] * (256 - w) + w * cs[i]) >> 8;
            }
            p[ri] = Dst(c[0]);
            p[mid] = Dst(c[1]);
            p[bi] = Dst(c[2]);
        }
    }
}

}  // namespace

namespace tv {

float lerp(float a, float b, float t) {
    return a + (b - a) * t;
}

}  // namespace tv

extern "C" {

int32_t getIndexClosestEv(int32_t n, const float* evs, float target) {
    if (!evs || n < 2) return 0;
    float best = 1e12f;
    int32_t answer = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (evs[i] == target) return i;
        const float d = std::fabs(evs[i] - target);
        if (d < best) {
            best = d;
            answer = i;
        } else if (d == best) {
            // A tie goes to the value farther from 0. Among -2, 0 and 2, target 1 is equally near
            // 0 and 2 and gets index 2, while target -1 gets index 0.
            if (target < 0.0f) {
                if (evs[i] < evs[answer]) answer = i;
            } else if (target > 0.0f) {
                if (evs[i] > evs[answer]) answer = i;
            }
        }
    }
    return answer;
}

int32_t blend_orig(int32_t rows, const float* opacity, const int64_t* offsets, int32_t count,
                   const uint8_t* selectionMap, const void* sources, DimParam geometry,
                   void* result) {
    if (rows < 1) return 0;
    const DimParam& g = geometry;
    const float fIn = g.inBits == 8 ? 65535.0f : 255.0f;
    const double gOut = g.outBits == 8 ? 65535.0 : 255.0;
    const bool useMap = selectionMap && count > 0;
    // Without a usable map only set 0 is read, so one opacity and one offset are enough.
    const int32_t sets = useMap ? count + 1 : 1;
    std::unique_ptr<Weights[]> wt(new (std::nothrow) Weights[size_t(sets)]);
    if (!wt) return -4;
    for (int32_t s = 0; s < sets; ++s) {
        wt[size_t(s)].u = int64_t(fIn * opacity[s]);
        wt[size_t(s)].v = int64_t((1.0 - double(opacity[s])) * gOut);
    }
    const int32_t cnt = useMap ? count : 0;
    // Callers must rule out other depths first, as wq_blend does; they match no branch here and
    // nothing is written.
    if (g.inBits == 8 && g.outBits == 8)
        blend_rows(rows, wt.get(), offsets, cnt, selectionMap, static_cast<const uint8_t*>(sources),
                   g, static_cast<uint8_t*>(result));
    else if (g.inBits == 8 && g.outBits == 16)
        blend_rows(rows, wt.get(), offsets, cnt, selectionMap, static_cast<const uint8_t*>(sources),
                   g, static_cast<uint16_t*>(result));
    else if (g.inBits == 16 && g.outBits == 8)
        blend_rows(rows, wt.get(), offsets, cnt, selectionMap,
                   static_cast<const uint16_t*>(sources), g, static_cast<uint8_t*>(result));
    else if (g.inBits == 16 && g.outBits == 16)
        blend_rows(rows, wt.get(), offsets, cnt, selectionMap,
                   static_cast<const uint16_t*>(sources), g, static_cast<uint16_t*>(result));
    return rows;
}

void* blend_threaded(void* args) {
    auto* a = static_cast<BlendArgs*>(args);
    const DimParam& g = a->geometry;
    // The last band takes the remainder: 10 rows in 3 bands split into 3, 3 and 4. Bands share no
    // row of the result, so they write without locking.
    const int32_t per = g.height / a->bandCount;
    const int32_t first = a->band * per;
    const int32_t end = a->band == a->bandCount - 1 ? g.height : first + per;
    const unsigned char* src = static_cast<const unsigned char*>(a->sources) +
                               int64_t(first) * g.inRowLength * (g.inBits / 8);
    unsigned char* dst =
        static_cast<unsigned char*>(a->result) + int64_t(first) * g.outRowLength * (g.outBits / 8);
    const uint8_t* map = a->selectionMap ? a->selectionMap + int64_t(first) * g.width * 2 : nullptr;
    a->resultCode = blend_orig(end - first, a->opacity, a->offsets, a->count, map, src, g, dst);
    return nullptr;
}

int32_t wq_blend(int32_t nbProc, int32_t sourceCount, const TmParam* params, const float* sourceEvs,
                 const uint8_t* selectionMap, const void* sources, DimParam geometry,
                 void* result) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (!params || !sources || !result) return -1;
    const DimParam& g = geometry;
    if (g.width < 1 || g.height < 1 || g.samplesPerPixel < 1) return -1;
    if ((g.inBits != 8 && g.inBits != 16) || (g.outBits != 8 && g.outBits != 16)) return -1;
    const int64_t minRow = int64_t(g.width) * g.samplesPerPixel;
    if (g.inRowLength < minRow || g.outRowLength < minRow) return -1;

    const int32_t count = tv::ops::selection_count(params, selectionMap);
    const int32_t sets = count + 1;
    // Zero-filled, so that a set skipped in the loop below keeps opacity 0 and offset 0.
    std::unique_ptr<float[]> opacity(new (std::nothrow) float[size_t(sets)]());
    std::unique_ptr<int64_t[]> offsets(new (std::nothrow) int64_t[size_t(sets)]());
    if (!opacity || !offsets) return -4;

    const bool pick = sourceCount >= 2 && sourceEvs;
    const int64_t imageSamples = int64_t(g.inRowLength) * g.height;
    bool any = false;
    for (int32_t s = 0; s < sets; ++s) {
        const float* p = params[s].slot;
        if (!(p[51] > 0.0f)) continue;
        float op = p[51] / 100.0f;
        // The cap leaves the result some weight even at 100 percent: with 8 bits on both sides u
        // is 64879 and v is 655.
        if (double(op) > 0.99) op = 0.99f;
        opacity[size_t(s)] = op;
        if (pick)
            offsets[size_t(s)] =
                int64_t(getIndexClosestEv(sourceCount, sourceEvs, p[52])) * imageSamples;
        any = true;
    }
    if (!any) return 1;

    int32_t bands = 1;
    // Either the full number of bands runs or just one: 10 rows with nbProc 3 give three bands,
    // with nbProc 4 (10 / 4 = 2) a single one.
    if (nbProc >= 2 && g.height / nbProc >= 3) bands = nbProc;
    std::vector<BlendArgs> rec;
    try {
        rec.resize(size_t(bands));
        for (int32_t i = 0; i < bands; ++i) {
            BlendArgs& a = rec[size_t(i)];
            a = BlendArgs{};
            a.band = i;
            a.bandCount = bands;
            a.geometry = g;
            // The records only borrow these arrays, which stay alive because run_bands joins its
            // threads before this function can release them.
            a.opacity = opacity.get();
            a.offsets = offsets.get();
            a.count = count;
            a.selectionMap = selectionMap;
            a.sources = sources;
            a.result = result;
        }
        // Besides the resize above, the vectors inside run_bands can throw, but they are allocated
        // before the first band starts, so the -4 below leaves the result untouched.
        tv::ops::run_bands(bands, blend_threaded, rec.data(), sizeof(BlendArgs));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // A band that could not allocate its weights wrote nothing; say so rather
    // than report the last band's success.
    for (const BlendArgs& a : rec)
        if (a.resultCode < 0) return a.resultCode;
    return rec.back().resultCode;
}

}  // extern "C"
