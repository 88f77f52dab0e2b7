// Capture metadata of photographs: the relative exposure of each photograph
// of a bracketed set, whether a photograph carries usable exposure data,
// the lenses of the lens database that match a photograph, and the
// capture-metadata record (MetadataBuf, 240 bytes) of an EXIF block held
// in memory.
//
// Records travel as QByteArray of 240 bytes; a shorter record counts as all
// zero. No state is kept between calls.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <vector>

class MetaData {
  public:
    // One float per record, in order: exposure time x ISO x 20.64516 / N^2
    // for records with an exposure time; 2^(slot 4 / 1000) for records whose
    // exposure terms are both 0 (entered by hand); 0 when only the
    // denominator is 0.
    static std::vector<float> getEV(const QList<QByteArray>& records);
    // 0 when the exposure time's numerator or denominator is 0; otherwise 2
    // when slot 6 holds 2, else 1.
    static int scanExif(const QByteArray& record);
    // An exposure difference in stops snapped to whole stops, thirds and
    // halves: fractions below 0.3 drop, up to 0.41 give 1/3, up to 0.58 1/2,
    // up to 0.7 2/3, anything else (a NaN too) a whole stop; the sign stays.
    static float snapEvToThirds(float stops);
    // The capture-metadata record of an EXIF block: a TIFF structure ("II"
    // or "MM" at byte 0) or a JPEG stream with an APP1 "Exif" segment.
    // Every read stays inside the block; a block without EXIF gives a record
    // of zeros.
    static QByteArray getMetaData(const QByteArray& exifBlock);

    // Matching lenses for a photograph (tv_shell_raw): the dictionary
    // {"LensesFoundStatus", "ExactMatchLenses", "CompatibleLenses"}, or an
    // empty map when there is no answer (Japanese interface, no camera
    // model, fewer than two texts from the database).
    static QVariantMap getMatchingAndCompatibleLensesForFile(const QString& path,
                                                             const QVariantMap& lensInfo);
    // The decision on the lens database's output texts (already decoded).
    static QVariantMap lensResultFromTexts(const QStringList& texts);
    // Decodes the database's output: texts of hexadecimal digit pairs, each
    // ended by a zero byte, up to the first empty text.
    static QStringList decodeLensOutput(const char* buffer, int size);
};

// The EXIF directory walker behind getMetaData. Offsets count from the TIFF
// header at `base` of the block.
class ExifWalker {
  public:
    ExifWalker(const uint8_t* block, int64_t length) : block_(block), length_(length) {}
    // Walks the directory at `dirOffset` with `count` entries in byte order
    // `bigEndian` (1) or little-endian (0); returns the Exif sub-directory
    // offset found in it, or 0.
    uint32_t getExifTags(uint32_t dirOffset, int64_t base, int count, int bigEndian);

    // Values found so far.
    int32_t expNum = 0, expDen = 0, fNum = 0, fDen = 0, iso = 0;
    int32_t focalNum = 0, focalDen = 0, focal35 = 0, fpxNum = 0, fpxDen = 0, fpUnit = 0;
    uint32_t thumbOffset = 0, thumbLength = 0;
    double shutter = 0.0;
    char model[64] = {};
    char date[20] = {};

  private:
    bool inside(int64_t pos, int64_t n) const { return pos >= 0 && n >= 0 && pos + n <= length_; }
    uint32_t u16(int64_t pos, int be) const;
    uint32_t u32(int64_t pos, int be) const;
    void rational(int64_t pos, int be, int32_t& num, int32_t& den) const;

    const uint8_t* block_;
    int64_t length_;
};
