// Helpers of the tone-mapping tests: rendering an RgbeImage through each
// operator at a method's defaults, and PNG copies under build/looks/tonemap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rgbe_pixel.h"
#include "test_support.h"
#include "wq_radedovo.h"
#include "wq_resample.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_settings.h"
#include "wq_zode.h"

namespace tmtest {

inline DimParam geometry(int w, int h, int inBits, int outBits) {
    return make_dim_param(w, h, 3, inBits, outBits, w * 3, w * 3);
}

// A settings block of the method's defaults (one fresh block per call).
inline std::vector<float> defaults(int method, int selections = 0) {
    std::vector<float> s(size_t(60) * (1 + selections), 0.0f);
    def_param(method, s.data());
    for (int k = 1; k <= selections; ++k) def_param(method, s.data() + 60 * k);
    s[55] = float(selections);
    return s;
}

// Zode Zidezivava of an RgbeImage; result code in *rc.
inline std::vector<uint8_t> zode(const std::vector<uint8_t>& rgbe, int w, int h, int outBits,
                                 int threads, std::vector<float> settings, int* rc,
                                 const uint8_t* map = nullptr) {
    float table[256];
    exp_lut(table, -8);
    float stats[10] = {};
    logMinMaxMoy(w, h, table, rgbe.data(), stats);
    std::vector<uint8_t> out(size_t(w) * h * 3 * (outBits / 8));
    *rc = tm_simple(settings.data(), map, stats, table, rgbe.data(), out.data(),
                    geometry(w, h, 32, outBits), threads);
    return out;
}

// Devareze Rivudorid of an RgbeImage with the work memory appended to the
// output; *settingsOut receives the block after the call when not null.
inline std::vector<uint8_t> rivudorid(const std::vector<uint8_t>& rgbe, int w, int h, int outBits,
                                      int threads, std::vector<float> settings, int* rc,
                                      const uint8_t* map = nullptr,
                                      std::vector<float>* settingsOut = nullptr,
                                      bool appendWork = true) {
    const DimParam d = geometry(w, h, 32, outBits);
    size_t work = 0;
    if (appendWork) mem4rivudorid(threads, &work, 0, 0, 0, 0, d);
    const size_t outBytes = size_t(w) * h * 3 * (outBits / 8);
    std::vector<uint8_t> buf(std::max(outBytes, size_t(4) * w * h) + work);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    *rc = wq_tm_rivudorid(nullptr, settings.data(), map, 0, nullptr, rgbe.data(), d, o, work,
                          buf.data());
    if (settingsOut) *settingsOut = settings;
    buf.resize(outBytes);
    return buf;
}

// Ravu Radedovo of an RgbeImage (colour space 0, no cache) with requestType.
inline std::vector<uint8_t> radedovo(const std::vector<uint8_t>& rgbe, int w, int h, int outBits,
                                     int threads, std::vector<float> settings, int* rc,
                                     int requestType = 0, const uint8_t* map = nullptr,
                                     std::vector<float>* settingsOut = nullptr) {
    const DimParam d = geometry(w, h, 32, outBits);
    std::vector<uint8_t> out(size_t(w) * h * 3 * (outBits / 8));
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    o.requestType = requestType;
    *rc = wq_tm_radedovo(0, settings.data(), map, nullptr, rgbe.data(), out.data(), d, o);
    if (settingsOut) *settingsOut = settings;
    return out;
}

// 8-bit copy of a 16-bit image (high bytes).
inline std::vector<uint8_t> to8(const std::vector<uint8_t>& px16) {
    std::vector<uint8_t> out(px16.size() / 2);
    const uint16_t* p = reinterpret_cast<const uint16_t*>(px16.data());
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(p[i] >> 8);
    return out;
}

// A synthetic HDR scene of w x h pixels spanning about 12 stops: a
// horizontal ramp of luminance with colour bands, fine stripes and a bright
// disc, encoded as an RgbeImage.
std::vector<uint8_t> scene(int w, int h);

// Saves 8-bit RGB as the PNG file `png` (creating its folder) through a PPM
// and ImageMagick; returns the path, empty on failure.
std::filesystem::path save_png(const std::filesystem::path& png, int w, int h, const uint8_t* rgb);

// Saves 8-bit RGB as build/looks/tonemap/<name>.png (through a PPM and
// ImageMagick); returns the path, empty on failure.
std::filesystem::path save_look(const std::string& name, int w, int h, const uint8_t* rgb);

}  // namespace tmtest
