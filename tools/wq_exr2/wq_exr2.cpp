// wq_exr2: converts between OpenEXR files and raw RgbeImage exchange files.
//
//   wq_exr2 -i <file.exr> -o <exchange> load
//   wq_exr2 -i <exchange> -o <file.exr> -w <width> -h <height> save
//
// The exchange file holds the raw RgbeImage bytes (rows from the top, each
// row the width's red mantissas, then green, blue and the shared exponents;
// 4 x width x height bytes, no header).
//
// Reading takes the first part that holds colour (a multi-part file may
// begin with a part of depth alone, or with a deep part) and a tiled file's full resolution level.
// The colour is R, G and B read as 32-bit floats whatever the file stores (FLOAT values beyond the
// half range keep their size), missing colour channels as 0; without them at the top level, a
// luminance-only file gives grey, a luminance/chroma file colour as the library's RGBA interface
// converts it (in float for FLOAT channels; a +inf luminance taken out before the conversion, and
// a colour passing the range of the values held, read as +inf in every channel; a non-finite
// chroma sample as none), and otherwise the first layer in name order holding R, G or B
// ("diffuse.R", ...) is read. A file with none of these is refused. The image is the display
// window: the data window is placed inside it and what lies outside the data window is black. The
// samples are encoded as every float reader's are (wq_rgbe.h): +inf as the largest finite value of
// the picture over its channels (1.0 without one), negative, NaN and -inf values as 0.
//
// Writing produces half-float RGB, ZIP-compressed, with the image as both
// data and display window; values beyond the half range are held at the
// largest half (65504), never written as +inf; the line blocks are compressed on the OpenEXR
// library's thread pool, a thread a core.
//
// After a load, standard output holds the width and height written
// ("<width> <height>").
//
// Exit status: 0 success; 1 the input cannot be read or the output cannot
// be written; 2 a malformed command line or image size.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfPartType.h>
#include <ImfOutputFile.h>
#include <ImfRgba.h>
#include <ImfRgbaYca.h>
#include <ImfStandardAttributes.h>
#include <ImfVersion.h>
#include <ImathBox.h>

#include "exr_pool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wq_rgbe.h"

