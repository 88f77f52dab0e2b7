// The lens-database lookup of MetaData (library tv_shell_raw, with lensfun).
#include "MetaData.h"

#include "StringUtils.h"
#include "wq_lens.h"

#include <QFile>

#include <cstring>

QVariantMap MetaData::getMatchingAndCompatibleLensesForFile(const QString& path,
                                                            const QVariantMap& lensInfo) {
    if (StringUtils::getPreferredLanguageSupported() == "ja" || lensInfo.isEmpty())
        return QVariantMap();
    const float focal = lensInfo.value("FocalLength").toFloat();
    const float aperture = lensInfo.value("Aperture").toFloat();
    if (!lensInfo.contains("CameraModel")) return QVariantMap();
    char model[65] = {}, lens[65] = {};
    const QByteArray m = lensInfo.value("CameraModel").toByteArray();
    const QByteArray l = lensInfo.value("LensInfo").toByteArray();
    // Both texts are taken only as arrays of exactly 65 bytes; any other size leaves the buffer
    // empty. Copying 64 keeps the final zero in place.
    if (m.size() == 65) std::memcpy(model, m.constData(), 64);
    if (l.size() == 65) std::memcpy(lens, l.constData(), 64);
    char out[4096] = {};
    int32_t capacity = sizeof out;
    getMatchingLenses(QFile::encodeName(path).constData(), model, lens, out, &capacity, aperture,
                      focal);
    // Two zero bytes at the end close a text that ran to the edge of the buffer and leave an empty
    // one after it, which is where decodeLensOutput stops.
    out[sizeof out - 1] = 0;
    out[sizeof out - 2] = 0;
    return lensResultFromTexts(decodeLensOutput(out, sizeof out));
}
