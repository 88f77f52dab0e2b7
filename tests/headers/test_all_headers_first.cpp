// The engine headers first, the standard and libraw headers after them.
#include "all_engine_headers.h"

#include <algorithm>
#include <cmath>
#include <math.h>
#include <numeric>
#include <libraw/libraw.h>

// Unqualified calls as any file of ours may write them after both.
float engine_headers_first_mix(float a, float b, float t) {
    using std::lerp;
    return lerp(a, b, t) + float(sqrt(double(t)));
}
