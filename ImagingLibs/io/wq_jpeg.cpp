#include "wq_jpeg.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// jpeglib.h first: its configuration decides which messages jerror.h lists.
extern "C" {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}

#include "wq_jpeg_scan.h"
#include "wq_limits.h"
#include "wq_replace.h"
#include "wq_xmp.h"
#include "wq_source_file.h"
#include "wq_log.h"

// libjpeg reports fatal errors by calling error_exit, which must not return.
// We leave through longjmp back to the function that called libjpeg. To keep
// that jump sound, every libjpeg call sits in a small C-style function
// ("stage") whose only state lives in a plain context record owned by its
// caller: no C++ object with a destructor is alive between the setjmp and
// the libjpeg calls, and nothing the caller needs for clean-up is a local of
// the stage. The caller then destroys the libjpeg object, frees the buffers
// and closes the file on every path.

namespace {

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;  // per call, so calls on different threads do not collide
    void (*printMessage)(j_common_ptr, int);  // libjpeg's own
    tv::JpegDataCount* count;                 // the data a decoder reads from memory, or null
    int verdict;                              // what the call returns after the jump (-3 when 0)
};

void gere_jpeglib_erreur(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings are printed as libjpeg prints them, except those of damaged data
// (cut short, corrupt): libjpeg would go on and pad the image with grey, so
// they end the call as a fatal error does. Stray bytes skipped after the
// first scan header come off the data that must hold the frame where they
// lie in a scan's data.
void jpeg_message(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (level == -1 && cinfo->is_decompressor &&
        tv::jpeg_warning_before_first_scan(*reinterpret_cast<j_decompress_ptr>(cinfo))) {
        err->printMessage(cinfo, level);
        return;
    }
    if (level == -1) {
        if (tv::jpeg_warning_ends_read(err->pub)) {
            err->verdict = tv::jpeg_warning_ends_data(err->pub.msg_code) ? -6 : -3;
            gere_jpeglib_erreur(cinfo);
        }
        if (err->pub.msg_code == JWRN_EXTRANEOUS_DATA && err->count && cinfo->is_decompressor &&
            !tv::jpeg_data_skipped(*reinterpret_cast<j_decompress_ptr>(cinfo), err->count)) {
            err->verdict = -4;
            gere_jpeglib_erreur(cinfo);
        }
    }
    err->printMessage(cinfo, level);
}

// libjpeg's refusal of a file it does not decode rather than of a damaged
// one: samples of other than 8 bits, lossless or hierarchical coding. Null
// for every other failure.
const char* unsupported_jpeg(const jpeg_error_mgr& err) {
    if (err.msg_code == JERR_BAD_PRECISION) return "unsupported JPEG: samples of other than 8 bits";
    if (err.msg_code == JERR_SOF_UNSUPPORTED)
        return "unsupported JPEG: lossless or hierarchical coding";
    return nullptr;
}

void install_error_manager(JpegError* err, tv::JpegDataCount* count = nullptr) {
    jpeg_std_error(&err->pub);
    err->printMessage = err->pub.emit_message;
    err->pub.error_exit = gere_jpeglib_erreur;
    err->pub.emit_message = jpeg_message;
    err->count = count;
    err->verdict = 0;
}

// Memory source for wqread_jpg_thumbnail.
struct ThumbSource {
    jpeg_source_mgr pub;
    const JOCTET* data;
    size_t length;
};

void thumbnail_src_init(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<ThumbSource*>(cinfo->src);
    s->pub.next_input_byte = s->data;
    s->pub.bytes_in_buffer = s->length;
}

// Reached only when the decoder wants bytes past the end of the data: the
// thumbnail is truncated or corrupt, and there is nothing more to give.
boolean thumbnail_src_fill(j_decompress_ptr cinfo) {
    ERREXIT(cinfo, JERR_INPUT_EOF);
    return FALSE;
}

void thumbnail_src_skip(j_decompress_ptr cinfo, long n) {
    if (n <= 0) return;
    auto* s = reinterpret_cast<ThumbSource*>(cinfo->src);
    const size_t k = size_t(n) < s->pub.bytes_in_buffer ? size_t(n) : s->pub.bytes_in_buffer;
    s->pub.next_input_byte += k;
    s->pub.bytes_in_buffer -= k;
}

void thumbnail_src_term(j_decompress_ptr) {}

// Counts the entropy-coded bytes of a JPEG stream fed in pieces, from just
// after a scan header: a padded file (comments, application data between
// scans) must not pass for one whose data can hold a huge frame. In
// arithmetic-coded data, zero bytes count only once a byte other than zero
// follows them before the next marker: at a marker the decoder supplies
// zeros itself, so zeros there are the same as no bytes at all.
struct EntropyCounter {
    enum State { kData, kDataFF, kGap, kGapFF, kLength1, kLength2, kSkip, kEnd };
    State state = kData;
    bool arithmetic = false;
    int marker = 0;
    size_t skip = 0;
    int64_t zeros = 0;  // arithmetic coding: zero bytes not yet followed by data
    int64_t count = 0;

    void data_byte() {
        count += zeros + 1;
        zeros = 0;
    }

    // The segment of `marker` (its length field read) is over.
    void segment_done() { state = marker == 0xDA ? kData : kGap; }

    // A marker code after 0xFF, in a scan or between segments.
    void on_code(uint8_t b) {
        zeros = 0;
        if (b == 0xD9) {
            state = kEnd;
        } else if (b == 0x00 || b == 0x01 || (b >= 0xD0 && b <= 0xD8)) {
            state = kGap;  // stuffing outside a scan, TEM, RSTn, SOI: no segment
        } else {
            marker = b;
            state = kLength1;
        }
    }

    void feed(const uint8_t* p, size_t n, int64_t enough) {
        for (size_t i = 0; i < n && state != kEnd && count < enough; ++i) {
            const uint8_t b = p[i];
            switch (state) {
                case kData:
                    if (b == 0xFF)
                        state = kDataFF;
                    else if (b == 0x00 && arithmetic)
                        ++zeros;
                    else
                        data_byte();
                    break;
                case kDataFF:
                    if (b == 0x00) {
                        data_byte();  // a stuffed 0xFF
                        state = kData;
                    } else if (b >= 0xD0 && b <= 0xD7) {
                        zeros = 0;
                        state = kData;  // restart marker: the scan goes on
                    } else if (b != 0xFF) {
                        on_code(b);
                    }
                    break;
                case kGap:  // bytes other than 0xFF here are garbage
                    if (b == 0xFF) state = kGapFF;
                    break;
                case kGapFF:
                    if (b != 0xFF) on_code(b);
                    break;
                case kLength1:
                    skip = size_t(b) << 8;
                    state = kLength2;
                    break;
                case kLength2:
                    skip |= b;
                    skip = skip >= 2 ? skip - 2 : 0;
                    if (skip == 0)
                        segment_done();
                    else
                        state = kSkip;
                    break;
                case kSkip: {
                    const size_t k = std::min(skip, n - i);
                    skip -= k;
                    i += k - 1;
                    if (skip == 0) segment_done();
                    break;
                }
                case kEnd:
                    break;
            }
        }
    }
};

// The entropy-coded bytes a frame of width x height needs to pass the check.
int64_t bytes_needed(int64_t width, int64_t height) {
    const int64_t pixels = tv::checked_product({width, height});
    return pixels < 0 ? INT64_MAX : pixels / tv::kJpegPixelsPerByte + 1;
}

// Data this many times what the frame needs is not probed before the frame
// is sized: a photograph holds a hundred times and more (a byte for a few
// pixels), and skipped bytes are then counted while it decodes. Only a file
// that barely holds its frame is decoded twice.
constexpr int64_t kProbeMargin = 16;

struct ReadCtx {
    jpeg_decompress_struct cinfo;
    JpegError err;
    ThumbSource src;
    tv::JpegDataCount count;
    JSAMPLE* row;         // freed by the caller
    bool wantProbe;       // infojpg: the data barely holds the frame
    const char* problem;  // why the read was refused, when libjpeg does not say
};

struct WriteCtx {
    jpeg_compress_struct cinfo;
    JpegError err;
};

// The ICC profile of the kept APP2 markers. Returns its length (0 for an
// empty one), or -1 when there is no complete, consistent profile. With
// `out`, each chunk's payload is copied to the place its sequence number
// gives.
int64_t assemble_icc(jpeg_saved_marker_ptr markers, uint8_t* out) {
    static const char kTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    unsigned count = 0;
    bool any = false;
    bool seen[256] = {};
    size_t length[256] = {};
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || m->data_length < 14 || memcmp(m->data, kTag, 12) != 0)
            continue;
        if (!any) {
            count = m->data[13];
            any = true;
        } else if (m->data[13] != count) {
            return -1;
        }
        unsigned seq = m->data[12];
        if (count == 1 && seq == 0) seq = 1;
        if (seq == 0 || seq > count || seen[seq]) return -1;
        seen[seq] = true;
        length[seq] = m->data_length - 14;
    }
    if (!any || count < 1) return -1;
    int64_t total = 0;
    size_t offset[256] = {};
    for (unsigned s = 1; s <= count; ++s) {
        if (!seen[s]) return -1;
        offset[s] = size_t(total);
        total += int64_t(length[s]);
    }
    if (out && total > 0) {
        for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
            if (m->marker != JPEG_APP0 + 2 || m->data_length < 14 || memcmp(m->data, kTag, 12) != 0)
                continue;
            unsigned seq = m->data[12];
            if (count == 1 && seq == 0) seq = 1;
            memcpy(out + offset[seq], m->data + 14, m->data_length - 14);
        }
    }
    return total;
}

