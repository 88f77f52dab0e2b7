#include "wq_rawconv.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "wq_libraw.h"
#include "wq_log.h"
#include "wq_memory.h"
#include "wq_workdiv.h"

#include <pthread.h>
#include <unistd.h>

static_assert(int(kRawConvertNoMemory) == int(LIBRAW_UNSUFFICIENT_MEMORY));

extern "C" int64_t raw_convert_need(int32_t width, int32_t height) {
    const int64_t pixels = int64_t(std::max(width, 0)) * std::max(height, 0);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int64_t threads = std::clamp<long>(online, 1, 256);
    const size_t stack = tv::thread_stack_bytes();
    // The raw data with its margins (2 bytes a photosite and a little more),
    // the image of four 16-bit samples, the interpolation's and the colour
    // conversion's work; a thread's stack and its share of libraw's work
    // buffers; and libraw's own tables.
    return pixels * 15 + threads * (int64_t(stack) + (int64_t(1) << 20)) + (int64_t(8) << 20);
}

extern "C" void srgb_curve(uint16_t* curve, int32_t type, const char* model) {
    const bool gamma = type != 1;
    const float d = model && std::strcmp(model, "D2X") == 0 ? 64000.0f : 65535.0f;
    for (int v = 0; v < 65536; ++v) {
        const float x = static_cast<float>(v) / d;
        double y = x;
        if (gamma)
            y = x <= 0.018f ? 4.5 * x : 1.099 * std::pow(static_cast<double>(x), 0.45) - 0.099;
        const double s = y * 65536.0;
        curve[v] =
            static_cast<uint16_t>(s >= 65535.0 ? 65535 : (s <= 0.0 ? 0 : static_cast<int>(s)));
    }
}

// libgomp's, the OpenMP runtime LibRaw is built with: the calling thread's
// team size, and a parallel region (the entry point the compiler calls).
extern "C" void omp_set_num_threads(int count);
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags);

namespace {

// LibRaw works on an OpenMP team, and libgomp ends the whole process when
// the system refuses one of the team's threads (a limit on processes): it
// has no way back to its caller. So the team of the calling thread is
// sized from the threads the system gives now, at most one a processor,
// with two left to the rest of the program, and started at once, before a
// limit can tighten: libgomp keeps a team's threads for the calling
// thread's later parallel steps and asks the system for none after this.
// A team kept from an earlier conversion on this thread holds its threads
// meanwhile, so the count can only come out lower than the team needs,
// never higher. Conversions on other threads size their teams one after
// the other, each counting the teams before it. With none to spare LibRaw
// works alone.
void fitOpenMpTeam() {
    constexpr int kSpare = 2;
    static std::mutex sizing;
    const std::lock_guard<std::mutex> lock(sizing);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int want = int(std::clamp<long>(cores, 1, 64));
    const int team = std::clamp(tv::threads_to_be_had(want - 1 + kSpare) - kSpare + 1, 1, want);
    omp_set_num_threads(team);
    if (team > 1) GOMP_parallel([](void*) {}, nullptr, 0, 0);
    if (team < want)
        wq_log("raw conversion on %d of %d threads: the system gave no more\n", team, want);
}

int quality_of(int type) {
    switch (type) {
        case 2:
        case 10:
        case 22:
            return 0;
        case 12:
            return 3;
        default:
            return 2;
    }
}

}  // namespace

extern "C" int32_t raw_convert(int32_t threads, const char* path, const RawConvParams* params,
                               RawInfo* info, int32_t rowLength, int32_t swap, void* out) {
    wq_log("raw_convert: %s\n", path ? path : "(null)");
    return raw_convert2(threads, path, params, info, rowLength, swap, out);
}

