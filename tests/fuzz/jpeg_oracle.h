// The oracle of the JPEG reader harnesses: the same bytes decoded by libjpeg
// directly (buffered-image mode, every scan consumed, then the final
// picture as djpeg gives it), judged by what that decode met and read, not
// by the reader under test:
//  - damage libjpeg warns about (corrupt or cut data, an inconsistent
//    progression), or a failure of libjpeg; stray bytes it skips before a
//    marker are no damage wherever they lie (it pads nothing for them, and
//    djpeg's picture is that of the file without them);
//  - more scans than tv::kJpegMaxScans (the oracle stops counting there);
//  - a frame that names one component id twice (a scan cannot say which
//    of the two it means);
//  - scans that do not cover the frame once the end marker is met: a
//    sequential component never scanned, a progressive coefficient without
//    its last bit (libjpeg's coef_bits); to be refused before anything is
//    sized only when libjpeg met that end without damage;
//  - a frame beyond what the data holds: more pixels than
//    tv::kJpegPixelsPerByte for each byte between a scan header and the
//    marker that ends its data, less the bytes of it libjpeg skipped.
// `header` says what a reader must refuse before it sizes anything (its
// header call, or before the image is made); `whole` what it must refuse
// before it gives pixels. Frames of up to tvfuzz::kMaxPixels are decoded to
// `pixels`; larger ones are judged as long as their coefficients fit in
// kOracleCoefficientBytes.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}

#include "fuzz_input.h"
#include "wq_jpeg.h"
#include "wq_jpeg_scan.h"
#include "wq_limits.h"