// The entropy-coded bytes after the first scan header of a file whose
// header has just been read: libjpeg's buffer, then the rest of the file,
// read only as far as the frame needs.
int64_t entropy_bytes_of_file(ReadCtx* c, FILE* f) {
    const int64_t need = bytes_needed(c->cinfo.image_width, c->cinfo.image_height);
    const int64_t enough = need > INT64_MAX / kProbeMargin ? INT64_MAX : need * kProbeMargin;
    EntropyCounter counter;
    counter.arithmetic = c->cinfo.arith_code != 0;
    counter.feed(c->cinfo.src->next_input_byte, c->cinfo.src->bytes_in_buffer, enough);
    uint8_t buf[16384];
    while (counter.state != EntropyCounter::kEnd && counter.count < enough) {
        const size_t n = fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        counter.feed(buf, n, enough);
    }
    return counter.count;
}

// Stage: header of a file, the image record and/or the profile.
int read_header_stage(ReadCtx* c, FILE* f, ImageInfoRecord* info, uint8_t* profile) {
    c->cinfo.err = &c->err.pub;
    install_error_manager(&c->err);
    if (setjmp(c->err.jump)) return -3;
    jpeg_create_decompress(&c->cinfo);
    jpeg_save_markers(&c->cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_stdio_src(&c->cinfo, f);
    jpeg_read_header(&c->cinfo, TRUE);
    const int64_t icc = assemble_icc(c->cinfo.marker_list, profile);
    if (info) {
        jpeg_calc_output_dimensions(&c->cinfo);
        info->width = int32_t(c->cinfo.image_width);
        info->height = int32_t(c->cinfo.image_height);
        info->samplesPerPixel = c->cinfo.output_components;
        info->bitsPerSample = 8;
        info->xResolution = c->cinfo.X_density;
        info->yResolution = c->cinfo.Y_density;
        if (icc > 0 && icc <= INT32_MAX) info->iccLength = int32_t(icc);
        if (!tv::image_size_ok(c->cinfo.image_width, c->cinfo.image_height)) return -4;
        const int64_t data = entropy_bytes_of_file(c, f);
        if (tv::jpeg_frame_check(c->cinfo.image_width, c->cinfo.image_height,
                                 c->cinfo.arith_code != 0, data) < 0)
            return -4;
        c->wantProbe =
            data / kProbeMargin < bytes_needed(c->cinfo.image_width, c->cinfo.image_height);
        return 8;
    }
    return icc > 0 && icc <= INT32_MAX ? int(icc) : 0;
}

// What the writer puts between the JFIF marker and the image.
struct WritePlan {
    const uint8_t* exif;  // "Exif\0\0" and the block
    size_t exifLen;
    const uint8_t* iptc;  // the complete APP13 payload
    size_t iptcLen;
    const uint8_t* xmp;  // namespace identifier and packet
    size_t xmpLen;
    const uint8_t* icc;
    size_t iccLen;
    uint8_t* row;             // row buffer for 16-bit input
    const JpegRowGate* gate;  // rows still being made, or null
    bool abandoned;           // the gate said the rows will never come
};

// Stage: the whole compression.
int write_stage(WriteCtx* c, FILE* f, const ImageInfoRecord* info, int quality, int32_t rowLength,
                const void* pixels, WritePlan* plan) {
    c->cinfo.err = &c->err.pub;
    install_error_manager(&c->err);
    if (setjmp(c->err.jump)) return -3;
    jpeg_create_compress(&c->cinfo);
    jpeg_stdio_dest(&c->cinfo, f);
    c->cinfo.image_width = JDIMENSION(info->width);
    c->cinfo.image_height = JDIMENSION(info->height);
    c->cinfo.input_components = info->samplesPerPixel;
    c->cinfo.in_color_space = info->samplesPerPixel > 1 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c->cinfo);
    c->cinfo.density_unit = 1;
    c->cinfo.X_density = UINT16(info->xResolution);
    c->cinfo.Y_density = UINT16(info->yResolution);
    jpeg_set_quality(&c->cinfo, quality, TRUE);
    jpeg_start_compress(&c->cinfo, TRUE);

    if (plan->exifLen)
        jpeg_write_marker(&c->cinfo, JPEG_APP0 + 1, plan->exif, unsigned(plan->exifLen));
    if (plan->iptcLen)
        jpeg_write_marker(&c->cinfo, JPEG_APP0 + 13, plan->iptc, unsigned(plan->iptcLen));
    if (plan->xmpLen)
        jpeg_write_marker(&c->cinfo, JPEG_APP0 + 1, plan->xmp, unsigned(plan->xmpLen));
    if (plan->iccLen) {
        // 65519 = 65535 - 2 (length field) - 14 (chunk header): full markers.
        const size_t chunk = 65519;
        const unsigned chunks = unsigned((plan->iccLen + chunk - 1) / chunk);
        static const char kTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
        for (unsigned i = 1; i <= chunks; ++i) {
            const size_t start = (i - 1) * chunk;
            const size_t n = plan->iccLen - start < chunk ? plan->iccLen - start : chunk;
            jpeg_write_m_header(&c->cinfo, JPEG_APP0 + 2, unsigned(n + 14));
            for (int k = 0; k < 12; ++k) jpeg_write_m_byte(&c->cinfo, kTag[k]);
            jpeg_write_m_byte(&c->cinfo, int(i));
            jpeg_write_m_byte(&c->cinfo, int(chunks));
            for (size_t k = 0; k < n; ++k) jpeg_write_m_byte(&c->cinfo, plan->icc[start + k]);
        }
    }

    int32_t ready = plan->gate ? 0 : int32_t(c->cinfo.image_height);
    while (c->cinfo.next_scanline < c->cinfo.image_height) {
        JSAMPROW r;
        const size_t y = c->cinfo.next_scanline;
        if (int32_t(y) >= ready) {
            ready = plan->gate->wait(plan->gate->context, int32_t(y) + 1);
            if (ready <= int32_t(y)) {
                plan->abandoned = true;
                return -3;
            }
        }
        if (info->from16Bits == 0) {
            r = const_cast<JSAMPROW>(static_cast<const JSAMPLE*>(pixels) + y * size_t(rowLength));
        } else {
            const uint16_t* s = static_cast<const uint16_t*>(pixels) + y * size_t(rowLength);
            // Only the row's samples: padding after the last row need not be there.
            const int32_t n = info->width * info->samplesPerPixel;
            for (int32_t i = 0; i < n; ++i) plan->row[i] = uint8_t(s[i] >> 8);
            r = plan->row;
        }
        jpeg_write_scanlines(&c->cinfo, &r, 1);
    }
    jpeg_finish_compress(&c->cinfo);
    return int(c->cinfo.next_scanline);
}

