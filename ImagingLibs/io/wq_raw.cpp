/*
 * Identifies a camera raw file and describes it in two flat records the caller owns. get_raw_info
 * opens the path with its own LibRaw processor, while exif_tag collects the focal-plane values
 * LibRaw passes it during parsing. raw_info_sizes then works out the output size, small helpers
 * scale numbers and copy text into the int32 slots, and raw_fill_color_space replaces the selector
 * with a matrix. That order matters: the selector shares a slot with the first matrix entry, so it
 * must be read before the fill.
 */
#include "wq_raw.h"

#include <libraw/libraw.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <strings.h>

#include "wq_libraw.h"
#include "wq_source_file.h"
#include "wq_log.h"

// Takes chromaticity x from a cubic in 1/T, with separate coefficients above 7000 K, and y from
// the daylight parabola, then scales to Y = 1. For 6500 K, x is about 0.3128 and y about 0.3292,
// giving roughly 0.950, 1, 1.088.
extern "C" void dclib_kelvin2XYZ(int32_t kelvin, float xyz[3]) {
    const float t = static_cast<float>(kelvin);
    const float t2 = t * t;
    const float t3 = t2 * t;
    float x;
    if (t <= 7000.0f)
        x = static_cast<float>(-4.607e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063);
    else
        x = static_cast<float>(-2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.23704);
    const float x2 = x * x;
    const float y = static_cast<float>(2.87 * x - 3.0 * x2 - 0.275);
    if (y == 0.0f) return;
    xyz[0] = x / y;
    xyz[1] = 1.0f;
    xyz[2] = (1.0f - x - y) / y;
}

extern "C" void raw_fill_color_space(ColorSpaceInfo* cs) {
    static const float kSrgb[9] = {0.412453f, 0.357580f, 0.180423f, 0.212671f, 0.715160f,
                                   0.072169f, 0.019334f, 0.119193f, 0.950227f};
    static const float kAdobe[9] = {0.5767f,   0.18556f,  0.188212f, 0.297361f, 0.627355f,
                                    0.075285f, 0.027033f, 0.070688f, 0.991248f};
    static const float kProPhoto[9] = {0.797675f, 0.135192f, 0.031353f, 0.28804f, 0.711874f,
                                       0.000086f, 0.0f,      0.0f,      0.82521f};
    // Saved first because v[0] is both the selector and the first matrix entry. Set the selector
    // again before another call on the same record: a filled sRGB or Adobe matrix starts with a
    // value below 1 and would read as sRGB.
    const float selector = cs->v[0];
    for (int i = 1; i < 9; ++i) cs->v[i] = kSrgb[i];
    cs->v[9] = 0.9504f;
    cs->v[10] = 1.0f;
    cs->v[11] = 1.08896f;
    // Written as a negation so that NaN takes the sRGB path along with zero and negative
    // selectors.
    if (!(selector > 0.0f)) {
        cs->v[0] = kSrgb[0];
        return;
    }
    const int sel = static_cast<int>(selector);
    if (sel == 2 || sel == 3) {
        for (int i = 0; i < 9; ++i) cs->v[i] = kProPhoto[i];
        if (sel == 2) {
            cs->v[9] = 0.9643f;
            cs->v[11] = 0.8251f;
        } else {
            cs->v[9] = cs->v[11] = 4.0f * selector;
        }
    } else if (sel == 0) {
        // A selector between 0 and 1 is not used; it keeps sRGB.
        cs->v[0] = kSrgb[0];
    } else {
        // Selector 1 and any from 4 up land here; the white point stays the one set above.
        for (int i = 0; i < 9; ++i) cs->v[i] = kAdobe[i];
    }
}

namespace tv {

int32_t raw_orientation_code(int32_t flip) {
    // 3600 is a multiple of 360, so adding it lifts negative angles without changing them: -90
    // becomes 3510, leaves 270 and returns 5. The second step covers angles below -3600.
    const int32_t d = ((flip + 3600) % 360 + 360) % 360;
    if (d == 90) return 6;
    if (d == 270) return 5;
    if (d == 180) return 3;
    return flip;
}

void raw_exif_date(int64_t seconds, char out[20]) {
    std::memset(out, 0, 20);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) {
        std::memcpy(out, "1970:01:01 00:00:00", 19);
        return;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", (tmv.tm_year + 1900) % 10000,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    // Copies 19 characters; the twentieth byte stays zero from the memset and ends the text.
    std::memcpy(out, buf, 19);
}

}  // namespace tv

