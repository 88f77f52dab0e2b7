// JPEG reader against an oracle: the same bytes decoded by libjpeg directly,
// every warning kept. The harness aborts when the engine's decoder accepts a
// file the oracle finds damaged beyond what is tolerated (bytes before the
// end-of-image marker; an arithmetic-coded scan ending early, which libjpeg
// does not warn about), or when both accept it and their pixels differ. The
// oracle judges frames of up to tvfuzz::kMaxPixels; larger ones only go
// through the reader, which must not fail on them.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}

#include "fuzz_input.h"
#include "wq_jpeg.h"

namespace {

struct OracleError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char damage[JMSG_LENGTH_MAX];  // the first message of damage, or empty
};

void oracle_exit(j_common_ptr c) {
    longjmp(reinterpret_cast<OracleError*>(c->err)->jump, 1);
}

// Judged by libjpeg's own text, not by its codes: what it calls corrupt or
// cut, and an inconsistent progression.
void oracle_message(j_common_ptr c, int level) {
    if (level != -1) return;
    auto* err = reinterpret_cast<OracleError*>(c->err);
    char text[JMSG_LENGTH_MAX];
    c->err->format_message(c, text);
    const std::string t = text;
    const bool damage = t.rfind("Corrupt JPEG data", 0) == 0 ||
                        t.rfind("Premature end of JPEG file", 0) == 0 ||
                        t.rfind("Inconsistent progression sequence", 0) == 0;
    const bool padding = t.find("extraneous bytes before marker 0xd9") != std::string::npos;
    if (damage && !padding && err->damage[0] == 0)
        std::snprintf(err->damage, sizeof err->damage, "%s", text);
}

struct Oracle {
    jpeg_decompress_struct cinfo;
    OracleError err;
    int width, height, components;
    bool failed;
};

// Decodes as djpeg does (libjpeg's defaults, memory source); pixels into
// `out` when the frame is within the harness's limit. False when libjpeg
// fails or the frame is too large to judge.
bool oracle_stage(Oracle* o, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    o->cinfo.err = jpeg_std_error(&o->err.pub);
    o->err.pub.error_exit = oracle_exit;
    o->err.pub.emit_message = oracle_message;
    if (setjmp(o->err.jump)) {
        o->failed = true;
        return false;
    }
    jpeg_create_decompress(&o->cinfo);
    jpeg_mem_src(&o->cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&o->cinfo, TRUE);
    jpeg_calc_output_dimensions(&o->cinfo);
    const int64_t pixels = int64_t(o->cinfo.output_width) * o->cinfo.output_height;
    if (pixels <= 0 || pixels > tvfuzz::kMaxPixels) return false;
    jpeg_start_decompress(&o->cinfo);
    o->width = int(o->cinfo.output_width);
    o->height = int(o->cinfo.output_height);
    o->components = o->cinfo.output_components;
    const size_t row = size_t(o->width) * size_t(o->components);
    out->assign(row * size_t(o->height), 0);
    while (o->cinfo.output_scanline < o->cinfo.output_height) {
        JSAMPROW r = out->data() + row * o->cinfo.output_scanline;
        jpeg_read_scanlines(&o->cinfo, &r, 1);
    }
    jpeg_finish_decompress(&o->cinfo);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    Oracle o;
    std::memset(&o, 0, sizeof o);
    std::vector<uint8_t> expected;
    const bool judged = oracle_stage(&o, data, size, &expected);
    jpeg_destroy_decompress(&o.cinfo);

    int32_t w = 0, h = 0, c = 0;
    if (wqread_jpg_thumbnail(data, int32_t(size), 1, &w, &h, &c, nullptr, nullptr) <= 0) return 0;
    if (int64_t(w) * h > tvfuzz::kMaxPixels || w <= 0 || h <= 0 || c <= 0 || c > 4) return 0;
    std::vector<uint8_t> ours(size_t(w) * size_t(h) * size_t(c));
    if (wqread_jpg_thumbnail(data, int32_t(size), 0, &w, &h, &c, nullptr, ours.data()) <= 0)
        return 0;
    if (o.failed || o.err.damage[0] != 0) {
        std::fprintf(stderr, "the reader accepted a file libjpeg finds damaged: %s\n",
                     o.failed ? "libjpeg failed" : o.err.damage);
        std::abort();
    }
    if (judged && (w != o.width || h != o.height || c != o.components || ours != expected)) {
        std::fprintf(stderr, "the reader's pixels differ from libjpeg's\n");
        std::abort();
    }
    return 0;
}
