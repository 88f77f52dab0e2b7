#include "BatchFileUtils.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <memory>
#include <new>

#include "AppPaths.h"
#include "FileUtils.h"
#include "Keys.h"
#include "TempFiles.h"
#include "UserDefaults.h"
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"

namespace batchtool {
namespace {

QString gToolFolder;

}  // namespace

void useToolDefaults() {
    UserDefaults::setStandardDomain(QStringLiteral("batchrunner"));
}

QString toolFolder() {
    return gToolFolder.isEmpty() ? AppPaths::executableFolder() : gToolFolder;
}

void setToolFolder(const QString& folder) {
    gToolFolder = folder;
}

int saveAsExr(const QByteArray& rgbe, int width, int height, const QString& outputPath) {
    if (width < 1 || height < 1 || rgbe.size() != qint64(4) * width * height ||
        outputPath.isEmpty())
        return -1;
    if (UserDefaults::standard().isNo(DefaultsKey::kWriteExrViaMacAPI))
        return FileUtils::saveExrViaIlm(rgbe, outputPath, width, height);

    const size_t n = size_t(width) * size_t(height);
    std::unique_ptr<float[]> rgba(new (std::nothrow) float[4 * n]());
    if (!rgba) return -4;
    QByteArray work = rgbe;  // the statistics pass takes a writable image
    const int r = hdr2cgbuf(width, height, reinterpret_cast<uint8_t*>(work.data()), rgba.get());
    if (r < 0) return r;

    // Written under a private name beside the destination, renamed when whole.
    const QFileInfo dest(outputPath);
    const QString tmp =
        TempFiles::createUnique(dest.absolutePath(), QStringLiteral(".") + dest.fileName());
    if (tmp.isEmpty()) {
        AppPaths::logLine(QStringLiteral("imageDestination null"));
        return -2;
    }
    try {
        Imf::Header header(width, height);
        header.channels().insert("R", Imf::Channel(Imf::FLOAT));
        header.channels().insert("G", Imf::Channel(Imf::FLOAT));
        header.channels().insert("B", Imf::Channel(Imf::FLOAT));
        Imf::OutputFile file(QFile::encodeName(tmp).constData(), header);
        Imf::FrameBuffer fb;
        const size_t xs = 4 * sizeof(float), ys = xs * size_t(width);
        char* base = reinterpret_cast<char*>(rgba.get());
        fb.insert("R", Imf::Slice(Imf::FLOAT, base, xs, ys));
        fb.insert("G", Imf::Slice(Imf::FLOAT, base + sizeof(float), xs, ys));
        fb.insert("B", Imf::Slice(Imf::FLOAT, base + 2 * sizeof(float), xs, ys));
        file.setFrameBuffer(fb);
        file.writePixels(height);
    } catch (const std::exception& e) {
        AppPaths::logLine(QStringLiteral("Could not save as OpenEXR - %1").arg(e.what()));
        QFile::remove(tmp);
        return -2;
    }
    QFile::remove(outputPath);
    if (!QFile::rename(tmp, outputPath)) {
        AppPaths::logLine(QStringLiteral("Could not save as OpenEXR - @"));
        QFile::remove(tmp);
        return -2;
    }
    QFile::setPermissions(outputPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return height;
}

int copyMetadataFrom(const QString& source, const QString& dest, QString* problem) {
    if (source.isEmpty() || dest.isEmpty()) return -1;
    if (!QFileInfo::exists(source)) {
        AppPaths::logLine(
            QStringLiteral("*** copyMetadataFrom: sourcePhotoPath does not exist %1").arg(source));
        return -1;
    }
    if (!QFileInfo::exists(dest)) {
        AppPaths::logLine(
            QStringLiteral("*** copyMetadataFrom: destPath does not exist %1").arg(dest));
        return -1;
    }
    const QString tool = toolFolder() + QStringLiteral("/metadata/exiftool");
    if (!QFileInfo(tool).isFile()) {
        AppPaths::logLine(QStringLiteral("Could not find ExifTool program at  %1").arg(tool));
        return -5;
    }
    // As the application's copy: the written file keeps its own resolution
    // unit, pixel size and the make-up of its compressed data, and the
    // camera's print-matching data stays behind.
    const FileUtils::ExifToolAnswer a = FileUtils::runExifToolCopy(
        tool, source,
        {QStringLiteral("-m"), QStringLiteral("-exif:all"), QStringLiteral("--exif:orientation"),
         QStringLiteral("--exif:XResolution"), QStringLiteral("--exif:YResolution"),
         QStringLiteral("--exif:ResolutionUnit"), QStringLiteral("--exif:ExifImageWidth"),
         QStringLiteral("--exif:ExifImageHeight"), QStringLiteral("--exif:ComponentsConfiguration"),
         QStringLiteral("--exif:CompressedBitsPerPixel"), QStringLiteral("--exif:PrintIM"),
         QStringLiteral("-GPS:all"),
         QStringLiteral("-Software=%1").arg(QStringLiteral("Tonvantara Batch Plugin"))},
        dest);
    // With -m exiftool keeps its minor warnings (the source's maker notes,
    // ...) to itself; what it still says is an error, handed to the caller
    // for the report and kept in the system log. Its summary is not shown.
    const QString said = QString::fromLocal8Bit(a.err).trimmed();
    if (!said.isEmpty()) AppPaths::debugLine(said);
    if (problem != nullptr) {
        *problem = said.isEmpty() && a.status != 0
                       ? QStringLiteral("exiftool returned %1").arg(a.status)
                       : said.split(QLatin1Char('\n')).join(QStringLiteral("; "));
    }
    return a.status;
}

int colorProfileEnumFromProfileData(int32_t length, const uint8_t* profile) {
    if (length <= 0 || profile == nullptr) return 0;
    char name[33] = {};
    const int code = get_profile_name(length, profile, name);
    if (code == 12) return 2;
    if (code == 9) return 1;
    return 0;
}

QByteArray linearProfileFor(int code) {
    const char* name = code == 4    ? "sRGBLinear"
                       : code == 9  ? "AdobeRGBLinear"
                       : code == 12 ? "ProPhotoRGBLinear"
                                    : nullptr;
    if (name == nullptr) return QByteArray();
    QFile f(toolFolder() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".icc"));
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    const qint64 size = f.size();
    if (size < 101 || size > (4 << 20)) return QByteArray();
    const QByteArray bytes = f.readAll();
    if (bytes.size() != size) return QByteArray();
    return bytes;
}

}  // namespace batchtool
