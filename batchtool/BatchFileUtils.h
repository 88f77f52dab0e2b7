// batchrunner's own versions of a few file utilities: the OpenEXR file of the
// merged image, the metadata copy into a result, the colour-space code for
// the DNG writer and the linear ICC profiles of the HDR TIFF.
//
// Conventions:
//  - Paths are file-system paths; nothing is kept between calls but what
//    an ExifToolSession holds.
//  - exiftool and wq_exr2 run as separate processes started with argument
//    lists (never through a shell); the calling thread waits.
//  - The tool's own folder is the folder that holds the batchrunner
//    executable (`toolFolder`, which tests may override).
//  - The tool reads its settings ("FolderTemporaryFiles",
//    "WriteExrViaMacAPI") from its own defaults file,
//    <config folder>/kelvory/batchrunner.ini, found through QStandardPaths.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

#include "ExifToolSession.h"

namespace batchtool {

// Selects the tool's own defaults domain; call once before any other use.
void useToolDefaults();

// The folder that holds batchrunner (the executable's folder unless set).
QString toolFolder();
void setToolFolder(const QString& folder);

// Writes the merged RgbeImage (4 x width x height bytes) as an OpenEXR file.
// With "WriteExrViaMacAPI" "NO" the converter wq_exr2 writes the absolute
// values; its exit status is returned, -5 when it is missing. Otherwise the
// OpenEXR library writes 32-bit float R, G and B (no alpha), each value
// mapped between the image's smallest and largest luminance to 0..1 (a
// channel above the largest luminance keeps its value above 1); the
// file is completed under a temporary name and renamed into place.
// Returns the height on success; -1 an image without luminance range (or
// data of the wrong size; nothing written); -2 the file cannot be written;
// -4 out of memory. The conversion and the compression run on `threads`
// threads; the file's bytes are the same for any count.
// `why`, when given, receives the reason of a failure but memory (the
// library's or the converter's words naming the file as `outputPath`, never
// its temporary name), and the failure is not logged here: the caller says
// it. Left empty when errno holds the whole reason.
int saveAsExr(const QByteArray& rgbe, int width, int height, const QString& outputPath,
              int threads = 1, QString* why = nullptr);
// True when "WriteExrViaMacAPI" is "NO" (saveAsExr then runs wq_exr2).
bool exrViaConverter();
// saveAsExr's own writer (the OpenEXR library), whatever the setting; it
// reads no settings, so it may run on any thread.
int writeExrFile(const QByteArray& rgbe, int width, int height, const QString& outputPath,
                 int threads = 1, QString* why = nullptr);
// Why the OpenEXR writer refuses a picture without luminance range (-1).
QString flatPictureReason();

// The OpenEXR writer's range: the smallest and largest luminance of the
// RgbeImage's pixels with an exponent in 51..199 (hdrMinMax's range), found
// on `threads` threads. False (for a null argument, an empty image) when
// the largest does not exceed the smallest.
bool rgbeLuminanceRange(int width, int height, const uint8_t* rgbe, int threads, float* lo,
                        float* hi);

// Rows firstRow..endRow-1 of the RgbeImage as float RGB mapped from lo..hi
// to 0..1, 3 x width floats a row from `out`, on `threads` threads. Values
// above 1 (a channel brighter than the brightest luminance) are kept;
// values below 0 and NaN become 0, infinity the largest float.
void rgbeRowsToUnit(int width, const uint8_t* rgbe, int64_t firstRow, int64_t endRow, float lo,
                    float hi, int threads, float* out);

// Copies EXIF (but orientation and resolution) and GPS tags of `source` into
// `dest` with exiftool (found under <tool folder>/metadata/exiftool) and
// sets the Software tag to "Tonvantara Batch Plugin". Returns exiftool's
// exit status (0 success); -1 a path missing; -5 exiftool missing; -6
// exiftool cannot be started or did not exit normally. exiftool runs with
// -m (minor warnings unsaid); what it still writes on standard error goes to
// `problem` (when given) as one line, with "exiftool returned N" when it said
// nothing but failed.
// With a running `session` the copy is made by its exiftool (the same
// bytes); when the session cannot make it, by a new exiftool as above. When
// the session's exiftool was killed while it wrote, its half-written copy
// goes first, and a copy that fails again names the kill before its own
// cause (tvbatch::metadataCopyProblem gives the causes in words). When the
// session's exiftool was ended for not answering and the new one made the
// copy, `ended` (when given) receives the words that say so ("exiftool did
// not answer within N s and was ended"); it is left empty otherwise.
int copyMetadataFrom(const QString& source, const QString& dest, QString* problem = nullptr,
                     ExifToolSession* session = nullptr, QString* ended = nullptr);

// Starts `session` for copies from `source` (see ExifToolSession) with the
// arguments of copyMetadataFrom; false when exiftool is missing or the
// session cannot start (copyMetadataFrom then starts its own exiftool).
bool startMetadataCopy(ExifToolSession& session, const QString& source,
                       const std::function<bool(const QString&)>& writeWarmTarget);

// The colour-space code of a profile for the DNG writer: 2 ProPhoto RGB,
// 1 Adobe RGB, 0 otherwise (also for no profile).
int colorProfileEnumFromProfileData(int32_t length, const uint8_t* profile);

// The linear profile that replaces a display profile of the class `code`
// (4 sRGB, 9 Adobe RGB, 12 ProPhoto RGB, from get_profile_name): the bytes
// of "sRGBLinear.icc", "AdobeRGBLinear.icc" or "ProPhotoRGBLinear.icc" in the
// tool folder; empty for another code, a missing file or one shorter than
// 101 bytes.
QByteArray linearProfileFor(int code);

}  // namespace batchtool
