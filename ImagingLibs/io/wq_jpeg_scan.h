// Rules every JPEG decoder of the system applies while it decodes, so that a
// file whose compressed data ends before its image does is refused instead
// of being padded with grey. Include after <jpeglib.h> and <jerror.h>.
#pragma once

namespace tv {

// True for the libjpeg warnings that say the data ended early: the file
// itself ended (libjpeg then makes up an end marker), or a marker stood where
// Huffman-coded data was still needed (a scan cut short and closed with an
// end marker, "premature end of data segment").
inline bool jpeg_warning_ends_read(int msgCode) {
    return msgCode == JWRN_JPEG_EOF || msgCode == JWRN_HIT_MARKER;
}

// Whether the scan being decoded met a marker before its last row of MCUs
// began. Arithmetic decoding gives no warning there: it goes on with zero
// data, which a crafted file uses to claim a huge image in a few bytes. Call
// after each jpeg_read_scanlines; Huffman coding is covered by the warning.
inline bool jpeg_scan_ended_early(const jpeg_decompress_struct& c) {
    return c.arith_code && c.unread_marker != 0 && c.input_iMCU_row < c.total_iMCU_rows;
}

}  // namespace tv