bool dark_row(const JSAMPLE* row, size_t R, int C) {
    for (size_t p = 0; p + size_t(C) <= R; p += size_t(C))
        if (int(row[p]) + row[p + size_t(C / 2)] + row[p + size_t(C) - 1] > 30) return false;
    return true;
}

// Stage: decoding from memory.
int thumbnail_stage(ReadCtx* c, const uint8_t* data, size_t length, int32_t mode, int32_t* width,
                    int32_t* height, int32_t* components, int32_t givenRow, uint8_t* out) {
    c->cinfo.err = &c->err.pub;
    install_error_manager(&c->err, &c->count);
    if (setjmp(c->err.jump)) return c->err.verdict == -4 ? -4 : -3;
    jpeg_create_decompress(&c->cinfo);
    c->src.data = data;
    c->src.length = length;
    c->src.pub.init_source = thumbnail_src_init;
    c->src.pub.fill_input_buffer = thumbnail_src_fill;
    c->src.pub.skip_input_data = thumbnail_src_skip;
    c->src.pub.resync_to_restart = jpeg_resync_to_restart;
    c->src.pub.term_source = thumbnail_src_term;
    c->cinfo.src = &c->src.pub;
    jpeg_read_header(&c->cinfo, TRUE);
    jpeg_calc_output_dimensions(&c->cinfo);
    if (tv::jpeg_count_data(c->cinfo, data, length, &c->count) < 0) return -4;
    // Before the caller sizes a buffer from the header (mode 1) or the image
    // is decoded: what the decoder reads must hold the frame.
    if (const int32_t probe = tv::jpeg_probe_data(data, length); probe < 0) {
        c->problem = tv::jpeg_scan_problem(probe);
        return probe == -4 ? -4 : -3;
    }
    if (mode == 1) {
        *width = int32_t(c->cinfo.output_width);
        *height = int32_t(c->cinfo.output_height);
        *components = c->cinfo.output_components;
        return int32_t(c->cinfo.output_height);
    }
    jpeg_start_decompress(&c->cinfo);
    const int C = c->cinfo.output_components;
    const int64_t H = c->cinfo.output_height;
    int64_t R = int64_t(c->cinfo.output_width) * C;
    const bool exchange = givenRow > 0;
    if (exchange && givenRow > R) R = givenRow;
    if (R * H > INT32_MAX) return -4;
    c->row = static_cast<JSAMPLE*>(calloc(size_t(R), 1));
    if (!c->row) return -4;

    int64_t rows = 0, top = 0, bottom = 0;
    bool topDone = false;
    while (c->cinfo.output_scanline < c->cinfo.output_height) {
        JSAMPROW r = c->row;
        jpeg_read_scanlines(&c->cinfo, &r, 1);
        uint8_t* dst = out + rows * R;
        if (exchange) {
            memcpy(dst, c->row, size_t(R));
            for (int64_t p = 0; p + C <= R; p += C) {
                dst[p] = c->row[p + C - 1];
                dst[p + C / 2] = c->row[p + C / 2];
                dst[p + C - 1] = c->row[p];
            }
        } else {
            memcpy(dst, c->row, size_t(R));
        }
        ++rows;
        if (mode == 2) {
            const bool dark = dark_row(c->row, size_t(R), C);
            if (!topDone) {
                if (dark)
                    ++top;
                else
                    topDone = true;
            }
            const int64_t limit = H - top - 2;
            if (top > 0 && limit >= 0 && rows > limit) bottom = dark ? bottom + 1 : 0;
        }
    }
    jpeg_finish_decompress(&c->cinfo);
    if (mode != 2) {
        *height = int32_t(H);
    } else if (top + bottom > 0 && top + bottom < H / 4) {
        const int64_t kept = H - top - bottom;
        *height = int32_t(kept);
        memmove(out, out + top * R, size_t(kept * R));
    }
    return int32_t(rows * R);
}

