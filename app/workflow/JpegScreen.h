// Screening of a JPEG file before it joins a set: a walk over its markers
// and entropy-coded data, without decoding a pixel, so that the Selected
// Photos dialog can refuse a file that is no JPEG or whose data ends early
// (which the decoder would refuse later, or pad with grey) at once, on the
// interface thread, even for photographs of many megapixels.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace JpegScreen {

// Why the JPEG data cannot be decoded whole; empty when it looks whole:
// it starts with a start-of-image marker, its marker segments fit in the
// data, a frame header of one or three components comes before the first
// scan, the frame's size is one the decoder takes for that much
// entropy-coded data, and an end-of-image marker follows the last scan.
QString problem(const uint8_t* data, size_t length);

// The same for a file; a file that cannot be opened or read gives a reason.
QString problemOfFile(const QString& path);

}  // namespace JpegScreen
