// Helpers shared by the merge and selection drivers. Internal to
// tv_shell_core.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Pixels of the deepest deghosting pyramid of a w x h image: the image and
// its halvings (sides rounded up), as many as the shorter side allows.
inline int64_t pyramidPixels(int64_t w, int64_t h) {
    int64_t p = w * h;
    const int L = int(std::trunc(std::log2(float(std::min(w, h)))));
    if (L >= 2)
        for (int i = 0; i < L - 1; ++i) {
            w = w / 2 + w % 2;
            h = h / 2 + h % 2;
            p += w * h;
        }
    return p;
}