// The probe's coefficient buffers: the decoder asks for the whole image's
// coefficients and is given one window of rows, used again for every row.
// What it reads from the data does not depend on what they hold as long as
// no scan refines AC coefficients. When one does (`nonZero` set), the window
// is backed by one bit a coefficient that says whether it is not zero: an AC
// refinement reads a correction bit for each coefficient that is not zero
// and counts zero ones in its runs, and reads nothing else of them, so the
// decoder reads the data exactly as it would over the whole coefficients.
struct ScratchBlocks {
    JBLOCKARRAY rows;
    JDIMENSION rowCount;  // rows of the window
    JDIMENSION blocksPerRow;
    JDIMENSION totalRows;  // rows of the whole array
    uint64_t* nonZero;     // a word a block, or null
    JDIMENSION loadedStart;
    JDIMENSION loadedCount;  // rows of the window that stand for rows of the array
    int loadedSs, loadedSe;  // the band (zigzag indices) the window holds
};

struct ProbeMemory {
    bool keepNonZero;  // set before jpeg_start_decompress
};

jvirt_barray_ptr scratch_request(j_common_ptr cinfo, int pool, boolean, JDIMENSION blocksPerRow,
                                 JDIMENSION numRows, JDIMENSION maxAccess) {
    auto* s =
        static_cast<ScratchBlocks*>(cinfo->mem->alloc_small(cinfo, pool, sizeof(ScratchBlocks)));
    s->rows = cinfo->mem->alloc_barray(cinfo, pool, blocksPerRow, maxAccess);
    s->rowCount = maxAccess;
    s->blocksPerRow = blocksPerRow;
    s->totalRows = numRows;
    s->nonZero = nullptr;
    s->loadedStart = s->loadedCount = 0;
    s->loadedSs = 1;
    s->loadedSe = 0;
    const auto* memory = static_cast<const ProbeMemory*>(cinfo->client_data);
    if (memory && memory->keepNonZero) {
        const int64_t words = tv::checked_product({blocksPerRow, numRows});
        if (words < 0 || uint64_t(words) > SIZE_MAX / 8) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
        // alloc_large takes at most about a gigabyte in one piece; the
        // frame's limits keep the words far below.
        s->nonZero =
            static_cast<uint64_t*>(cinfo->mem->alloc_large(cinfo, pool, size_t(words) * 8));
        memset(s->nonZero, 0, size_t(words) * 8);
    }
    return reinterpret_cast<jvirt_barray_ptr>(s);
}