namespace {

// The focal-plane resolution is not among libraw's identification results;
// the EXIF parser hands every tag to this callback on the way.
struct FocalPlane {
    double xres = 0.0;
    int unit = 0;
};

// 0x4949 is TIFF's "II" mark, little-endian; any other order is read as big-endian. The top byte
// is cast before its shift so that it cannot run into an int's sign bit.
uint32_t get_u32(const unsigned char* b, int order) {
    return order == 0x4949 ? (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24)
                           : (static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
}

void exif_tag(void* ctx, int tag, int type, int len, unsigned int ord, void* ifp, INT64) {
    auto* fp = static_cast<FocalPlane*>(ctx);
    auto* s = static_cast<LibRaw_abstract_datastream*>(ifp);
    // Compares the low 16 bits, ignoring anything the caller of the handler carries above the tag
    // number.
    const int t = tag & 0xffff;
    unsigned char b[8];
    if (t == 0xa20e && (type == 5 || type == 10) && len >= 1) {
        if (s->read(b, 1, 8) != 8) return;
        const uint32_t num = get_u32(b, ord), den = get_u32(b + 4, ord);
        // A zero denominator or a short read leaves the resolution at its default of 0.
        if (den) fp->xres = static_cast<double>(num) / den;
    } else if (t == 0xa210 && type == 3 && len >= 1) {
        if (s->read(b, 1, 2) != 2) return;
        fp->unit = ord == 0x4949 ? (b[0] | b[1] << 8) : (b[0] << 8 | b[1]);
    }
}

// Zero-fills the field, then copies at most its size. A text that fills the field has no
// terminating zero, so readers must limit themselves to the field's length.
void put_text(int32_t* dst, size_t bytes, const char* text) {
    char* p = reinterpret_cast<char*>(dst);
    std::memset(p, 0, bytes);
    std::memcpy(p, text, strnlen(text, bytes));
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int32_t trunc_scaled(double v) {
    const double s = v * 100000.0;
    // Checked before the cast, since converting an out-of-range double to int32 is undefined; NaN
    // fails the test too and gives 0. The cast truncates: f/2.8 held as a float yields 279999, not
    // 280000.
    if (!(s > -2147483648.0 && s < 2147483647.0)) return 0;
    return static_cast<int32_t>(s);
}

}  // namespace

tv::RawInfoSizes tv::raw_info_sizes(WQLibRaw& raw, bool ycbcr) {
    const auto& S = raw.imgdata.sizes;
    auto& IO = raw.internal().internal_output_params;
    RawInfoSizes out;
    int64_t idw = S.width, idh = S.height;
    if (ycbcr) {
        idw += idw & 1;
        idh += idh & 1;
    }
    out.id_width = idw;
    out.id_height = idh;

    int64_t W = idw, H = idh;
    if (IO.fuji_width) {
        const int fw = IO.fuji_width - 1;
        // Changes the processor itself, so call this function once per opened file: a second call
        // would subtract another 1. With a fuji_width of 2001 and a height of 3500, fw is 2000 and
        // the output is 2828 x 2121.
        IO.fuji_width = static_cast<ushort>(fw);
        W = static_cast<uint16_t>(static_cast<int>(fw / 0.7071067811865476));
        H = static_cast<uint16_t>(static_cast<int>((idh - fw) / 0.7071067811865476));
    }
    const double aspect = S.pixel_aspect;
    // The positive test keeps zero and NaN out of the division. An aspect of 0.5 turns a height of
    // 1000 into 2000, while the width stays.
    if (aspect != 1.0 && aspect > 0.0) {
        // Stretched sizes beyond a 16-bit dimension cannot be produced.
        if (aspect < 1.0)
            H = std::min<int64_t>(static_cast<int64_t>(idh / aspect + 0.5), 65535);
        else
            W = std::min<int64_t>(static_cast<int64_t>(idw * aspect + 0.5), 65535);
    }
    out.orientation = raw_orientation_code(S.flip);
    // Codes 5 and 6 have bit 2 set and are quarter turns; 3, a half turn, keeps width and height
    // in place.
    if (out.orientation & 4) std::swap(W, H);
    out.width = W;
    out.height = H;
    return out;
}

extern "C" int32_t get_raw_info(const char* path, ColorSpaceInfo* colorSpace, RawInfo* info) {
    if (!path) return kRawCannotOpen;
    // Opened to tell an unreadable path (-1) from an unrecognised file (-2). The records are
    // checked afterwards, so a missing file gives -1 even when they are null.
    FILE* f = tv::open_source(path);
    if (!f) return kRawCannotOpen;
    std::fclose(f);
    if (!info || !colorSpace) return kRawNotRaw;

    std::unique_ptr<WQLibRaw> raw;
    try {
        raw = std::make_unique<WQLibRaw>(LIBRAW_OPTIONS_NONE);
    } catch (const std::bad_alloc&) {
        // Without a processor nothing can be identified.
        return kRawNotRaw;
    }
    FocalPlane fp;
    // Registered before open_file, because the tags are parsed during that call.
    raw->set_exifparser_handler(&exif_tag, &fp);
    auto& P = raw->imgdata.params;
    P.user_mul[0] = P.user_mul[1] = 1.0f;
    if (static_cast<int>(colorSpace->v[0]) == 3) P.output_color = 0;
    const int rc = raw->open_file(path);
    auto& U = raw->internal().unpacker_data;
    // Written before rc is checked, so an unrecognised file still reports it. Compression 7, 14
    // bits and 1 sample pack to 0x070E01.
    info->v[15] = static_cast<int32_t>(U.tiff_compress << 16 | (U.tiff_bps & 0xff) << 8 |
                                       (U.tiff_samples & 0xff));
    const auto& S = raw->imgdata.sizes;
    const auto& I = raw->imgdata.idata;
    wq_log("get_raw_info: %s: %d, samples %u, bits %u, %s %s\n", path, rc, U.tiff_samples,
           U.tiff_bps, I.make, I.model);
    if (rc != LIBRAW_SUCCESS || S.width == 0 || S.height == 0) return kRawNotRaw;

    const bool ycbcr = std::strcmp(raw->unpack_function_name(), "kodak_ycbcr_load_raw()") == 0;
    const tv::RawInfoSizes sz = tv::raw_info_sizes(*raw, ycbcr);
    // The decoder size is stored without the exchange for orientation. raw_convert2 takes its
    // output capacity from the larger of this area and that of v[0] x v[1], so both pairs must
    // stay consistent.
    info->v[4] = static_cast<int32_t>(sz.id_width);
    info->v[5] = static_cast<int32_t>(sz.id_height);
    const int32_t orient = sz.orientation;
    info->v[18] = orient;
    info->v[0] = static_cast<int32_t>(sz.width);
    info->v[1] = static_cast<int32_t>(sz.height);
    info->v[2] = 3;
    info->v[3] = 16;
    info->v[6] = 32;
    const auto& O = raw->imgdata.other;
    info->v[7] = trunc_scaled(O.shutter);
    info->v[8] = trunc_scaled(O.aperture);
    // The upper bound lies below the int32 limit, so the cast cannot overflow.
    info->v[9] = O.iso_speed > 0.0f && O.iso_speed < 2.1e9f ? static_cast<int32_t>(O.iso_speed) : 0;
    info->v[11] = trunc_scaled(O.focal_len);
    info->v[12] = raw->imgdata.lens.FocalLengthIn35mmFormat;
    info->v[13] = trunc_scaled(fp.xres);
    info->v[14] = fp.unit;
    const auto& T = raw->imgdata.thumbnail;
    // Offsets past 2 GiB cannot be told in an int32 field; 0 says "none".
    const INT64 toff = raw->internal().internal_data.toffset;
    info->v[16] = toff > 0 && toff <= INT32_MAX ? static_cast<int32_t>(toff) : 0;
    info->v[17] = T.tlength <= INT32_MAX ? static_cast<int32_t>(T.tlength) : 0;

    char camera[130];
    snprintf(camera, sizeof camera, "%s %s", I.make, I.model);
    put_text(&info->v[35], 64, camera);
    char date[20];
    tv::raw_exif_date(static_cast<int64_t>(O.timestamp), date);
    put_text(&info->v[51], 20, date);
    put_text(&info->v[56], 64, raw->imgdata.lens.Lens);

    raw_fill_color_space(colorSpace);

    bool matrix = false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) matrix = matrix || raw->imgdata.color.cam_xyz[r][c] != 0.0f;
    info->v[10] = matrix ? 1 : 0;
    static const char* const k45[] = {"Canon EOS-1D",   "Phase One P45", "Phase One P25",
                                      "Phase One P20",  "Phase One P30", "Phase One P 45",
                                      "Phase One P 15", "Phase One P 30"};
    // Prefix matches on the untruncated name, so longer model names such as "Canon EOS-1D X" match
    // too. A match overrides the matrix result, even 0.
    for (const char* p : k45)
        if (starts_with(camera, p)) info->v[10] = 45;
    wq_log("get_raw_info: %s: %d x %d, orientation %d\n", camera, info->v[0], info->v[1], orient);
    // Entries 19 to 34 have not been written here and keep what the caller had in them.
    return kRawIdentified;
}
