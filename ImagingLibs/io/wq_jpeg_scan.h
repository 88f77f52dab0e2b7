// Rules every JPEG decoder of the system applies while it decodes a file
// held in memory, so that damaged data is refused instead of being padded
// with grey, and a frame is taken on only when the data its decoder
// actually reads can hold it. Include after <jpeglib.h> and <jerror.h>.
//
// Tolerated, as libjpeg-turbo and djpeg read them: bytes skipped before the
// end-of-image marker (writers pad there), and an arithmetic-coded scan whose
// data ends before its last row (the coder leaves trailing zero bytes out,
// and the decoder supplies them). Every other warning about the data ends
// the read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// True for the libjpeg warnings that say the data ended early: the file
// itself ended (libjpeg then makes up an end marker), or a marker stood where
// Huffman-coded data was still needed.
inline bool jpeg_warning_ends_data(int msgCode) {
    return msgCode == JWRN_JPEG_EOF || msgCode == JWRN_HIT_MARKER;
}

// True for every libjpeg warning that says the data is damaged, except
// bytes skipped before the end-of-image marker: cut or corrupt entropy-coded
// data, a restart marker out of sequence, a refinement of coefficients
// never sent, stray bytes before any other marker. libjpeg goes on after
// each, with grey or made-up coefficients.
inline bool jpeg_warning_ends_read(const jpeg_error_mgr& err) {
    switch (err.msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        case JWRN_EXTRANEOUS_DATA:
            return err.msg_parm.i[1] != 0xD9;
        default:
            return false;
    }
}

// The entropy-coded data of a JPEG held in memory, followed while it is
// decoded: what its scans hold (jpeg_entropy_bytes) less what the decoder
// skips, against the least its frame takes. A plain record, so that it may
// live in a context that a libjpeg error leaves through longjmp.
struct JpegDataCount {
    const uint8_t* file;  // the whole file, as given to the decoder's source
    size_t length;
    int64_t data;  // entropy-coded bytes left that the decoder may still read
    int64_t need;  // the fewest the frame takes (kJpegPixelsPerByte)
};

// After jpeg_read_header over a memory source holding `file`: counts the
// data after the first scan header into `count` and checks the frame
// against it and the system's limits (jpeg_frame_check): 0, or -4.
int32_t jpeg_count_data(const jpeg_decompress_struct& c, const uint8_t* file, size_t length,
                        JpegDataCount* count);

// On libjpeg's warning JWRN_EXTRANEOUS_DATA: takes the bytes the decoder
// skipped off the count (those jpeg_entropy_bytes already left out, the
// trailing zero bytes of arithmetic-coded data, are not taken twice).
// False when the data left can no longer hold the frame.
bool jpeg_data_skipped(const jpeg_decompress_struct& c, JpegDataCount* count);

// Runs the decoder over the entropy-coded data of the JPEG `file` without
// keeping what it decodes (a few rows of coefficients, never the image), as
// far as what it reads does not depend on earlier scans (a sequential file
// whole; a progressive one up to its first refinement scan), when the data
// does not hold the frame many times over. Called before a reader makes the
// buffers of a frame. Returns 0 when the frame can be taken on; -4 when the
// frame is beyond the limits or the data the decoder reads cannot hold it;
// -6 when the data ends before the image does; -3 for other damage
// (jpeg_warning_ends_read) or a file libjpeg cannot read.
int32_t jpeg_probe_data(const uint8_t* file, size_t length);

}  // namespace tv