extern "C" int32_t raw_convert2(int32_t, const char* path, const RawConvParams* params,
                                RawInfo* info, int32_t rowLength, int32_t swap, void* out) {
    if (!path || !params || !info || !out) return -1;
    const int type = params->v[0];
    std::unique_ptr<WQLibRaw> raw;
    std::vector<uint16_t> curve;
    try {
        // 3: no memory-error and no data-error callback.
        raw = std::make_unique<WQLibRaw>(3u);
        curve.resize(65536);
    } catch (const std::bad_alloc&) {
        return LIBRAW_UNSUFFICIENT_MEMORY;
    }
    int rc = raw->open_file(path, 262144000);
    if (rc != LIBRAW_SUCCESS) {
        wq_log("Error loading RAW: %s\n", libraw_strerror(rc));
        return rc;
    }
    // libraw ends the program when a thread of its own cannot start, and
    // crashes on some allocations that fail: a conversion the memory left
    // cannot hold is refused before it unpacks anything.
    const int64_t need = raw_convert_need(raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    if (!tv::memory_problem(need).empty()) {
        wq_log("raw_convert2: not enough memory for %s (%lld bytes)\n", path,
               static_cast<long long>(need));
        return kRawConvertNoMemory;
    }
    // After the check: the threads tried here keep their stacks mapped
    // (the C library caches them for the team that follows), which the
    // need already counts.
    fitOpenMpTeam();
    rc = raw->unpack();
    if (rc != LIBRAW_SUCCESS) {
        wq_log("Error unpacking RAW: %s\n", libraw_strerror(rc));
        return rc;
    }
    auto& O = raw->imgdata.params;
    O.half_size = 0;
    O.user_qual = quality_of(type);
    wq_log("raw_convert2 / LibRaw used for %s  (convType: %d)\n", path, type);
    if (params->v[3] == 1 && type != 2 && type != 22) O.highlight = 100;
    static const int kOutputColor[3] = {1, 2, 4};
    if (params->v[1] >= 0 && params->v[1] <= 2) O.output_color = kOutputColor[params->v[1]];
    O.use_camera_wb = 1;
    float red = 0.0f, blue = 0.0f;
    if (WQLibRaw::temperature_multipliers(raw->imgdata.color.cam_xyz, params->v[2], &red, &blue)) {
        O.user_mul[1] = O.user_mul[3] = 1.0f;
        if (red > 0.0f) O.user_mul[0] = red;
        if (blue > 0.0f) O.user_mul[2] = blue;
        O.use_camera_wb = 0;
    }
    rc = raw->wq_raw_process(info);
    if (rc != 0) {
        wq_log("raw_convert2: processing failed: %s\n", libraw_strerror(rc));
        return rc < 0 ? rc : -rc;
    }

    const auto& S = raw->imgdata.sizes;
    int64_t W = S.width, H = S.height;
    const int64_t e0 = info->v[0], e1 = info->v[1], e4 = info->v[4], e5 = info->v[5];
    const int64_t cap = std::max<int64_t>(std::max<int64_t>(e0 * e1, e4 * e5), 0);
    if (W * H * 3 > cap * 8 || (W * H != cap && (W > e4 || H > e5))) {
        if (W >= e4 && H >= e5) {
            W = e4;
            H = e5;
        } else if (W < e4 && H > e5 && W * H > cap) {
            H = std::min(H, W > 0 ? cap / W : 0);
        } else if (W > e4 && H < e5 && W * H > cap) {
            W = std::min(W, H > 0 ? cap / H : 0);
        }
        // The cases above leave nothing beyond the capacity except for sizes
        // the identification could not have predicted; cut those too.
        if (W * H * 3 > cap * 4) H = W > 0 ? std::min(H, cap * 4 / (3 * W)) : 0;
        wq_log(" resetting rawProcessor->imgdata.sizes to %d x %d\n", static_cast<int>(W),
               static_cast<int>(H));
    }
    W = std::max<int64_t>(W, 0);
    H = std::max<int64_t>(H, 0);
    info->v[0] = static_cast<int32_t>(W);
    info->v[1] = static_cast<int32_t>(H);

    srgb_curve(curve.data(), type, raw->imgdata.idata.model);
    const int64_t fullW = S.width;
    const ushort(*img)[4] = raw->imgdata.image;
    const int r = swap ? 2 : 0, b = swap ? 0 : 2;

    if (type == 2) {
        int64_t pw = info->v[2], ph = info->v[3];
        if (pw > W) info->v[2] = static_cast<int32_t>(pw = W);
        if (ph > H) info->v[3] = static_cast<int32_t>(ph = H);
        if (ph <= 0) return 0;
        if (pw <= 0) return static_cast<int32_t>(ph);
        const float sx = static_cast<float>(W) / static_cast<float>(pw);
        const float sy = static_cast<float>(H) / static_cast<float>(ph);
        auto* o = static_cast<uint8_t*>(out);
        for (int64_t i = 0; i < ph; ++i) {
            const int64_t row = std::min<int64_t>(static_cast<int64_t>(i * sy), H - 1);
            uint8_t* dst = o + i * pw * 3;
            for (int64_t j = 0; j < pw; ++j) {
                const int64_t col = std::min<int64_t>(static_cast<int64_t>(j * sx), W - 1);
                const ushort* p = img[row * fullW + col];
                dst[3 * j + r] = static_cast<uint8_t>(curve[p[0]] >> 8);
                dst[3 * j + 1] = static_cast<uint8_t>(curve[p[1]] >> 8);
                dst[3 * j + b] = static_cast<uint8_t>(curve[p[2]] >> 8);
            }
        }
        return static_cast<int32_t>(ph);
    }

    int64_t rowLen = 3 * W;
    if (rowLength == -4) {
        const int64_t padded = (3 * W + 3) & ~int64_t{3};
        if (H * padded <= cap * 4) {
            rowLen = padded;
            info->v[4] = static_cast<int32_t>(padded);
        }
    } else {
        rowLen = std::max<int64_t>(rowLen, rowLength);
        // A row length the buffer cannot hold for every row is refused
        // rather than written past the end.
        if (H > 0 && (H - 1) * rowLen + 3 * W > cap * 4) return -1;
    }
    auto* o = static_cast<uint16_t*>(out);
    for (int64_t y = 0; y < H; ++y) {
        uint16_t* dst = o + y * rowLen;
        const ushort(*src)[4] = img + y * fullW;
        for (int64_t x = 0; x < W; ++x) {
            dst[3 * x + r] = curve[src[x][0]];
            dst[3 * x + 1] = curve[src[x][1]];
            dst[3 * x + b] = curve[src[x][2]];
        }
    }
    raw->recycle();
    return static_cast<int32_t>(H);
}
