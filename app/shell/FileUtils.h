// File utilities: file types by extension (and, for TIFF names, by
// content), sort orders of file lists, repacking of loaded bitmaps, the
// embedded JPEG thumbnail of a photograph, the merged image of a PSD/PSB
// file, the OpenEXR converter and the metadata copier (outside programs),
// and the conversion of camera raw files to bitmaps.
//
// Conventions:
//  - No state; every method works on its arguments on the calling thread.
//  - Bitmaps are returned as std::unique_ptr (owned by the caller); null
//    means none.
//  - Outside programs (wq_exr2, exiftool) run as separate processes started
//    with an argument list (no shell); the caller's thread waits for them.
//    A program that cannot be started, is killed or exits with a non-zero
//    status is a failure, never taken as success.
//  - Lengths read from files are bounded by the file's size and a sane cap
//    before anything is allocated.
//
// Methods in FileUtilsRaw.cpp (determineTypeFichier, bmpFromRAW) live in
// the library tv_shell_raw, which adds the raw decoder; the rest is in
// tv_shell_core.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

#include "WQBitmap.h"

class FileUtils {
  public:
    // ---- file types ----
    // The type code of a path from its extension alone (exact spelling):
    // 1 TIFF, 2 JPEG, 3 PSD, 11..23 the camera raw families, 100 Radiance,
    // 101 OpenEXR, 0 anything else.
    static int fileTypeForExtension(const QString& path);
    // As fileTypeForExtension, but a TIFF name is probed as a camera raw
    // file (unless the user default "TifAsRaw" is "NO") and gives 19 for the
    // raw files of cameras that write TIFF extensions. (tv_shell_raw)
    static int determineTypeFichier(const QString& path);
    // The supported extensions by group, in the groups' order: "TIF", "JPG",
    // "PSD", "RAW", "HDR".
    static QList<QPair<QString, QStringList>> supportedFileTypesDico();
    // The group of an extension, or a null text when none lists it exactly.
    static QString getFileTypeForExtension(const QString& extension);

    // ---- sort orders (negative, 0, positive as a < b, a == b, a > b) ----
    // Runs of digits compare by their numeric value ("x9" before "x10"),
    // everything else by character code.
    static int numericFileSort(const QString& a, const QString& b);
    // Case-insensitive comparison by character code.
    static int literalFileSort(const QString& a, const QString& b);

    // ---- bitmaps ----
    // The embedded JPEG thumbnail at the offset and length of words 16 and
    // 17 of `metadata` (a MetadataBuf, 240 bytes), as an 8-bit bitmap
    // turned upright for orientation codes 4, 5, 6 and 8 when it is wider
    // than tall; null when the file has no usable thumbnail.
    static std::unique_ptr<WQBitmap> getThumbnailBitmapFor(const QString& path,
                                                           const QByteArray& metadata, int flip);
    // The merged image of an 8- or 16-bit PSD or PSB file as a 3-sample
    // bitmap; null otherwise.
    static std::unique_ptr<WQBitmap> getBitmapFromPSD(const QString& path);

    // ---- outside programs ----
    // The pixels of an OpenEXR file as RgbeImage bytes (converted by
    // wq_exr2); empty on any failure. `width` and `height`, when given,
    // receive the image's size. `why`, when given, receives the cause of a
    // failure that is not the file's (the converter missing or not started,
    // not answering (quiet past ChildProcesses::quietBound(); a converter
    // that keeps working is waited for), ended as `endAsked` asked, no
    // temporary file for the exchange, the converter ending abnormally); it
    // stays empty when the converter read the file and refused it. The
    // converter is ended once `endAsked` (when given) holds.
    static QByteArray loadExr(const QString& path, int* width = nullptr, int* height = nullptr,
                              QString* why = nullptr, const std::function<bool()>& endAsked = {});
    // Writes an RgbeImage as an OpenEXR file through wq_exr2. Returns 0 on
    // success; the converter's non-zero exit status; -5 when the converter
    // is missing; -1 data that does not hold width x height pixels or a
    // size below 1; -3 the exchange file cannot be made; -6 the converter
    // cannot be started, did not exit normally, did not answer (was quiet
    // past its bound) or was ended as `endAsked` asked; -7 the converter
    // exited with 0 but its file is no whole OpenEXR picture of width x
    // height (nothing, a file cut short, another size): the destination is
    // then as it was. The converter writes under a private name beside the
    // destination, renamed over it only once checked. `why`, when given,
    // receives the words for -6 and -7, naming the converter. The wait is
    // that of loadExr.
    static int saveExrViaIlm(const QByteArray& rgbe, const QString& outputPath, double width,
                             double height, QString* why = nullptr,
                             const std::function<bool()>& endAsked = {});
    // As saveExrViaIlm; logs the image's statistics first unless the user
    // default "WriteExrViaMacAPI" is "NO".
    static int saveAsExr(const QByteArray& rgbe, int width, int height, const QString& outputPath,
                         QString* why = nullptr, const std::function<bool()>& endAsked = {});
    // Removes the private folders of exchange files that a program killed
    // during a converter run left in the system temporary folder (a program
    // without an instance folder keeps its exchange files there).
    static void removeStaleExchangeFolders();
    // Copies EXIF (but orientation and resolution), GPS and XMP tags (but
    // the Camera Raw "AlreadyApplied") of a source photograph into a written
    // file with exiftool, and sets its Software tag. Returns exiftool's exit
    // status (0 success); -1 a missing argument or file; -5 exiftool
    // missing; -6 exiftool cannot be started, did not exit normally or did
    // not answer within its bound (the log names it); -7
    // exiftool exited with 0 but changed no file or could not read the source.
    static int copyMetadataFrom(const QString& sourcePath, const QString& destPath);