namespace tvfuzz {

// The oracle's own coefficient buffers stay below this.
constexpr int64_t kOracleCoefficientBytes = int64_t(512) << 20;

// The reader probes (decodes before sizing) a file whose data is under this
// many times what its frame needs; beyond, the bytes it skips are counted
// as it decodes, so only the whole decode must refuse such a frame.
constexpr int64_t kReaderProbeMargin = 16;

struct JpegVerdict {
    std::string header;  // why a reader must refuse before it sizes anything; empty: it may take it
    std::string whole;   // why a reader must refuse to give pixels; empty: it may read it
    int64_t framePixels = 0;  // of the frame header, once read
    bool decoded = false;     // pixels hold libjpeg's picture
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels;
};

namespace oracle_detail {

struct Err {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char damage[JMSG_LENGTH_MAX];  // the first message of damage, or empty
    int64_t skipped;               // bytes of scan data skipped after the first scan header
    bool madeUpEnd;                // the file ended: libjpeg made up an end marker
    const uint8_t* file;           // the bytes decoded
    const std::vector<std::pair<size_t, size_t>>* scans;  // where scan data lies in them
};

inline void on_exit(j_common_ptr c) {
    longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
}

inline void on_message(j_common_ptr c, int level) {
    if (level != -1) return;
    auto* err = reinterpret_cast<Err*>(c->err);
    const auto* d = reinterpret_cast<j_decompress_ptr>(c);
    const int code = c->err->msg_code;
    if (code == JWRN_JPEG_EOF) err->madeUpEnd = true;
    if (code == JWRN_EXTRANEOUS_DATA) {
        // Before the first scan: skipped as djpeg skips them, not data.
        if (d->input_scan_number == 0) return;
        // Skipped bytes count against the data only where they lie in a
        // scan's data (libjpeg's source stands just past them): stray bytes
        // between segments were never data. The ranges follow the file.
        const int64_t n = int64_t(unsigned(c->err->msg_parm.i[0]));
        const int64_t start = int64_t(d->src->next_input_byte - err->file) - n;
        const auto after = std::upper_bound(
            err->scans->begin(), err->scans->end(), start,
            [](int64_t at, const std::pair<size_t, size_t>& r) { return at < int64_t(r.first); });
        if (after != err->scans->begin() && start < int64_t(std::prev(after)->second))
            err->skipped += n;
        return;
    }
    // Only the first message of damage is kept: a file of many restarts
    // may draw one at each.
    if (err->damage[0] != 0) return;
    char text[JMSG_LENGTH_MAX];
    c->err->format_message(c, text);
    const std::string t = text;
    const bool damage = t.rfind("Corrupt JPEG data", 0) == 0 ||
                        t.rfind("Premature end of JPEG file", 0) == 0 ||
                        t.rfind("Inconsistent progression sequence", 0) == 0;
    if (damage) std::snprintf(err->damage, sizeof err->damage, "%s", text);
}

// Bytes between each scan header and the marker (other than a restart)
// that ends its data, restart markers, stuffing and fill bytes counted: what the
// decoder may read at most. Stops at the end marker. `ranges` receives
// where each scan's data lies.
inline int64_t scan_bytes(const uint8_t* f, size_t n,
                          std::vector<std::pair<size_t, size_t>>* ranges) {
    int64_t total = 0;
    size_t i = 2;
    while (i + 1 < n) {
        if (f[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t code = f[i + 1];
        if (code == 0xFF) {
            ++i;
            continue;
        }
        if (code == 0xD9) break;
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            i += 2;
            continue;
        }
        if (i + 4 > n) break;
        // A length below 2 stands for none, as libjpeg skips such a segment.
        const size_t length = std::max<size_t>(size_t(f[i + 2]) << 8 | f[i + 3], 2);
        i += 2 + length;
        if (code != 0xDA) continue;
        // The data runs to the first 0xFF that, past any fill bytes of
        // 0xFF, is followed by neither a zero (a stuffed byte, as libjpeg's
        // decoders read FF FF .. FF 00) nor a restart code.
        const size_t start = i;
        for (;;) {
            while (i < n && f[i] != 0xFF) ++i;
            size_t next = i + 1;
            while (next < n && f[next] == 0xFF) ++next;
            if (next >= n) {
                i = n;
                break;
            }
            if (f[next] != 0x00 && !(f[next] >= 0xD0 && f[next] <= 0xD7))
                break;  // a marker, its fill bytes not data
            i = next + 1;
        }
        if (i > start) total += int64_t(i - start);
        ranges->emplace_back(start, i);
    }
    return total;
}

struct Ctx {
    jpeg_decompress_struct cinfo;
    Err err;
    std::vector<std::pair<size_t, size_t>> scanRanges;
    bool scanned[MAX_COMPONENTS];
    bool tooMany;
    bool reachedEnd;  // libjpeg met a real end marker
};

inline void note_scan(Ctx* o) {
    for (int i = 0; i < o->cinfo.comps_in_scan; ++i)
        o->scanned[o->cinfo.cur_comp_info[i]->component_index] = true;
    if (o->cinfo.input_scan_number > tv::kJpegMaxScans) o->tooMany = true;
}

// Returns false when libjpeg failed (`v` says so).
inline bool stage(Ctx* o, const uint8_t* data, size_t size, JpegVerdict* v) {
    o->cinfo.err = jpeg_std_error(&o->err.pub);
    o->err.file = data;
    o->err.scans = &o->scanRanges;
    o->err.pub.error_exit = on_exit;
    o->err.pub.emit_message = on_message;
    if (setjmp(o->err.jump)) return false;
    jpeg_create_decompress(&o->cinfo);
    jpeg_mem_src(&o->cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&o->cinfo, TRUE);
    note_scan(o);
    const int64_t w = o->cinfo.image_width, h = o->cinfo.image_height;
    v->framePixels = w * h;
    if (!tv::image_size_ok(w, h)) {
        v->header = v->whole = "frame beyond the system's limits";
        return true;
    }
    for (int c = 0; c < o->cinfo.num_components; ++c)
        for (int k = 0; k < c; ++k)
            if (o->cinfo.comp_info[k].component_id == o->cinfo.comp_info[c].component_id) {
                v->header = v->whole = "a component id named twice";
                return true;
            }
    const int64_t raw = scan_bytes(data, size, &o->scanRanges);
    const int64_t need = w * h / tv::kJpegPixelsPerByte + 1;
    // The readers' bound: more pixels than kJpegPixelsPerByte a byte (a
    // frame of exactly that many is taken on).
    if (w * h > raw * tv::kJpegPixelsPerByte) {
        v->header = v->whole = "frame beyond the bytes of its scans";
        return true;
    }
    int64_t coefficients = 0;
    for (int c = 0; c < o->cinfo.num_components; ++c)
        coefficients += int64_t(o->cinfo.comp_info[c].width_in_blocks + 2) *
                        (o->cinfo.comp_info[c].height_in_blocks + 2) * int64_t(sizeof(JBLOCK));
    if (coefficients > kOracleCoefficientBytes) return true;  // not judged
    o->cinfo.buffered_image = TRUE;
    jpeg_start_decompress(&o->cinfo);
    for (;;) {
        const int rc = jpeg_consume_input(&o->cinfo);
        if (rc == JPEG_REACHED_SOS) note_scan(o);
        if (o->tooMany) {
            v->header = v->whole = "more scans than the limit";
            return true;
        }
        if (rc == JPEG_REACHED_EOI || rc == JPEG_SUSPENDED) break;
    }
    o->reachedEnd = !o->err.madeUpEnd;
    bool covered = true;
    for (int c = 0; c < o->cinfo.num_components; ++c) {
        if (!o->scanned[c]) covered = false;
        if (o->cinfo.progressive_mode)
            for (int k = 0; k < DCTSIZE2; ++k)
                if (o->cinfo.coef_bits[c][k] != 0) covered = false;
    }
    if (o->reachedEnd && !covered) {
        v->whole = "scans that do not cover the frame";
        // The readers judge coverage by the markers as they lie, before
        // anything is decoded. libjpeg met this end marker cleanly only
        // when it met no damage: after damage it may have resynchronised
        // on a restart far past the marker that ends the data as it lies
        // (FF FF 61, a run of FF, a length past the end), and the readers
        // refuse the damage when they decode.
        if (o->err.damage[0] == 0) v->header = v->whole;
    }
    if (w * h > (raw - o->err.skipped) * tv::kJpegPixelsPerByte) {
        v->whole = "frame beyond the data its decoder reads";
        if (raw < kReaderProbeMargin * need && v->header.empty()) v->header = v->whole;
    }
    if (o->err.damage[0] != 0 && v->whole.empty()) v->whole = o->err.damage;
    if (!v->whole.empty() || w * h > kMaxPixels) return true;
    jpeg_start_output(&o->cinfo, o->cinfo.input_scan_number);
    v->width = int(o->cinfo.output_width);
    v->height = int(o->cinfo.output_height);
    v->components = o->cinfo.output_components;
    const size_t row = size_t(v->width) * size_t(v->components);
    v->pixels.assign(row * size_t(v->height), 0);
    while (o->cinfo.output_scanline < o->cinfo.output_height) {
        JSAMPROW r = v->pixels.data() + row * o->cinfo.output_scanline;
        jpeg_read_scanlines(&o->cinfo, &r, 1);
    }
    jpeg_finish_output(&o->cinfo);
    jpeg_finish_decompress(&o->cinfo);
    if (o->err.damage[0] != 0) {
        v->whole = o->err.damage;
        return true;
    }
    v->decoded = true;
    return true;
}

}  // namespace oracle_detail

inline JpegVerdict judge_jpeg(const uint8_t* data, size_t size) {
    JpegVerdict v;
    oracle_detail::Ctx o{};  // zeroed, as libjpeg's records must start
    if (!oracle_detail::stage(&o, data, size, &v)) {
        v = JpegVerdict{};
        v.whole = "libjpeg failed";
        // A failure in the header is the reader's own header failure too.
        if (o.cinfo.global_state == 0 || o.cinfo.input_scan_number == 0) v.header = v.whole;
    }
    jpeg_destroy_decompress(&o.cinfo);
    return v;
}

}  // namespace tvfuzz