// Where the coefficient of zigzag index k stands in a block.
constexpr int kNaturalOrder[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// With `nonZero`, only the band of the scan being read travels between the
// window and the bits (a scan reads and writes no coefficient outside its
// band, and a DC scan none that a refinement depends on), so a script of
// many narrow scans costs a bit a block for each.
JBLOCKARRAY scratch_access(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION startRow,
                           JDIMENSION rowCount, boolean) {
    auto* s = reinterpret_cast<ScratchBlocks*>(array);
    if (rowCount > s->rowCount) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    if (!s->nonZero) return s->rows;
    if (startRow > s->totalRows || rowCount > s->totalRows - startRow)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int ss = std::clamp(d->Ss, 1, DCTSIZE2 - 1), se = std::clamp(d->Se, 0, DCTSIZE2 - 1);
    if (d->Ss == 0) return s->rows;
    if (s->loadedCount > 0 && s->loadedStart == startRow && s->loadedCount == rowCount &&
        s->loadedSs == ss && s->loadedSe == se)
        return s->rows;
    for (JDIMENSION r = 0; r < s->loadedCount; ++r) {
        uint64_t* word = s->nonZero + size_t(s->loadedStart + r) * s->blocksPerRow;
        for (JDIMENSION b = 0; b < s->blocksPerRow; ++b) {
            const JCOEF* coef = s->rows[r][b];
            uint64_t bits = word[b];
            for (int k = s->loadedSs; k <= s->loadedSe; ++k) {
                const int at = kNaturalOrder[k];
                bits = (bits & ~(uint64_t(1) << at)) | uint64_t(coef[at] != 0) << at;
            }
            word[b] = bits;
        }
    }
    for (JDIMENSION r = 0; r < rowCount; ++r) {
        const uint64_t* word = s->nonZero + size_t(startRow + r) * s->blocksPerRow;
        for (JDIMENSION b = 0; b < s->blocksPerRow; ++b) {
            JCOEF* coef = s->rows[r][b];
            for (int k = ss; k <= se; ++k) {
                const int at = kNaturalOrder[k];
                coef[at] = JCOEF((word[b] >> at) & 1);
            }
        }
    }
    s->loadedStart = startRow;
    s->loadedCount = rowCount;
    s->loadedSs = ss;
    s->loadedSe = se;
    return s->rows;
}

void quiet_message(j_common_ptr, int) {}

struct ProbeCtx {
    jpeg_decompress_struct cinfo;
    JpegError err;
    tv::JpegDataCount count;
    ProbeMemory memory;
};

// Stage: the probe of tv::jpeg_probe_data.
int probe_stage(ProbeCtx* c, const uint8_t* data, size_t length) {
    c->cinfo.err = &c->err.pub;
    install_error_manager(&c->err, &c->count);
    c->err.printMessage = quiet_message;  // the reader that follows speaks
    if (setjmp(c->err.jump)) return c->err.verdict ? c->err.verdict : -3;
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, data, static_cast<unsigned long>(length));
    jpeg_read_header(&c->cinfo, TRUE);
    if (tv::jpeg_count_data(c->cinfo, data, length, &c->count) < 0) return -4;
    if (c->count.data / kProbeMargin >= c->count.need) return 0;
    c->cinfo.mem->request_virt_barray = scratch_request;
    c->cinfo.mem->access_virt_barray = scratch_access;
    c->cinfo.client_data = &c->memory;
    // Buffered-image mode reads scans one call at a time, and keeps every
    // coefficient in the (scratch) buffers even for a sequential file.
    c->cinfo.buffered_image = TRUE;
    jpeg_start_decompress(&c->cinfo);
    for (;;) {
        const int rc = jpeg_consume_input(&c->cinfo);
        if (rc == JPEG_REACHED_EOI || rc == JPEG_SUSPENDED) return 0;
    }
}

// infojpg's probe: the file read whole (the data of a file that barely holds
// its frame is small beside the frame).
int32_t probe_file(FILE* f) {
    if (fseek(f, 0, SEEK_END) != 0) return -3;
    const long size = ftell(f);
    if (size <= 0 || fseek(f, 0, SEEK_SET) != 0) return -3;
    std::vector<uint8_t> data;
    try {
        data.resize(size_t(size));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    if (fread(data.data(), 1, data.size(), f) != data.size()) return -3;
    const int32_t rc = tv::jpeg_probe_data(data.data(), data.size());
    return rc == 0 ? 8 : rc == -4 ? -4 : -3;
}

}  // namespace