    // What exiftool made of one metadata copy.
    struct ExifToolAnswer {
        // Unanswered: it was quiet (no CPU time, no bytes, no answer) past
        // its bound; EndAsked: the caller asked to end first. It was killed
        // then.
        enum Outcome { Exited, LinkFailed, NotStarted, Crashed, Unanswered, EndAsked };
        Outcome outcome = NotStarted;
        int status = -6;     // the exit status; -1 LinkFailed; -6 any other outcome
        QString startError;  // NotStarted: why
        int signal = 0;      // Crashed: the signal that ended it, when known
        int boundMs = 0;     // Unanswered: the quiet time it was allowed
        QByteArray out, err;
        // exiftool exits with 0 even when it could not open the source: the
        // copy took place only when it reports the one file updated (or
        // unchanged) and no error opening a file.
        bool copied() const;
    };
    // Runs `tool` (an exiftool) as "-overwrite_original -tagsfromfile
    // <source> <tagArguments...> <dest>" with both paths absolute, and
    // waits for it. exiftool reads "%" in a source name as a format code
    // and has no escape for it: such a source is handed over as a
    // plain-named link in a private temporary folder (LinkFailed when that
    // cannot be made; nothing runs then). The wait lasts while exiftool
    // makes progress (ChildProcesses::wait) and ends early once
    // `endAsked` (when given) holds. Logs nothing; the callers decide what
    // to report.
    static ExifToolAnswer runExifToolCopy(const QString& tool, const QString& sourcePath,
                                          const QStringList& tagArguments, const QString& destPath,
                                          const std::function<bool()>& endAsked = {});
    // exiftool writes the changed file as "<dest>_exiftool_tmp" and renames
    // it over `destPath`: one that was killed meanwhile leaves that file,
    // which a later exiftool refuses to overwrite. Removes it (a plain file
    // only). runExifToolCopy does so itself after a killed exiftool (unless
    // such a file was there before it ran).
    static void removeExifToolLeftover(const QString& destPath);
    // As copyMetadataFrom; `answer` (when given) receives exiftool's
    // answer when it was tried, and is left as it is otherwise.
    static int copyMetadataFrom(const QString& sourcePath, const QString& destPath,
                                ExifToolAnswer* answer, const std::function<bool()>& endAsked = {});
    // The text of the Software tag argument: "-Software=<name> <version>".
    static QString softwareTagArgument();

    // ---- camera raw (tv_shell_raw) ----
    // Converts a raw file with the settings of `rawConversionDico` (keys
    // "ConversionType" (required), "Temperature", "OutputColorSpace",
    // "FlipNeeded", "HighlightRecoveryNeeded", "LensCorrectionInfo") into a
    // 16-bit 3-sample bitmap. `rawInfoData` holds the 288-byte RawInfo that
    // get_raw_info filled; its words 0 and 1 are updated to the converted
    // size. Null on any failure (a failed conversion gives no bitmap):
    // a step asked for (turning upright, lens correction) is never left out
    // for want of memory. When memory ran out, `memoryNeed` (if given) gets
    // what the step needed as a whole, the buffers it held included.
    static std::unique_ptr<WQBitmap> bmpFromRAW(const QString& path, QByteArray& rawInfoData,
                                                const QVariantMap& rawConversionDico,
                                                int64_t* memoryNeed = nullptr);
    // For tests: called with "raw conversion", "raw upright" or "lens
    // correction" as each step of bmpFromRAW asked for takes its memory;
    // what it throws is that step's. Empty to stop.
    using RawStepObserver = std::function<void(const char* step)>;
    static void setRawStepObserver(RawStepObserver observer);
    // Why the raw file at `path` cannot be converted, found before any
    // conversion: it cannot be read, it is no raw photograph the decoder
    // knows, or it holds far too little data for its sensor (stripped or cut
    // short: the decoder would make a picture of whatever follows its end).
    // Empty when it can be converted; `rawInfoData`, when given, receives
    // the 288-byte RawInfo of the identification.
    static QString rawProblem(const QString& path, QByteArray* rawInfoData = nullptr);
};

extern "C" {
// Repacks a loaded bitmap into a plain interleaved buffer: each output
// pixel of outSpp samples receives the input samples at positions 0,
// (outSpp - 1) / 2 and outSpp - 1 counted from the first colour sample
// (at `firstSampleOffset` when the input pixel has more samples than
// `colorSamples`, else at 0). `colorSamples` is the frame's own count (its
// samples less alpha): a grey pixel (fewer than three colour samples) gives
// its first sample to every output position, and no position reads beyond
// the pixel's own colour samples. 16-bit input to 8-bit output keeps the
// high bytes. Returns the height; 0 when the input depth is not 8 or 16,
// the height is below 1, or the pixels do not fit their description (no
// colour sample after the offset, rows shorter than `width` pixels); -1
// when inBitsPerSample is below 1 or a pointer is null.
int read_loaded_nsbir(int tag, int width, int height, int inBitsPerSample, int colorSamples,
                      int inBitsPerPixel, int inBytesPerRow, int firstSampleOffset,
                      int outBitsPerSample, int outSpp, int outOffset, const void* input,
                      void* output);
}
