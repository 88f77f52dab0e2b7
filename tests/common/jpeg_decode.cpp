#include "jpeg_decode.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>

// libjpeg needs size_t and FILE declared first.
#include <jpeglib.h>

namespace tvtest {

namespace {

// libjpeg's default error handler exits the process; a failed decode must
// instead come back to the test as `false`.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

}  // namespace

bool decode_jpeg(const std::filesystem::path& path, Image8& out, int denom) {
    out = Image8{};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        out = Image8{};
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = unsigned(denom);
    jpeg_start_decompress(&cinfo);
    out.width = int(cinfo.output_width);
    out.height = int(cinfo.output_height);
    out.spp = 3;
    out.px.assign(size_t(out.width) * out.height * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.px.data() + size_t(cinfo.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

std::string decode_bracket(const std::filesystem::path& dir,
                           std::initializer_list<const char*> files, int denom,
                           std::vector<uint8_t>& src, int& w, int& h) {
    src.clear();
    for (const char* f : files) {
        Image8 im;
        if (!decode_jpeg(dir / f, im, denom)) return std::string(f) + ": does not decode";
        if (im.spp != 3) return std::string(f) + ": not 3 samples a pixel";
        if (src.empty()) {
            w = im.width;
            h = im.height;
        }
        if (im.width != w || im.height != h)
            return std::string(f) + ": not the size of the first photograph";
        src.insert(src.end(), im.px.begin(), im.px.end());
    }
    return "";
}

}  // namespace tvtest