namespace {

// Larger images are refused before anything is allocated: 2^28 pixels
// (1 GiB of RgbeImage, 1.5 GiB of half RGBA) is far beyond any photograph.
constexpr int64_t kMaxPixels = int64_t(1) << 28;
constexpr int64_t kMaxSide = int64_t(1) << 20;

void usage() {
    std::fprintf(stderr,
                 "usage: wq_exr2 -i <file.exr> -o <rgbe file> load\n"
                 "       wq_exr2 -i <rgbe file> -o <file.exr> -w <width> -h <height> save\n");
}

bool sizeOk(int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

bool parseInt(const char* text, int64_t& out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool writeAll(const std::string& path, const uint8_t* data, size_t size) {
    // The caller usually made the exchange file exclusively beforehand; it is
    // reused as it is, or created with owner-only access.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    return ::close(fd) == 0;
}

// Which channels of the file make the picture.
struct ColourChannels {
    enum Kind { Rgb, Luminance, LumaChroma, None } kind = None;
    std::string prefix;  // a layer's name and its dot, or empty
};

// R, G and B at the top level (any of them; missing ones are black); else
// luminance with or without chroma; else the first layer, in name order,
// holding R, G or B (a file whose colour lies only in layers such as
// "diffuse.R" would otherwise be black).
ColourChannels colourChannels(const Imf::ChannelList& channels) {
    const auto has = [&](const std::string& name) { return channels.findChannel(name) != nullptr; };
    const auto rgb = [&](const std::string& prefix) {
        return has(prefix + "R") || has(prefix + "G") || has(prefix + "B");
    };
    if (rgb("")) return {ColourChannels::Rgb, ""};
    if (has("Y"))
        return {has("RY") || has("BY") ? ColourChannels::LumaChroma : ColourChannels::Luminance,
                ""};
    std::set<std::string> layers;
    channels.layers(layers);
    for (const std::string& layer : layers)
        if (rgb(layer + ".")) return {ColourChannels::Rgb, layer + "."};
    return {};
}

// The data window's float RGB, a band of rows at a time, into `put` (which
// takes a row's first pixel, the row and its dw pixels). Channels are read as
// floats whatever the file stores, so FLOAT values beyond the half range
// arrive as they are.
template <typename File, typename Put>
void readFloatRows(File& file, const ColourChannels& colour, const Imath::Box2i& data, Put put) {
    const int64_t dw = int64_t(data.max.x) - data.min.x + 1;
    const int64_t dh = int64_t(data.max.y) - data.min.y + 1;
    // About 48 MiB of floats a band.
    const int64_t bandRows = std::clamp<int64_t>((int64_t(1) << 22) / dw, 1, dh);
    std::vector<float> band(size_t(bandRows * dw * 3));
    const size_t xs = 3 * sizeof(float), ys = xs * size_t(dw);
    for (int64_t y0 = data.min.y; y0 <= data.max.y; y0 += bandRows) {
        const int64_t y1 = std::min<int64_t>(data.max.y, y0 + bandRows - 1);
        std::fill(band.begin(), band.end(), 0.0f);
        // The slices address the band as if it held the whole data window.
        char* base = reinterpret_cast<char*>(band.data()) -
                     (ptrdiff_t(y0) * ptrdiff_t(ys) + ptrdiff_t(data.min.x) * ptrdiff_t(xs));
        Imf::FrameBuffer fb;
        if (colour.kind == ColourChannels::Luminance) {
            fb.insert("Y", Imf::Slice(Imf::FLOAT, base, xs, ys, 1, 1, 0.0));
        } else {
            const char* names[] = {"R", "G", "B"};
            for (int c = 0; c < 3; ++c)
                fb.insert(colour.prefix + names[c],
                          Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xs, ys, 1, 1, 0.0));
        }
        file.setFrameBuffer(fb);
        file.readPixels(int(y0), int(y1));
        for (int64_t y = y0; y <= y1; ++y) {
            float* row = band.data() + (y - y0) * dw * 3;
            if (colour.kind == ColourChannels::Luminance)
                for (int64_t x = 0; x < dw; ++x) row[3 * x + 1] = row[3 * x + 2] = row[3 * x];
            put(y, row);
        }
    }
}

// Luminance/chroma pictures are converted as the library's RGBA interface
// converts them (the chroma, stored every second pixel of every second line,
// filled in by the library's filters; the colour following the file's
// chromaticities; super-saturated colours toned down), but from the channels
// themselves. HALF files go through the library's own steps, bit for bit;
// files holding any of the channels as FLOAT go through the same steps in
// float (FloatYca), which the library's helpers, working in halves, would
// hold at the top of the half range.

// A pixel as the library's steps hold it: R-Y/Y, Y and B-Y/Y at first, then
// red, green and blue.
struct FloatYca {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

namespace yca = Imf::RgbaYca;

// The library's chroma reconstruction filter over N lines or pixels, the
// centre one in the middle; it takes every second one, those holding chroma.
constexpr float kChromaFilter[yca::N] = {0.002128f,  0, -0.007540f, 0, 0.019597f,  0, -0.043159f, 0,
                                         0.087929f,  0, -0.186077f, 0, 0.627123f,  0, 0.627123f,  0,
                                         -0.186077f, 0, 0.087929f,  0, -0.043159f, 0, 0.019597f,  0,
                                         -0.007540f, 0, 0.002128f};

template <typename Tap>
float chromaFilter(Tap tap) {
    float sum = tap(0) * kChromaFilter[0];
    for (int k = 2; k < yca::N; k += 2) sum += tap(k) * kChromaFilter[k];
    return sum;
}

void reconstructChromaHoriz(int n, const Imf::Rgba* in, Imf::Rgba* out) {
    yca::reconstructChromaHoriz(n, in, out);
}

void reconstructChromaHoriz(int n, const FloatYca* in, FloatYca* out) {
    for (int j = 0; j < n; ++j) {
        const FloatYca* at = in + j;  // the filter's first tap
        if (j & 1) {
            out[j].r = chromaFilter([&](int k) { return at[k].r; });
            out[j].b = chromaFilter([&](int k) { return at[k].b; });
        } else {
            out[j].r = at[yca::N2].r;
            out[j].b = at[yca::N2].b;
        }
        out[j].g = at[yca::N2].g;
    }
}

void reconstructChromaVert(int n, const Imf::Rgba* const in[yca::N], Imf::Rgba* out) {
    yca::reconstructChromaVert(n, in, out);
}

void reconstructChromaVert(int n, const FloatYca* const in[yca::N], FloatYca* out) {
    for (int i = 0; i < n; ++i) {
        out[i].r = chromaFilter([&](int k) { return in[k][i].r; });
        out[i].b = chromaFilter([&](int k) { return in[k][i].b; });
        out[i].g = in[yca::N2][i].g;
    }
}

void ycaToRgb(const Imath::V3f& yw, int n, const Imf::Rgba* in, Imf::Rgba* out) {
    yca::YCAtoRGBA(yw, n, in, out);
}

void ycaToRgb(const Imath::V3f& yw, int n, const FloatYca* in, FloatYca* out) {
    for (int i = 0; i < n; ++i) {
        const float y = in[i].g;
        if (in[i].r == 0.0f && in[i].b == 0.0f) {
            // Grey stays exactly grey.
            out[i] = {y, y, y};
            continue;
        }
        const float r = (in[i].r + 1.0f) * y, b = (in[i].b + 1.0f) * y;
        out[i] = {r, (y - r * yw.x - b * yw.z) / yw.y, b};
    }
}

float saturation(const FloatYca& p) {
    const float top = std::max(p.r, std::max(p.g, p.b));
    const float bottom = std::min(p.r, std::min(p.g, p.b));
    return top > 0.0f ? 1.0f - bottom / top : 0.0f;
}

void fixSaturation(const Imath::V3f& yw, int n, const Imf::Rgba* const in[3], Imf::Rgba* out) {
    yca::fixSaturation(yw, n, in, out);
}

// A colour more saturated than the pixels diagonally around it is toned
// down towards them, its luminance kept.
void fixSaturation(const Imath::V3f& yw, int n, const FloatYca* const in[3], FloatYca* out) {
    float a2 = saturation(in[0][0]), a1 = a2;
    float b2 = saturation(in[2][0]), b1 = b2;
    for (int i = 0; i < n; ++i) {
        const float a0 = a1, b0 = b1;
        a1 = a2;
        b1 = b2;
        if (i < n - 1) {
            a2 = saturation(in[0][i + 1]);
            b2 = saturation(in[2][i + 1]);
        }
        const float mean = std::min(1.0f, 0.25f * (a0 + a2 + b0 + b2));
        const FloatYca& p = in[1][i];
        const float s = saturation(p);
        const float most = std::min(1.0f, 1.0f - (1.0f - mean) * 0.25f);
        if (!(s > mean && s > most)) {
            out[i] = p;
            continue;
        }
        const float f = most / s;
        const float top = std::max(p.r, std::max(p.g, p.b));
        FloatYca q{std::max(top - (top - p.r) * f, 0.0f), std::max(top - (top - p.g) * f, 0.0f),
                   std::max(top - (top - p.b) * f, 0.0f)};
        const float yIn = p.r * yw.x + p.g * yw.y + p.b * yw.z;
        const float yOut = q.r * yw.x + q.g * yw.y + q.b * yw.z;
        if (yOut > 0.0f) {
            q.r *= yIn / yOut;
            q.g *= yIn / yOut;
            q.b *= yIn / yOut;
        }
        out[i] = q;
    }
}

// What a pixel is beside its colour.
enum PixelMark : uint8_t {
    kSun = 1,       // +inf luminance
    kOverflow = 2,  // a colour past the range of the values held
    kBadRed = 4,    // a non-finite R-Y/Y sample is stored here
    kBadBlue = 8,   // a non-finite B-Y/Y sample is stored here
};

// The conversion for halves (Imf::Rgba) or floats (FloatYca). A +inf
// luminance is seen before it: it would make green inf - inf (NaN), a
// magenta sun. It is held at the picture's largest finite luminance while
// the colours around it are made. A colour whose red, green or blue passes
// the range (a bright sun of finite luminance made warm by its chroma, in
// halves past 65504) would come out NaN, black, of the saturation fix; such a
// pixel is made grey before the fix. Both are given neutral at the picture's
// peak, as for any other sun. A non-finite chroma sample holds no chroma: the
// pixels it is stored for are grey at their luminance, and the filter fills it
// in from the samples beside it, so that it changes no pixel around.
template <typename Px, typename File, typename Put>
void convertLumaChroma(File& file, const Imath::Box2i& data, const Imath::V3f& yw, Put put) {
    constexpr bool halves = std::is_same_v<Px, Imf::Rgba>;
    const Imf::PixelType type = halves ? Imf::HALF : Imf::FLOAT;
    const int64_t dw = int64_t(data.max.x) - data.min.x + 1;
    const int64_t dh = int64_t(data.max.y) - data.min.y + 1;
    Px zero;
    zero.r = zero.g = zero.b = 0.0f;
    if constexpr (halves) zero.a = 1.0f;
    std::vector<Px> px(size_t(dw * dh), zero);
    const size_t xs = sizeof(Px), ys = xs * size_t(dw);
    // Relative to each field of the data window's first pixel.
    const ptrdiff_t origin =
        ptrdiff_t(data.min.y) * ptrdiff_t(ys) + ptrdiff_t(data.min.x) * ptrdiff_t(xs);
    // The chroma lands on the pixels it was stored for: the data window
    // starts on an even pixel and line, as its sampling requires.
    Imf::FrameBuffer fb;
    fb.insert("Y", Imf::Slice(type, reinterpret_cast<char*>(&px[0].g) - origin, xs, ys));
    fb.insert("RY",
              Imf::Slice(type, reinterpret_cast<char*>(&px[0].r) - origin, 2 * xs, 2 * ys, 2, 2));
    fb.insert("BY",
              Imf::Slice(type, reinterpret_cast<char*>(&px[0].b) - origin, 2 * xs, 2 * ys, 2, 2));
    file.setFrameBuffer(fb);
    file.readPixels(data.min.y, data.max.y);

    std::vector<uint8_t> mark(px.size(), 0);
    float top = 0.0f;
    for (const Px& p : px)
        if (std::isfinite(float(p.g))) top = std::max(top, float(p.g));
    const float held = top > 0.0f ? top : 1.0f;
    for (size_t i = 0; i < px.size(); ++i)
        if (float(px[i].g) == INFINITY) {
            mark[i] |= kSun;
            px[i].g = held;
        }

    // The chroma samples, on even pixels of even lines.
    const auto samples = [&](auto each) {
        for (int64_t y = 0; y < dh; y += 2)
            for (int64_t x = 0; x < dw; x += 2) each(y * dw + x, x, y);
    };
    bool bad = false;
    samples([&](int64_t i, int64_t, int64_t) {
        if (!std::isfinite(float(px[size_t(i)].r))) mark[size_t(i)] |= kBadRed;
        if (!std::isfinite(float(px[size_t(i)].b))) mark[size_t(i)] |= kBadBlue;
        bad = bad || (mark[size_t(i)] & (kBadRed | kBadBlue));
    });
    if (bad)
        samples([&](int64_t i, int64_t x, int64_t y) {
            // The mean of the good samples beside it, 0 without one.
            const auto fill = [&](uint8_t which, auto field) {
                if (!(mark[size_t(i)] & which)) return;
                float sum = 0.0f;
                int count = 0;
                const int64_t beside[4][2] = {{x - 2, y}, {x + 2, y}, {x, y - 2}, {x, y + 2}};
                for (const auto& b : beside) {
                    if (b[0] < 0 || b[0] >= dw || b[1] < 0 || b[1] >= dh) continue;
                    const size_t k = size_t(b[1] * dw + b[0]);
                    if (mark[k] & which) continue;
                    sum += float(px[k].*field);
                    ++count;
                }
                px[size_t(i)].*field = count > 0 ? sum / float(count) : 0.0f;
            };
            fill(kBadRed, &Px::r);
            fill(kBadBlue, &Px::b);
        });

    const auto line = [&](int64_t y) { return px.data() + std::clamp<int64_t>(y, 0, dh - 1) * dw; };
    std::vector<Px> tmp(size_t(dw + yca::N - 1), zero);
    // Chroma along the lines that hold it, then across to the lines between.
    for (int64_t y = 0; y < dh; y += 2) {
        std::copy(line(y), line(y) + dw, tmp.begin() + yca::N2);
        for (int i = 0; i < yca::N2; ++i) {
            tmp[size_t(i)] = tmp[yca::N2];
            tmp[size_t(dw + yca::N2 + i)] = tmp[size_t(dw + yca::N2 - 2)];
        }
        reconstructChromaHoriz(int(dw), tmp.data(), line(y));
    }
    for (int64_t y = 1; y < dh; y += 2) {
        // Past the last line, the last line holding chroma (an even one).
        const Px* around[yca::N];
        for (int k = 0; k < yca::N; ++k) {
            const int64_t v = y - yca::N2 + k;
            around[k] = v >= dh ? line(dh - 2) : line(v);
        }
        reconstructChromaVert(int(dw), around, tmp.data());
        std::copy(tmp.begin(), tmp.begin() + dw, line(y));
    }
    if (bad)
        samples([&](int64_t i, int64_t x, int64_t y) {
            for (int64_t v = y; v < std::min(y + 2, dh); ++v)
                for (int64_t u = x; u < std::min(x + 2, dw); ++u) {
                    Px& p = px[size_t(v * dw + u)];
                    if (mark[size_t(i)] & (kBadRed | kBadBlue)) p.r = p.b = 0.0f;
                }
        });

    // The luminance of the brightest pixel whose colour overflows.
    float overflowTop = 0.0f;
    for (int64_t y = 0; y < dh; ++y) {
        Px* l = line(y);
        ycaToRgb(yw, int(dw), l, tmp.data());
        for (int64_t x = 0; x < dw; ++x) {
            const Px& p = tmp[size_t(x)];
            if (std::isfinite(float(p.r)) && std::isfinite(float(p.g)) &&
                std::isfinite(float(p.b))) {
                l[x] = p;
                continue;
            }
            // Grey at its luminance; a luminance of none or below is black.
            const float lum = float(l[x].g);
            if (lum > 0.0f) {
                mark[size_t(y * dw + x)] |= kOverflow;
                overflowTop = std::max(overflowTop, lum);
            }
            l[x].r = l[x].b = l[x].g;
        }
    }

    // The saturation fix reads the lines above and below as they were.
    float peak = overflowTop;
    std::vector<Px> above(static_cast<size_t>(dw)), here(static_cast<size_t>(dw));
    for (int64_t y = 0; y < dh; ++y) {
        std::copy(line(y), line(y) + dw, here.begin());
        const Px* three[3] = {y > 0 ? above.data() : here.data(), here.data(),
                              y + 1 < dh ? line(y + 1) : here.data()};
        fixSaturation(yw, int(dw), three, line(y));
        std::swap(above, here);
        for (int64_t x = 0; x < dw; ++x) {
            if (mark[size_t(y * dw + x)] & (kSun | kOverflow)) continue;
            for (const float c : {float(line(y)[x].r), float(line(y)[x].g), float(line(y)[x].b)})
                if (std::isfinite(c)) peak = std::max(peak, c);
        }
    }

    std::vector<float> row(size_t(dw * 3));
    for (int64_t y = 0; y < dh; ++y) {
        for (int64_t x = 0; x < dw; ++x) {
            const Px& p = line(y)[x];
            const uint8_t m = mark[size_t(y * dw + x)];
            // A sun is +inf, which the encoder holds at the picture's largest
            // finite value: that of an overflowing colour if it is the largest.
            const float sun = m & kSun ? INFINITY : peak;
            const bool neutral = (m & (kSun | kOverflow)) != 0;
            row[size_t(3 * x)] = neutral ? sun : float(p.r);
            row[size_t(3 * x + 1)] = neutral ? sun : float(p.g);
            row[size_t(3 * x + 2)] = neutral ? sun : float(p.b);
        }
        put(data.min.y + y, row.data());
    }
}

template <typename File, typename Put>
void readLumaChromaRows(File& file, const Imath::Box2i& data, Put put) {
    const Imf::Header& header = file.header();
    bool halves = true;
    for (const char* c : {"Y", "RY", "BY"})
        if (const Imf::Channel* ch = header.channels().findChannel(c)) {
            if (ch->type != Imf::HALF) halves = false;
            if (c[1] != '\0' && (ch->xSampling != 2 || ch->ySampling != 2))
                throw std::runtime_error(std::string(file.fileName()) + ": chroma channel " + c +
                                         " not stored every second pixel and line");
        }
    Imf::Chromaticities primaries;
    if (Imf::hasChromaticities(header)) primaries = Imf::chromaticities(header);
    const Imath::V3f yw = yca::computeYw(primaries);
    if (halves)
        convertLumaChroma<Imf::Rgba>(file, data, yw, put);
    else
        convertLumaChroma<FloatYca>(file, data, yw, put);
}

// The first part whose channels make a picture (deep parts hold no flat
// picture), or -1. Only headers are read: a deep part is never opened as a
// flat one.
int firstColourPart(const std::string& in) {
    Imf::MultiPartInputFile multi(in.c_str());
    for (int p = 0; p < multi.parts(); ++p) {
        const Imf::Header& header = multi.header(p);
        if (header.hasType() && Imf::isDeepData(header.type())) continue;
        if (colourChannels(header.channels()).kind != ColourChannels::None) return p;
    }
    return -1;
}

int load(const std::string& in, const std::string& out) {
    // The part is chosen before any part is opened for its pixels: opening
    // the file as a flat one opens its first part, which may be deep.
    const int part = firstColourPart(in);
    if (part < 0) {
        std::fprintf(stderr,
                     "wq_exr2: %s: no colour channels (R, G, B or Y, at the top level or in a "
                     "layer)\n",
                     in.c_str());
        return 1;
    }
    std::unique_ptr<Imf::InputFile> file;
    std::unique_ptr<Imf::MultiPartInputFile> multi;
    std::unique_ptr<Imf::InputPart> input;
    if (part == 0) {
        file = std::make_unique<Imf::InputFile>(in.c_str());
    } else {
        multi = std::make_unique<Imf::MultiPartInputFile>(in.c_str());
        input = std::make_unique<Imf::InputPart>(*multi, part);
    }
    const Imf::Header& header = input ? input->header() : file->header();
    const Imath::Box2i disp = header.displayWindow();
    const Imath::Box2i data = header.dataWindow();
    const int64_t w = int64_t(disp.max.x) - disp.min.x + 1;
    const int64_t h = int64_t(disp.max.y) - disp.min.y + 1;
    const int64_t dw = int64_t(data.max.x) - data.min.x + 1;
    const int64_t dh = int64_t(data.max.y) - data.min.y + 1;
    if (!sizeOk(w, h) || !sizeOk(dw, dh)) {
        std::fprintf(stderr, "wq_exr2: %s: image size out of range\n", in.c_str());
        return 1;
    }
    // Never None: the part was chosen for its colour.
    const ColourChannels colour = colourChannels(header.channels());

    std::vector<float> rgb(size_t(w * h * 3), 0.0f);
    const auto put = [&](int64_t y, const float* row) {
        if (y < disp.min.y || y > disp.max.y) return;
        for (int64_t x = data.min.x; x <= data.max.x; ++x) {
            if (x < disp.min.x || x > disp.max.x) continue;
            const float* p = row + (x - data.min.x) * 3;
            float* d = &rgb[size_t(((y - disp.min.y) * w + (x - disp.min.x)) * 3)];
            for (int c = 0; c < 3; ++c) d[c] = p[c];
        }
    };
    if (colour.kind == ColourChannels::LumaChroma) {
        if (input)
            readLumaChromaRows(*input, data, put);
        else
            readLumaChromaRows(*file, data, put);
    } else if (input) {
        readFloatRows(*input, colour, data, put);
    } else {
        readFloatRows(*file, colour, data, put);
    }

    std::vector<uint8_t> rgbe(size_t(w * h * 4));
    float mn = 0, mx = 0, mean = 0;
    if (fbuf2rgbe(int32_t(w), int32_t(h), 3, &mn, &mx, &mean, rgb.data(), rgbe.data()) < 1)
        return 1;
    if (!writeAll(out, rgbe.data(), rgbe.size())) {
        std::fprintf(stderr, "wq_exr2: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%lld %lld\n", static_cast<long long>(w), static_cast<long long>(h));
    return 0;
}

// The exchange file mapped read-only: its pixels are converted straight from
// the page cache, without a copy of the whole image first.
class MappedExchange {
  public:
    MappedExchange(const std::string& path, size_t size) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "wq_exr2: cannot read %s\n", path.c_str());
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) {
            std::fprintf(stderr, "wq_exr2: %s holds %lld bytes, %zu expected\n", path.c_str(),
                         static_cast<long long>(st.st_size), size);
            ::close(fd);
            return;
        }
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "wq_exr2: cannot map %s\n", path.c_str());
            return;
        }
        data_ = static_cast<const uint8_t*>(p);
        size_ = size;
    }
    ~MappedExchange() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedExchange(const MappedExchange&) = delete;
    MappedExchange& operator=(const MappedExchange&) = delete;
    const uint8_t* data() const { return data_; }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The largest finite half.
