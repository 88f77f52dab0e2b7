// Pseudo-bracketed exposures: fixed recipes of levels and exposure.
#include "wq_pseudo_bracket.h"

#include "wq_enhance.h"
#include "wq_workdiv.h"
#include "wq_vector_state.h"

extern "C" {

int32_t createFakeExposures(int32_t threads, WQProgressCallback callback, const void* in, void* out,
                            DimParam dim) {
    tv::clear_upper_vector_state();  // an entry the program calls (wq_vector_state.h)
    if (in == nullptr || out == nullptr) return -1;
    const int32_t w = dim.width, h = dim.height;
    if (w <= 0 || h <= 0 || int64_t(dim.inRowLength) < 3 * int64_t(w)) return -1;
    const int32_t inBits = dim.inBits, outBits = dim.outBits;
    if ((inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16) || inBits < outBits)
        return -2;

    const int32_t flag = dim.blueFirst;
    const int32_t outRow = 3 * w;
    const int64_t imageBytes = int64_t(h) * outRow * (outBits / 8);
    uint8_t* img[4];
    for (int k = 0; k < 4; ++k) img[k] = static_cast<uint8_t*>(out) + k * imageBytes;

    // Each step returns its own code; a negative one ends the call, and the
    // progress check may end it after any step.
    auto step = [&](int32_t result, float fraction) -> int32_t {
        if (result < 0) return result;
        return progress(callback, fraction) ? 0 : -5;
    };
    int32_t r;
    if ((r = step(adjustImageLevels(threads, w, h, flag, 0, dim.inRowLength, 1.0f, 0.0f, 100.0f,
                                    2.0f, 100.0f, outRow, inBits, outBits, in, img[0]),
                  1.0f / 9.0f)) < 0)
        return r;
    if ((r = step(adjustImageLevels(threads, w, h, flag, 0, dim.inRowLength, 2.2f, 20.0f, 100.0f,
                                    1.7f, 130.0f, outRow, inBits, outBits, in, img[1]),
                  2.0f / 9.0f)) < 0)
        return r;
    // The exposures keep the input's channel order; the levels below read
    // them in that order and write them red first.
    if ((r = step(adjustImageExposure(threads, w, h, flag, flag, dim.inRowLength, 0.5f, 2.2f,
                                      outRow, inBits, outBits, in, img[2]),
                  1.0f / 3.0f)) < 0)
        return r;
    if ((r = step(adjustImageExposure(threads, w, h, flag, flag, dim.inRowLength, 0.8f, 2.2f,
                                      outRow, inBits, outBits, in, img[3]),
                  4.0f / 9.0f)) < 0)
        return r;
    if ((r = step(adjustImageLevels(threads, w, h, flag, 0, outRow, 1.0f, 20.0f, 100.0f, 1.7f,
                                    130.0f, outRow, outBits, outBits, img[2], img[2]),
                  5.0f / 9.0f)) < 0)
        return r;
    if ((r = step(adjustImageLevels(threads, w, h, flag, 0, outRow, 1.0f, 20.0f, 100.0f, 1.7f,
                                    130.0f, outRow, outBits, outBits, img[3], img[3]),
                  2.0f / 3.0f)) < 0)
        return r;
    return 4;
}

}  // extern "C"