extern "C" {

int32_t infojpg(const char* path, ImageInfoRecord* info) {
    if (!path || !info) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    ReadCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    int rc = read_header_stage(&ctx, f, info, nullptr);
    jpeg_destroy_decompress(&ctx.cinfo);
    if (rc == 8 && ctx.wantProbe) rc = probe_file(f);
    fclose(f);
    if (rc == -3) wq_log("%s", "jpeglib call from infojpg returned an error\n");
    return rc;
}

int32_t jpg_profile(const char* path, uint8_t* profile) {
    if (!path || !profile) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    ReadCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    const int rc = read_header_stage(&ctx, f, nullptr, profile);
    jpeg_destroy_decompress(&ctx.cinfo);
    fclose(f);
    if (rc == -3) wq_log("%s", "jpeglib call from jpg_profile returned an error\n");
    return rc;
}

int32_t WQwritejpg(const char* path, int32_t quality, const ImageInfoRecord* info,
                   int32_t rowLength, const uint8_t* iccProfile, const MetadataBuf* metadata,
                   const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc, int32_t method,
                   const TmParam* settings, const void* pixels) {
    return WQwritejpg_gated(path, quality, info, rowLength, iccProfile, metadata, gps, iptcLength,
                            iptc, method, settings, pixels, nullptr);
}

int32_t WQwritejpg_gated(const char* path, int32_t quality, const ImageInfoRecord* info,
                         int32_t rowLength, const uint8_t* iccProfile, const MetadataBuf* metadata,
                         const GpsBuf* gps, int32_t iptcLength, const uint8_t* iptc, int32_t method,
                         const TmParam* settings, const void* pixels, const JpegRowGate* gate) {
    if (!path || !info || !pixels) return -1;
    if (info->width < 1 || info->height < 1 || info->width > JPEG_MAX_DIMENSION ||
        info->height > JPEG_MAX_DIMENSION ||
        (info->samplesPerPixel != 1 && info->samplesPerPixel != 3) ||
        (info->from16Bits != 0 && info->from16Bits != 1)) {
        // libjpeg itself refuses these (an empty or oversized image, a
        // component count its colour spaces do not take, rows it is never
        // given), so they are reported as its failures are.
        wq_log("%s", "jpeglib call from WQwritejpg returned an error\n");
        return -3;
    }
    if (rowLength < int64_t(info->width) * info->samplesPerPixel) {
        wq_log("WQwritejpg: unsupported image description for %s\n", path);
        return -3;
    }

    // Metadata payloads are built before the file exists, so that a failure
    // here never leaves half a marker behind.
    std::vector<uint8_t> exif, iptcPayload, xmp, row;
    try {
        MetadataBuf meta{};
        GpsBuf g{};
        if (metadata) meta = *metadata;
        if (gps) g = *gps;
        int32_t a = 0, b = 0, cc = 0, d = 0, e = 0, f = 0, dateLen = 0, gpsDateLen = 0, lensLen = 0;
        char make[64] = {};
        get_exif_count(&meta, &a, &b, &g, &cc, &d, &e, &f, &dateLen, &gpsDateLen, &lensLen, make);
        // The block EXIF readers expect of a JPEG (its resolution, size and
        // components, word-aligned values); without a profile the pixels are
        // sRGB, with one the profile says what they are.
        const ExifBlockFrame frame = {1,
                                      info->width,
                                      info->height,
                                      info->xResolution,
                                      info->yResolution,
                                      info->samplesPerPixel,
                                      iccProfile && info->iccLength > 0 ? 65535 : 1,
                                      info->orientation};
        const int32_t L = write_exif_block(&meta, &g, &frame, nullptr, 0);
        // A marker holds at most 65533 bytes after its length field.
        if (L > 0 && L <= 65533 - 6) {
            exif = {'E', 'x', 'i', 'f', 0, 0};
            exif.resize(6 + size_t(L));
            if (write_exif_block(&meta, &g, &frame, exif.data() + 6, L) != L) exif.clear();
        }
        if (iptcLength > 0 && iptc) {
            static const uint8_t head[22] = {'P', 'h', 'o',  't',  'o', 's', 'h', 'o',
                                             'p', ' ', '3',  '.',  '0', 0,   '8', 'B',
                                             'I', 'M', 0x04, 0x04, 0,   0};
            iptcPayload.assign(head, head + 22);
            for (int s = 24; s >= 0; s -= 8)
                iptcPayload.push_back(uint8_t(uint32_t(iptcLength) >> s));
            iptcPayload.insert(iptcPayload.end(), iptc, iptc + iptcLength);
            if (iptcLength & 1) iptcPayload.push_back(0);
        }
        if (method > 0 || lensLen > 0) {
            char lens[65] = {};
            memcpy(lens, mb_lens(&meta), 64);
            const float* slots = settings ? settings->slot : nullptr;
            const int32_t n = embed_xmp(0, method, slots, lensLen, lens, nullptr);
            if (n > 0) {
                std::vector<char> packet(size_t(n) + 1, 0);
                if (embed_xmp(1, method, slots, lensLen, lens, packet.data()) == n) {
                    static const char ns[29] = "http://ns.adobe.com/xap/1.0/";
                    const std::string wrapped = tv::xpacket_wrapped(packet.data(), size_t(n));
                    xmp.assign(ns, ns + 29);
                    xmp.insert(xmp.end(), wrapped.begin(), wrapped.end());
                }
            }
        }
        if (info->from16Bits == 1) row.assign(size_t(rowLength), 0);
    } catch (const std::bad_alloc&) {
        wq_log("WQwritejpg: out of memory for %s\n", path);
        return -3;
    }

    tv::ReplacingFile file(path);
    if (!file.stream()) {
        const int failure = errno;
        wq_log("can't open %s\n", path);
        errno = failure;
        return -1;
    }
    WritePlan plan = {exif.data(),
                      exif.size(),
                      iptcPayload.data(),
                      iptcPayload.size(),
                      xmp.data(),
                      xmp.size(),
                      iccProfile,
                      iccProfile && info->iccLength > 0 ? size_t(info->iccLength) : 0,
                      row.data(),
                      gate,
                      false};
    WriteCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    errno = 0;
    const int rc = write_stage(&ctx, file.stream(), info, quality, rowLength, pixels, &plan);
    // A failed write of libjpeg's destination (a full disk) left its errno.
    const int writeFailure = errno;
    jpeg_destroy_compress(&ctx.cinfo);
    if (plan.abandoned) return -3;  // the rows never came: no file, nothing to say
    if (rc == -3) {
        wq_log("%s", "jpeglib call from WQwritejpg returned an error\n");
        if (writeFailure != 0)
            wq_log("WQwritejpg: could not write %s: %s\n", path, strerror(writeFailure));
        errno = writeFailure;
        return -3;
    }
    if (!file.commit()) {
        const int failure = errno;
        wq_log("WQwritejpg: %s could not be completed: %s\n", path, strerror(failure));
        errno = failure;
        return -3;
    }
    return rc;
}

int32_t wqread_jpg_thumbnail(const uint8_t* data, int32_t length, int32_t mode, int32_t* width,
                             int32_t* height, int32_t* components, int32_t* rowLength,
                             uint8_t* out) {
    if (!data || !width || !height || !components || (mode != 1 && !out)) return -1;
    ReadCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    const int32_t given = rowLength && *rowLength > 0 ? *rowLength : 0;
    const int rc = thumbnail_stage(&ctx, data, length > 0 ? size_t(length) : 0, mode, width, height,
                                   components, given, out);
    jpeg_destroy_decompress(&ctx.cinfo);
    free(ctx.row);
    if (rc == -3 && !ctx.problem) ctx.problem = unsupported_jpeg(ctx.err.pub);
    if (rc == -3 && ctx.problem)
        wq_log("wqread_jpg_thumbnail: %s\n", ctx.problem);
    else if (rc == -3)
        wq_log("%s", "jpeglib call from wqread_jpg_thumbnail returned an error\n");
    return rc;
}

}  // extern "C"

