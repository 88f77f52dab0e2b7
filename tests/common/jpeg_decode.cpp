/*
 * Drives libjpeg for decoding and encoding in memory, with its fatal errors turned into ordinary
 * return values. Both directions install on_jpeg_error and a setjmp point before the codec object
 * is created, so an error in any later libjpeg call lands in a branch that frees what was taken.
 * decode_bracket builds on decode_jpeg, one file at a time, while jpeg_up_to_scan walks the
 * markers by itself without libjpeg.
 */
#include "jpeg_decode.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// libjpeg needs size_t and FILE declared first.
#include <jpeglib.h>

namespace tvtest {

namespace {

// libjpeg's default error handler exits the process; a failed decode must
// instead come back to the test as `false`.
struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to it, which on_jpeg_error casts to
    // the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, so this jumps back to the setjmp of the call under
// way.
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
    // setjmp gives 0 when first passed and 1 when on_jpeg_error jumps here; pixels decoded so far
    // are dropped.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        out = Image8{};
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Set after jpeg_read_header, which fills in default decoding parameters, and before
    // jpeg_start_decompress, which fixes the output size from them.
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = unsigned(denom);
    jpeg_start_decompress(&cinfo);
    out.width = int(cinfo.output_width);
    out.height = int(cinfo.output_height);
    out.spp = 3;
    out.px.assign(size_t(out.width) * out.height * 3, 0);
    // jpeg_read_scanlines moves output_scanline on, so the row pointer follows it and the loop
    // ends by itself.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.px.data() + size_t(cinfo.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

std::vector<unsigned char> encode_jpeg(const std::vector<uint8_t>& rgb, int w, int h,
                                       bool arithmetic, bool progressive, int quality) {
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates the buffer behind mem, and the caller must free it; mem and size are final
    // after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.arith_code = arithmetic ? TRUE : FALSE;
    // Needs the component setup made by jpeg_set_defaults, so it cannot come earlier.
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + size_t(cinfo.next_scanline) * w * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> out(mem, mem + size);
    std::free(mem);
    return out;
}

std::vector<unsigned char> jpeg_up_to_scan(const std::vector<unsigned char>& jpeg) {
    // Starts past the two bytes of the start-of-image marker, which carries no length.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        // The length is big-endian and counts its own two bytes but not the marker's. With FF DA
        // 00 0C at i = 100, the scan header ends at 100 + 2 + 12 = 114.
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA) {
            if (i + 2 + length > jpeg.size()) break;
            return {jpeg.begin(), jpeg.begin() + long(i + 2 + length)};
        }
        i += 2 + length;
    }
    return {};
}

std::string decode_bracket(const std::filesystem::path& dir,
                           std::initializer_list<const char*> files, int denom,
                           std::vector<uint8_t>& src, int& w, int& h) {
    src.clear();
    for (const char* f : files) {
        Image8 im;
        if (!decode_jpeg(dir / f, im, denom)) return std::string(f) + ": does not decode";
        if (im.spp != 3) return std::string(f) + ": not 3 samples a pixel";
        // An empty src marks the first photograph, whose size the others must match.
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
