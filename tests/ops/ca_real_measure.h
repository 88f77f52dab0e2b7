// Measuring chromatic aberration on real photographs, shared by the
// daylight and night tests: misregistration of red and blue against green on
// a grid of textured patches (normalised cross-correlation with a sub-pixel
// peak), a known radial aberration to add, and the fields the correction
// fits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_ca.h"

namespace tvca {

struct Plane {
    int w = 0, h = 0;
    std::vector<float> v;
    float at(int x, int y) const { return v[size_t(y) * w + x]; }
    float bilinear(double x, double y) const {
        x = std::clamp(x, 0.0, double(w - 1) - 1e-6);
        y = std::clamp(y, 0.0, double(h - 1) - 1e-6);
        const int ix = int(x), iy = int(y);
        const double fx = x - ix, fy = y - iy;
        return float((1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) +
                     fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1)));
    }
};

inline Plane channel(const std::vector<uint8_t>& rgb, int w, int h, int c) {
    Plane p{w, h, std::vector<float>(size_t(w) * h)};
    for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = rgb[3 * i + c];
    return p;
}

// Shift d that best maps patch a onto b (b(p) ~ a(p + d)) around (cx, cy):
// the peak of the normalised cross-correlation over whole-pixel shifts up
// to 4, refined by a parabola in each direction. False for a flat patch or
// a weak peak.
inline bool patch_shift(const Plane& a, const Plane& b, int cx, int cy, int half, double& dx,
                        double& dy) {
    constexpr int R = 4;
    auto ncc = [&](int sx, int sy) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        int n = 0;
        for (int y = cy - half; y < cy + half; ++y)
            for (int x = cx - half; x < cx + half; ++x, ++n) {
                const double va = a.at(x + sx, y + sy), vb = b.at(x, y);
                sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
            }
        const double ca = saa - sa * sa / n, cb = sbb - sb * sb / n, cab = sab - sa * sb / n;
        if (ca < 25.0 * n || cb < 25.0 * n) return -2.0;  // standard deviation below 5
        return cab / std::sqrt(ca * cb);
    };
    double c[2 * R + 1][2 * R + 1];
    c[R][R] = -3.0;  // below any correlation, until the zero shift is measured
    int bx = 0, by = 0;
    for (int sy = -R; sy <= R; ++sy)
        for (int sx = -R; sx <= R; ++sx) {
            c[sy + R][sx + R] = ncc(sx, sy);
            if (c[sy + R][sx + R] > c[by + R][bx + R]) bx = sx, by = sy;
        }
    const double peak = c[by + R][bx + R];
    if (peak < 0.9 || std::abs(bx) == R || std::abs(by) == R) return false;
    auto parabola = [](double l, double m, double r) {
        const double d = l - 2 * m + r;
        return d < -1e-9 ? std::clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
    };
    dx = bx + parabola(c[by + R][bx + R - 1], peak, c[by + R][bx + R + 1]);
    dy = by + parabola(c[by + R - 1][bx + R], peak, c[by + R + 1][bx + R]);
    return true;
}

struct Misregistration {
    int patches = 0;
    double mean = 0, max = 0;  // magnitude of the shift, pixels
    double outerMean = 0;      // over the patches beyond 70 % of the half diagonal
    double outerRadial = 0;    // signed radial component there (outwards positive)
};

// The shift of `moved` against `ref` over a grid of 32 x 32 patches.
inline Misregistration measure(const Plane& ref, const Plane& moved) {
    Misregistration m;
    const int half = 16, margin = half + 8;
    const double ox = (ref.w - 1) / 2.0, oy = (ref.h - 1) / 2.0;
    const double rmax = std::hypot(ox, oy);
    int outer = 0;
    for (int y = margin; y < ref.h - margin; y += 24)
        for (int x = margin; x < ref.w - margin; x += 24) {
            double dx, dy;
            if (!patch_shift(moved, ref, x, y, half, dx, dy)) continue;
            const double d = std::hypot(dx, dy);
            ++m.patches;
            m.mean += d;
            m.max = std::max(m.max, d);
            const double r = std::hypot(x - ox, y - oy);
            if (r > 0.7 * rmax) {
                ++outer;
                m.outerMean += d;
                m.outerRadial += (dx * (x - ox) + dy * (y - oy)) / r;
            }
        }
    if (m.patches) m.mean /= m.patches;
    if (outer) m.outerMean /= outer, m.outerRadial /= outer;
    return m;
}

// Channel c of rgb scaled by `scale` about the image centre: the sample at p
// is taken from centre + (p - centre) / scale (bilinear).
inline void scale_channel(std::vector<uint8_t>& rgb, int w, int h, int c, double scale) {
    const Plane p = channel(rgb, w, h, c);
    const double ox = (w - 1) / 2.0, oy = (h - 1) / 2.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = p.bilinear(ox + (x - ox) / scale, oy + (y - oy) / scale);
            rgb[(size_t(y) * w + x) * 3 + c] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
}