namespace tv {

int64_t jpeg_entropy_bytes(const uint8_t* data, size_t length, bool arithmeticCoding,
                           int64_t enough) {
    EntropyCounter counter;
    counter.arithmetic = arithmeticCoding;
    counter.feed(data, length, enough);
    return counter.count;
}

int32_t jpeg_frame_check(int64_t width, int64_t height, bool, int64_t dataBytes) {
    if (!image_size_ok(width, height)) return -4;
    const int64_t most = checked_product({std::max<int64_t>(dataBytes, 0), kJpegPixelsPerByte});
    if (most >= 0 && width * height > most) return -4;
    return 0;
}

int32_t jpeg_count_data(const jpeg_decompress_struct& c, const uint8_t* file, size_t length,
                        JpegDataCount* count) {
    count->file = file;
    count->length = length;
    const uint8_t* at = c.src ? c.src->next_input_byte : nullptr;
    count->data = at ? jpeg_entropy_bytes(at, c.src->bytes_in_buffer, c.arith_code != 0) : 0;
    count->need = bytes_needed(c.image_width, c.image_height);
    // The count starts in the first scan's data, and so does the walk.
    count->walked = at && at >= file && at <= file + length ? size_t(at - file) : length;
    count->walkState = EntropyCounter::kData;
    count->walkMarker = 0;
    count->walkSkip = 0;
    return jpeg_frame_check(c.image_width, c.image_height, c.arith_code != 0, count->data);
}

bool jpeg_data_skipped(const jpeg_decompress_struct& c, JpegDataCount* count) {
    int64_t skipped = int64_t(unsigned(c.err->msg_parm.i[0]));
    // libjpeg warns with its source just past the skipped bytes.
    const uint8_t* end = c.src ? c.src->next_input_byte : nullptr;
    const bool inFile = count->file && end >= count->file && end <= count->file + count->length;
    if (inFile && skipped <= end - count->file) {
        // Where the skipped bytes start: in a scan's data, or between
        // segments (after a comment, say), where they were never counted.
        const size_t start = size_t(end - count->file) - size_t(skipped);
        if (start >= count->walked) {
            EntropyCounter walk;
            walk.state = EntropyCounter::State(count->walkState);
            walk.marker = count->walkMarker;
            walk.skip = count->walkSkip;
            walk.feed(count->file + count->walked, start - count->walked, INT64_MAX);
            count->walked = start;
            count->walkState = walk.state;
            count->walkMarker = walk.marker;
            count->walkSkip = walk.skip;
            if (walk.state == EntropyCounter::kGap || walk.state == EntropyCounter::kGapFF)
                return jpeg_frame_check(c.image_width, c.image_height, c.arith_code != 0,
                                        count->data) == 0;
        }
    }
    // The zero bytes that end skipped arithmetic-coded data were never
    // counted either.
    if (c.arith_code && inFile) {
        size_t at = size_t(end - count->file);
        while (skipped > 0 && at > 0 && count->file[at - 1] == 0 &&
               !(at >= 2 && count->file[at - 2] == 0xFF)) {
            --skipped;
            --at;
        }
    }
    count->data -= skipped;
    return jpeg_frame_check(c.image_width, c.image_height, c.arith_code != 0, count->data) == 0;
}

JpegScanPlan jpeg_scan_plan(const uint8_t* file, size_t length) {
    JpegScanPlan plan;
    if (!jpeg_starts_image(file, length)) return plan;
    bool frame = false, progressive = false;
    int components = 0;
    int ids[MAX_COMPONENTS] = {};
    bool scanned[MAX_COMPONENTS] = {};
    int bits[MAX_COMPONENTS][DCTSIZE2];  // the bit a coefficient has down to; -1 none
    for (auto& c : bits)
        for (int& b : c) b = -1;
    size_t at = 2;
    for (;;) {
        // Between segments: anything up to a 0xFF is skipped, then its fill.
        while (at < length && file[at] != 0xFF) ++at;
        while (at < length && file[at] == 0xFF) ++at;
        if (at >= length) break;
        const uint8_t code = file[at++];
        if (code == 0xD9) {
            plan.reachedEnd = true;
            break;
        }
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
        if (at + 2 > length) break;
        // A length below 2 stands for none at all, as libjpeg reads it: it
        // skips application data and comments so and goes on after the
        // length field (a table or header that short it refuses itself).
        const size_t segment = std::max<size_t>(size_t(file[at]) << 8 | file[at + 1], 2);
        if (at + segment > length) break;
        const uint8_t* p = file + at + 2;
        const size_t n = segment - 2;
        at += segment;
        const bool sof =
            code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof && !frame && n >= 6) {
            frame = true;
            progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
            components = std::min<int>(p[5], MAX_COMPONENTS);
            if (n < 6 + size_t(components) * 3) components = 0;
            for (int c = 0; c < components; ++c) {
                ids[c] = p[6 + 3 * c];
                for (int k = 0; k < c; ++k)
                    if (ids[k] == ids[c]) plan.distinctIds = false;
            }
        } else if (code == 0xDA && n >= 1) {
            if (++plan.scans > kJpegMaxScans) return plan;
            const int inScan = p[0];
            if (n >= size_t(1 + 2 * inScan + 3)) {
                const uint8_t* tail = p + 1 + 2 * inScan;
                const int ss = tail[0], se = tail[1], ah = tail[2] >> 4, al = tail[2] & 15;
                if (progressive && ah != 0 && ss != 0) plan.acRefinement = true;
                for (int k = 0; k < inScan; ++k)
                    for (int c = 0; c < components; ++c) {
                        if (ids[c] != p[1 + 2 * k]) continue;
                        scanned[c] = true;
                        for (int z = ss; z <= se && z < DCTSIZE2; ++z) bits[c][z] = al;
                    }
            }
            // The entropy-coded data, up to a marker other than a restart.
            while (at + 1 < length && !(file[at] == 0xFF && file[at + 1] != 0x00 &&
                                        !(file[at + 1] >= 0xD0 && file[at + 1] <= 0xD7)))
                ++at;
            // Fill bytes before a marker, as libjpeg skips them.
            while (at + 1 < length && file[at] == 0xFF && file[at + 1] == 0xFF) ++at;
        }
    }
    if (!frame || plan.scans == 0) return plan;
    for (int c = 0; c < components; ++c) {
        if (!scanned[c]) plan.covered = false;
        if (progressive)
            for (int z = 0; z < DCTSIZE2; ++z)
                if (bits[c][z] != 0) plan.covered = false;
    }
    return plan;
}