constexpr float kHalfMax = 65504.0f;

// Every value an RgbeImage sample can take as a half: entry 256 x E + M is
// the mantissa M under the shared exponent E, decoded as rgbe2float does
// (exp_lut bias -8, exponent 0 black). A look-up per sample keeps the
// conversion far below the compression's cost.
std::vector<Imath::half> halfTable() {
    float scale[256];
    exp_lut(scale, -8);
    std::vector<Imath::half> t(256 * 256);
    for (int e = 0; e < 256; ++e)
        for (int m = 0; m < 256; ++m) {
            // Beyond the largest half the conversion gives +inf, which every
            // reader takes for an overflow: such values are held at the top,
            // as the float encoders hold theirs at 1e38.
            const float v = e == 0 ? 0.0f : std::min(float(m) * scale[e], kHalfMax);
            t[size_t(e * 256 + m)] = v;
        }
    return t;
}

// Rows [y0, y1) of the RgbeImage as half RGB, row by row into `band`
// (which holds the rows from y0), on up to `threads` threads.
void rowsToHalf(const uint8_t* rgbe, const Imath::half* table, int64_t w, int64_t y0, int64_t y1,
                int threads, Imath::half* band) {
    const auto convert = [&](int64_t from, int64_t to) {
        for (int64_t y = from; y < to; ++y) {
            const uint8_t* r = rgbe + y * w * 4;
            const uint8_t *g = r + w, *b = r + 2 * w, *e = r + 3 * w;
            Imath::half* o = band + (y - y0) * w * 3;
            for (int64_t x = 0; x < w; ++x, o += 3) {
                const Imath::half* t = table + size_t(e[x]) * 256;
                o[0] = t[r[x]];
                o[1] = t[g[x]];
                o[2] = t[b[x]];
            }
        }
    };
    const int64_t rows = y1 - y0;
    const int64_t parts = std::min<int64_t>(std::max(threads, 1), rows);
    std::vector<std::thread> workers;
    int64_t from = y0;
    for (int64_t k = 0; k < parts; ++k) {
        const int64_t to = y0 + rows * (k + 1) / parts;
        if (k + 1 < parts) {
            try {
                workers.emplace_back(convert, from, to);
                from = to;
                continue;
            } catch (const std::system_error&) {
                // No thread to be had: the rest is done here.
            }
        }
        convert(from, y1);
        break;
    }
    for (std::thread& t : workers) t.join();
}