inline std::vector<uint8_t> corrected(const tvtest::Image8& im, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> dst(size_t(4) * im.width * im.height);
    EXPECT_EQ(ca_correct(im.width, im.height, 3 * im.width, 8, nullptr, rgb.data(), 0, dst.data()),
              1);
    dst.resize(rgb.size());
    return dst;
}

// The fields the correction fits for red and blue (the steps of ca_correct
// for 8-bit input), and the largest displacement they apply at any node.
struct Fields {
    float red[200], blue[200];
    int32_t points = 0;
};

inline Fields fit(const tvtest::Image8& im, const std::vector<uint8_t>& rgb) {
    const int w = im.width, h = im.height;
    const size_t n = size_t(w) * h;
    std::vector<float> green(n), plane(n), D(n), values(kCaMaxPoints);
    std::vector<int16_t> xo(kCaMaxPoints), yo(kCaMaxPoints);
    std::vector<uint8_t> cc(kCaMaxPoints), cr(kCaMaxPoints);
    Fields f;
    float mm[2] = {0, 0};
    EXPECT_EQ(load_channel(1, w, h, 3 * w, 8, 0, rgb.data(), mm, green.data()), h);
    const CaStats st{mm[0], mm[1], 1.0f};
    float energies[2];
    for (int c : {0, 2}) {
        EXPECT_EQ(load_channel(c, w, h, 3 * w, 8, 0, rgb.data(), nullptr, plane.data()), h);
        EXPECT_EQ(ch_match(c, w, h, 8, &st, green.data(), plane.data(), D.data(), nullptr,
                           values.data(), xo.data(), yo.data(), cc.data(), cr.data(), energies,
                           &f.points, c == 0 ? f.red : f.blue),
                  1);
    }
    return f;
}

inline double largest_displacement(const float field[200]) {
    double m = 0;
    for (int k = 0; k < 100; ++k)
        m = std::max(m, double(std::hypot(field[2 * k], field[2 * k + 1])));
    return m;
}

// A 120 x 90 window of rgb from (x0, y0), enlarged 3 times, saved for
// looking at.
inline void save_crop(const std::string& name, const tvtest::Image8& im,
                      const std::vector<uint8_t>& rgb, int x0 = 0, int y0 = 0) {
    if (!tvtest::have_tool("convert")) return;
    const int cw = std::min(im.width - x0, 120), chh = std::min(im.height - y0, 90), z = 3;
    std::vector<uint8_t> out(size_t(3) * cw * z * chh * z);
    for (int y = 0; y < chh * z; ++y)
        for (int x = 0; x < cw * z; ++x)
            for (int c = 0; c < 3; ++c)
                out[(size_t(y) * cw * z + x) * 3 + c] =
                    rgb[(size_t(y0 + y / z) * im.width + x0 + x / z) * 3 + c];
    tvtest::TempDir tmp;
    EXPECT_FALSE(tvtest::save_png(name, cw * z, chh * z, 3, out.data(), tmp).empty());
}

// The top-left corner, where the model's displacement is largest.
inline void save_corner(const std::string& name, const tvtest::Image8& im,
                        const std::vector<uint8_t>& rgb) {
    save_crop(name, im, rgb);
}

// The origin of the 120 x 90 window beyond 70 % of the half diagonal whose
// green varies most: where a wrong field shows (a dark corner shows
// nothing).
inline void busiest_outer_window(const tvtest::Image8& im, int& x0, int& y0) {
    const Plane g = channel(im.px, im.width, im.height, 1);
    const double ox = im.width / 2.0, oy = im.height / 2.0, rmax = std::hypot(ox, oy);
    double best = -1;
    x0 = y0 = 0;
    for (int y = 0; y + 90 <= im.height; y += 30)
        for (int x = 0; x + 120 <= im.width; x += 40) {
            if (std::hypot(x + 60 - ox, y + 45 - oy) < 0.7 * rmax) continue;
            double s = 0, ss = 0;
            for (int v = y; v < y + 90; ++v)
                for (int u = x; u < x + 120; ++u)
                    s += g.at(u, v), ss += double(g.at(u, v)) * g.at(u, v);
            const double var = ss / 10800.0 - (s / 10800.0) * (s / 10800.0);
            if (var > best) best = var, x0 = x, y0 = y;
        }
}

inline void print(const char* what, const Misregistration& m) {
    std::printf("    %-16s patches %4d  mean %.3f  outer %.3f (radial %+.3f)  max %.3f px\n", what,
                m.patches, m.mean, m.outerMean, m.outerRadial, m.max);
}

