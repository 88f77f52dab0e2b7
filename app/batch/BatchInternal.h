// Helpers shared by the bracketed and single-photo runs. Internal to
// tv_batch_core.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "wq_types.h"

namespace tvbatch {

// The geometry of a w x h interleaved image of `spp` samples a pixel, rows
// without padding on both sides.
DimParam dimFor(int w, int h, int spp, int inBits, int outBits);
// Zero-filled buffer; false (and empty) when memory runs out.
bool allocZeroed(std::vector<uint8_t>& v, uint64_t bytes);
// The IPTC block at words 18 (offset) and 19 (length) of a MetadataBuf,
// bounded by the file; `length` 0 when there is none.
QByteArray readIptc(const QString& path, const int32_t* meta, int& length);
// Adds the user default "TagKeyword" to the block when it is set.
void addKeyword(QByteArray& iptc, int& length);
// The 13-int header record of a TIFF (1), JPEG (2) or PSD (3) file; the
// reader's result (1 or more on success). A TIFF's size, sample count and
// depth are the ones its decoding gives (decodeTiffHeader); when that
// refuses the file, -1 and `why` says why in the decoder's words.
int readHeaderRecord(const QString& path, int code, int32_t rec[13], QString* why = nullptr);
// The file's ICC profile of `length` bytes; empty when it cannot be read.
QByteArray readProfile(const QString& path, int code, int length);
int builtInProfileLength(int index);
QByteArray builtInProfile(int index);
// Why a photograph of the type code cannot be read, from its header (its
// identification for a raw file); empty when it can.
QString photographProblem(const QString& path, int typeCode);
// How the bracketed run's report names a file: its path under the source
// folder, else the whole path (a run given its photographs one by one).
QString shownName(const QString& path, const QString& sourcePath);
// The report line of a raw file that cannot be loaded: its name, and the
// reason when one is known.
QString rawFailureLine(const QString& name, const QString& why);
// Why a raw file that identified gave no picture.
QString rawConversionFailure();
// 16-bit samples to 8 (high bytes), in place.
void reduceTo8Bits(std::vector<uint8_t>& img);

// Temporary files created exclusively (0600) under unpredictable names and
// removed by removeAll() or at the latest by the destructor.
struct TempPaths {
    QStringList paths;
    QString make(const QString& root);
    void removeAll();
    ~TempPaths() { removeAll(); }
};

}  // namespace tvbatch