int32_t jpeg_probe_data(const uint8_t* file, size_t length) {
    if (!file) return -3;
    const JpegScanPlan plan = jpeg_scan_plan(file, length);
    if (plan.scans > kJpegMaxScans) return -7;
    if (!plan.distinctIds) return -9;
    ProbeCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.memory.keepNonZero = plan.acRefinement;
    const int rc = probe_stage(&ctx, file, length);
    jpeg_destroy_decompress(&ctx.cinfo);
    if (rc < 0) return rc;
    // Only a file that ends as a whole one does is judged by its scans: a
    // cut one is refused as cut when it is decoded.
    return plan.reachedEnd && !plan.covered ? -8 : 0;
}

const char* jpeg_scan_problem(int32_t probeCode) {
    switch (probeCode) {
        case -7:
            return "too many JPEG scans (more than 500)";
        case -8:
            return "incomplete JPEG data: its scans do not cover the frame";
        case -9:
            return "invalid JPEG frame: a component id is named twice";
        default:
            return nullptr;
    }
}

int32_t jpeg_frame_check(int64_t width, int64_t height, bool arithmeticCoding, const uint8_t* data,
                         size_t length) {
    if (!image_size_ok(width, height)) return -4;
    const int64_t bytes =
        data ? jpeg_entropy_bytes(data, length, arithmeticCoding, bytes_needed(width, height))
             : int64_t(0);
    return jpeg_frame_check(width, height, arithmeticCoding, bytes);
}

}  // namespace tv