inline tvtest::Image8 decode(const char* path, int denom) {
    tvtest::Image8 im;
    EXPECT_TRUE(tvtest::decode_jpeg(tvtest::shared_testdata() / path, im, denom)) << path;
    return im;
}

// A photograph, the reduction it is decoded at, and for the fit without
// added aberration the largest field displacements it was measured at.
struct Photo {
    const char* path;
    int denom;
    double red = 0, blue = 0;
};

// Red magnified and blue reduced so that each lies 1.5 pixels off green at
// the corners; after the correction the outer patches keep a third of that
// at most (measured 0.06 to 0.26 px radially: the model's centre is grid
// node (5, 5), not the image centre, and its last step is 0.2 px).
inline void check_added_aberration(const Photo& ph) {
    SCOPED_TRACE(ph.path);
    const tvtest::Image8 im = decode(ph.path, ph.denom);
    ASSERT_FALSE(im.px.empty());
    const double corner = std::hypot(im.width / 2.0, im.height / 2.0);
    std::vector<uint8_t> rgb = im.px;
    scale_channel(rgb, im.width, im.height, 0, 1.0 + 1.5 / corner);
    scale_channel(rgb, im.width, im.height, 2, 1.0 - 1.5 / corner);
    const std::vector<uint8_t> out = corrected(im, rgb);
    const Plane g = channel(rgb, im.width, im.height, 1);
    std::printf("%s %dx%d\n", ph.path, im.width, im.height);
    const std::string stem = std::filesystem::path(ph.path).stem().string();
    save_corner("ca_real_" + stem + "_added", im, rgb);
    save_corner("ca_real_" + stem + "_corrected", im, out);
    for (int c : {0, 2}) {
        const Misregistration before = measure(g, channel(rgb, im.width, im.height, c));
        const Misregistration after = measure(g, channel(out, im.width, im.height, c));
        print(c == 0 ? "red before" : "blue before", before);
        print(c == 0 ? "red after" : "blue after", after);
        ASSERT_GT(before.patches, 50);
        EXPECT_GT(std::fabs(before.outerRadial), 0.9);
        EXPECT_LT(std::fabs(after.outerRadial), 0.33 * std::fabs(before.outerRadial));
        EXPECT_LT(after.outerMean, 0.33 * before.outerMean);
    }
}

// The photograph as it is, corrected: red and blue lie no further from green
// than before (the correction keeps a channel whose fitted field would not
// line it up better).
inline void check_no_added_shift(const Photo& ph) {
    SCOPED_TRACE(ph.path);
    const tvtest::Image8 im = decode(ph.path, ph.denom);
    ASSERT_FALSE(im.px.empty());
    const std::vector<uint8_t> out = corrected(im, im.px);
    std::printf("%s %dx%d, corrected as it is\n", ph.path, im.width, im.height);
    const std::string stem = std::filesystem::path(ph.path).stem().string();
    int x0, y0;
    busiest_outer_window(im, x0, y0);
    const std::string base = "ca_real_" + stem + "_" + std::to_string(im.width) + "_as_is";
    save_crop(base, im, im.px, x0, y0);
    save_crop(base + "_corrected", im, out, x0, y0);
    const Plane g = channel(im.px, im.width, im.height, 1);
    for (int c : {0, 2}) {
        const Misregistration before = measure(g, channel(im.px, im.width, im.height, c));
        const Misregistration after = measure(g, channel(out, im.width, im.height, c));
        print(c == 0 ? "red before" : "blue before", before);
        print(c == 0 ? "red after" : "blue after", after);
        ASSERT_GT(before.patches, 50);
        EXPECT_LE(after.mean, before.mean + 0.02);
        EXPECT_LE(after.outerMean, before.outerMean + 0.02);
        EXPECT_LE(std::fabs(after.outerRadial), std::fabs(before.outerRadial) + 0.02);
    }
}

// The photograph as it is: its misregistration for the record, and the
// largest displacement of the fitted red and blue fields (what the
// correction moves them by) against the figures measured.
inline void check_fields(const Photo& ph) {
    SCOPED_TRACE(ph.path);
    const tvtest::Image8 im = decode(ph.path, ph.denom);
    ASSERT_FALSE(im.px.empty());
    std::printf("%s %dx%d\n", ph.path, im.width, im.height);
    const Plane g = channel(im.px, im.width, im.height, 1);
    print("red vs green", measure(g, channel(im.px, im.width, im.height, 0)));
    print("blue vs green", measure(g, channel(im.px, im.width, im.height, 2)));
    const Fields f = fit(im, im.px);
    const double red = largest_displacement(f.red), blue = largest_displacement(f.blue);
    std::printf("    fitted fields: %d points, largest displacement red %.3f blue %.3f px\n",
                f.points, red, blue);
    EXPECT_NEAR(red, ph.red, 0.01);
    EXPECT_NEAR(blue, ph.blue, 0.01);
}

}  // namespace tvca
