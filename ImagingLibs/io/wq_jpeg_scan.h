// Rules every JPEG decoder of the system applies while it decodes a file
// held in memory, so that damaged data is refused instead of being padded
// with grey, and a frame is taken on only when the data its decoder
// actually reads can hold it. Include after <jpeglib.h> and <jerror.h>.
//
// Tolerated, as libjpeg-turbo and djpeg read them: stray bytes skipped before
// any marker (writers pad before the end-of-image marker; libjpeg decoded
// every row a scan holds before it skips what follows, pads nothing, and
// djpeg's picture is that of the file without them), and an arithmetic-coded
// scan whose data ends before its last row (the coder leaves trailing zero
// bytes out, and the decoder supplies them). Every other warning about the
// data ends the read.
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

// True for every libjpeg warning that says the data is damaged: cut or
// corrupt entropy-coded data, a restart marker out of sequence, a refinement
// of coefficients never sent. libjpeg goes on after each, with grey or
// made-up coefficients. Stray bytes before a marker are not among them,
// wherever they lie (one rule before the first scan and after any scan):
// only the bytes of them that lie in a scan's data come off what must hold
// the frame (jpeg_data_skipped).
inline bool jpeg_warning_ends_read(const jpeg_error_mgr& err) {
    switch (err.msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
    }
}

// True for stray bytes before a marker ahead of the first scan (a table,
// application data, the frame header, the first scan header): libjpeg skips
// them before it decodes anything, and djpeg's pixels are those of the file
// without them. Such bytes are not data that must hold the frame, and the
// count of that data does not exist yet.
inline bool jpeg_warning_before_first_scan(const jpeg_decompress_struct& c) {
    return c.err->msg_code == JWRN_EXTRANEOUS_DATA && c.input_scan_number == 0;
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
    // How far jpeg_data_skipped has followed the file's segments, and where
    // in them it stands there (whether in a scan's data or between
    // segments): it only goes forward, as the decoder does.
    size_t walked;
    int walkState, walkMarker;
    size_t walkSkip;
};

// After jpeg_read_header over a memory source holding `file`: counts the
// data after the first scan header into `count` and checks the frame
// against it and the system's limits (jpeg_frame_check): 0, or -4.
int32_t jpeg_count_data(const jpeg_decompress_struct& c, const uint8_t* file, size_t length,
                        JpegDataCount* count);

// On libjpeg's warning JWRN_EXTRANEOUS_DATA: takes the bytes the decoder
// skipped off the count (those jpeg_entropy_bytes already left out, the
// trailing zero bytes of arithmetic-coded data, are not taken twice, nor
// are stray bytes between segments, which it never counted).
// False when the data left can no longer hold the frame.
bool jpeg_data_skipped(const jpeg_decompress_struct& c, JpegDataCount* count);

// Scans a file may hold. Every encoder's script stays far below (a
// progressive script of libjpeg has 10 scans, optimised scripts a few dozen;
// libtiff refuses a JPEG chunk of more than 100), while every scan makes the
// decoder go over the frame once more: 500 scans keep a 24 MP photograph
// within a few seconds, and a file of more is refused before it is decoded.
inline constexpr int kJpegMaxScans = 500;

// What the marker segments of a JPEG say about its scans, read without
// decoding: the markers a decoder meets in turn, from the start-of-image
// marker to the end-of-image marker (entropy-coded data is passed over up to
// its next marker that is not a restart marker; stray bytes between segments
// are skipped as libjpeg skips them).
struct JpegScanPlan {
    int scans = 0;              // scan headers met (counting stops past kJpegMaxScans)
    bool reachedEnd = false;    // the end-of-image marker was met
    bool covered = true;        // the scans give every sample of the frame its last bit
    bool acRefinement = false;  // a progressive scan refines AC coefficients
    // Every component of the frame has an id of its own. A scan names its
    // components by id, so where two share one, the walk cannot tell which
    // a scan means (libjpeg takes the first), and the other may never be
    // sent: such a frame is refused wherever its scans are checked.
    bool distinctIds = true;
};

// Coverage: a sequential frame's every component had a scan; a progressive
// frame's every coefficient of every component had its last bit (successive
// approximation down to bit 0, as libjpeg's coef_bits tracks it). A file
// without a frame or a scan reads as covered: libjpeg refuses it itself.
JpegScanPlan jpeg_scan_plan(const uint8_t* file, size_t length);

// Checks the JPEG `file` before a reader makes the buffers of its frame.
// First its scans (jpeg_scan_plan): more than kJpegMaxScans are refused at
// once. Then, when the data does not hold the frame many times over, the
// decoder runs over every scan's entropy-coded data without keeping what it
// decodes (a few rows of coefficients; for a progressive file whose scans
// refine AC coefficients, one bit a coefficient saying which are not zero,
// all that decides what a refinement scan reads: an eighth of the
// coefficients' memory), counting what it skips. Last, a file that reached
// its end-of-image marker must have scans that cover its frame: libjpeg
// gives no warning for a file cut at a scan boundary and closed, and would
// show grey components or flat blocks.
// Returns 0 when the frame can be taken on; -4 when the frame is beyond the
// limits or the data the decoder reads cannot hold it; -6 when the data ends
// before the image does; -7 more than kJpegMaxScans scans; -8 scans that do
// not cover the frame; -9 a frame naming one component id twice; -3 for
// other damage (jpeg_warning_ends_read) or a file libjpeg cannot read.
int32_t jpeg_probe_data(const uint8_t* file, size_t length);

// The reason of jpeg_probe_data's -7, -8 and -9 in words; null for other codes.
const char* jpeg_scan_problem(int32_t probeCode);

}  // namespace tv