// A new, empty file named `out` + ".part" + six random characters, so that
// no one can foresee the name and plant something there. Made exclusively
// with mode 0666, as every new file is: the umask, or in a folder with a
// default access list that list, gives it its rights. Nothing widens them
// afterwards: a chmod cannot give back the list's mask that a narrower
// create mode cut, and the umask is never set (not even to read it), as
// the library's threads run beside. Empty on failure (errno set).
std::string createPart(const std::string& out) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[6] = {};
        if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
            // No entropy to be had: the clock and the attempt tell names
            // apart enough, and a taken name is only drawn again.
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            unsigned long long v = (unsigned long long)now.tv_nsec * 2654435761u + attempt;
            for (unsigned char& b : bytes) b = (unsigned char)(v >>= 5);
        }
        std::string part = out + ".part";
        for (const unsigned char b : bytes) part += kChars[b % (sizeof kChars - 1)];
        const int fd =
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return part;
        }
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}

int save(const std::string& in, const std::string& out, int64_t w, int64_t h) {
    const MappedExchange rgbe(in, size_t(w * h * 4));
    if (!rgbe.data()) return 1;
    const int threads = tv::start_exr_pool();
    const std::vector<Imath::half> table = halfTable();
    // Converted and written a band of rows at a time: each band's line
    // blocks are compressed on the pool while the whole image never exists
    // as halves. The blocks are written in order, so the file's bytes do not
    // depend on the thread count.
    const int64_t bandRows = std::min<int64_t>(h, 1024);
    // Left uninitialised: every band is converted whole before it is written.
    const std::unique_ptr<Imath::half[]> band(new Imath::half[size_t(bandRows * w * 3)]);
    // Written beside the destination under a fresh name and renamed at the
    // end, so that a failure never leaves a half-written file at `out`.
    const std::string part = createPart(out);
    if (part.empty()) {
        std::fprintf(stderr, "wq_exr2: cannot create a file beside %s\n", out.c_str());
        return 1;
    }
    try {
        Imf::Header header(int(w), int(h), 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                           Imf::ZIP_COMPRESSION);
        for (const char* c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        Imf::OutputFile file(part.c_str(), header, threads);
        const size_t xs = 3 * sizeof(Imath::half), ys = xs * size_t(w);
        for (int64_t y0 = 0; y0 < h; y0 += bandRows) {
            const int64_t y1 = std::min(h, y0 + bandRows);
            rowsToHalf(rgbe.data(), table.data(), w, y0, y1, threads, band.get());
            // The slices address the band as if it held the whole image.
            char* base = reinterpret_cast<char*>(band.get()) - ptrdiff_t(y0) * ptrdiff_t(ys);
            Imf::FrameBuffer fb;
            fb.insert("R", Imf::Slice(Imf::HALF, base, xs, ys));
            fb.insert("G", Imf::Slice(Imf::HALF, base + sizeof(Imath::half), xs, ys));
            fb.insert("B", Imf::Slice(Imf::HALF, base + 2 * sizeof(Imath::half), xs, ys));
            file.setFrameBuffer(fb);
            file.writePixels(int(y1 - y0));
        }
    } catch (...) {
        ::unlink(part.c_str());
        throw;
    }
    if (::rename(part.c_str(), out.c_str()) != 0) {
        ::unlink(part.c_str());
        std::fprintf(stderr, "wq_exr2: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string in, out, verb;
    int64_t w = 0, h = 0;
    bool haveW = false, haveH = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-i" && hasValue) {
            in = argv[++i];
        } else if (a == "-o" && hasValue) {
            out = argv[++i];
        } else if (a == "-w" && hasValue) {
            if (!parseInt(argv[++i], w)) return usage(), 2;
            haveW = true;
        } else if (a == "-h" && hasValue) {
            if (!parseInt(argv[++i], h)) return usage(), 2;
            haveH = true;
        } else if ((a == "load" || a == "save") && verb.empty()) {
            verb = a;
        } else {
            usage();
            return 2;
        }
    }
    if (in.empty() || out.empty() || verb.empty()) return usage(), 2;
    try {
        if (verb == "load") return load(in, out);
        if (!haveW || !haveH || !sizeOk(w, h)) {
            std::fprintf(stderr, "wq_exr2: save needs -w and -h between 1 and %lld\n",
                         static_cast<long long>(kMaxSide));
            return 2;
        }
        return save(in, out, w, h);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wq_exr2: %s\n", e.what());
        return 1;
    }
}
