#include "DocumentSaving.h"

#include "AppPaths.h"
#include "DesktopOpen.h"
#include "FilePanels.h"
#include "FileUtils.h"
#include "Keys.h"
#include "PrivateFolders.h"
#include "MainQueue.h"
#include "MetadataCopying.h"
#include "ThreadStart.h"
#include "MyDocument.h"
#include "Panels.h"
#include "UserDefaults.h"
#include "ShellControllers.h"
#include "AdjustmentsInterfaces.h"
#include "WQBitmap.h"
#include "WorkflowInterfaces.h"

#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_picture.h"
#include "wq_radiance.h"
#include "wq_resample.h"
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"

#include <QDebug>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

DocumentSaving::ApplicationHooks& hooks() {
    static DocumentSaving::ApplicationHooks h;
    return h;
}

int waitState() {
    return hooks().automationWaitAction ? hooks().automationWaitAction() : 0;
}

QByteArray fsPath(const QString& p) {
    return QFile::encodeName(p);
}

bool isSettingsMethod(int m) {
    return m == 1 || m == 2 || m == 3 || m == 4 || m == 10 || m == 11 || m == 15;
}

// Asks before replacing a file; checks the file and (optionally) the folder
// can be written. False: stop without writing.
bool confirmDestination(const QString& path, bool checkFolder) {
    const QFileInfo fi(path);
    if (fi.exists() && !fi.isDir()) {
        const int a = AlertPresenter::runModal(
            {QString("%1 already exists. Do you want to replace it?").arg(fi.fileName()),
             QString("A file or folder with the same name already exists in %1. Replacing it "
                     "will overwrite its current contents.")
                 .arg(fi.dir().dirName()),
             {"Replace", "Cancel"}});
        if (a != kAlertFirstButtonReturn) return false;
        if (!fi.isWritable()) {
            const QString message =
                QString("File %1 is read-only.  Cannot resave file.").arg(fi.fileName());
            AppPaths::logLine(message + " " + path);
            AlertPresenter::runModal({"Error", message, {"OK"}});
            return false;
        }
    }
    if (checkFolder && !QFileInfo(fi.absolutePath()).isWritable()) {
        const QString message = QString("Folder %1 is read-only.  Cannot save file in this folder.")
                                    .arg(fi.dir().dirName());
        AppPaths::logLine(message + " " + fi.absolutePath());
        AlertPresenter::runModal({"Error", message, {"OK"}});
        return false;
    }
    return true;
}

// The system's reason for a failed save, for the alert and the log: a full
// disk or a read-only file system is named, not only numbered.
QString causeText(int cause) {
    return cause == 0 ? QString() : QString::fromLocal8Bit(std::strerror(cause));
}

QString withCause(const QString& message, int cause, const QString& path) {
    cause = PrivateFolders::savingCause(cause, QFileInfo(path).absolutePath());
    return cause == 0 ? message : message + " \r\n" + causeText(cause);
}

// Runs `write` on a worker behind the progress window while the program
// keeps answering (scripting, repaints; user input waits), when called on
// the GUI thread: a 24 MP HDR image takes a second or more to write.
// Elsewhere, or when the system gives no thread, it writes here. Whatever
// escapes the writing fails the save (-4) with its cause in `why`.
int writeBehind(MyDocument& doc, const std::function<int()>& write, QString* whyAsked) {
    QString unasked;
    QString* why = whyAsked ? whyAsked : &unasked;
    const auto writeHere = [&write, why] {
        try {
            return write();
        } catch (const std::exception& e) {
            *why = QString::fromLocal8Bit(e.what());
        }
        return -4;
    };
    if (!MainQueue::isMainThread() || !QCoreApplication::instance()) return writeHere();
    auto progress = ShellControllers::make(ShellControllers::shared().progressController);
    if (IProgressController* prog = progress.get()) {
        doc.addWindowController(progress.release());
        prog->showWindow();
        prog->setProgress("Saving the image...", -1);
    }
    int result = 0;
    StartedThread worker;
    if (worker.runWhileAnswering([&] { result = write(); })) {
        if (const JobFailure& failed = worker.failure(); failed.cause) {
            result = -4;
            *why = failed.outOfMemory() ? QString("out of memory") : failed.text();
        }
    } else {
        result = writeHere();  // no thread to be had: written here
    }
    doc.removeProgress(0);
    return result;
}

void metaBlocks(const MyDocument& doc, MetadataBuf* meta, GpsBuf* gps) {
    std::memset(meta, 0, sizeof *meta);
    std::memset(gps, 0, sizeof *gps);
    if (doc.exifInfo().size() >= int(sizeof *meta))
        std::memcpy(meta, doc.exifInfo().constData(), sizeof *meta);
    if (doc.gpsData().size() >= int(sizeof *gps))
        std::memcpy(gps, doc.gpsData().constData(), sizeof *gps);
}

// Copies the source photograph's metadata into the saved file `dest`, the
// new file while it still lies in the private folder: exiftool writes the
// whole file again, and the commit then gives that file what the user set on
// the old one (a rewrite at the name would drop its access list). Returns
// empty when the metadata was copied, else the notice to give once the file
// has its name: the picture is saved, its metadata missing, and why (the
// tool did not answer and was ended, could not start, or what it said).
AlertRequest copyMetadata(MyDocument& doc, const QString& dest, const QString& path) {
    const QString src = DocumentSaving::metadataSourcePath(doc);
    if (src.isEmpty()) return {};
    // Behind the progress window, so that the GUI thread never waits on the
    // tool (its wait is bounded, and a tool that does not answer is named in
    // the log).
    QString why;
    MetadataCopying::MetadataCopy copied;
    const int r = writeBehind(
        doc,
        [&src, &dest, &copied] {
            copied = MetadataCopying::copyProgramMetadata(src, dest);
            return copied.status;
        },
        &why);
    if (r == 0) return {};
    if (why.isEmpty()) why = copied.problem;
    // The tool knew the file by the private path it was written through.
    if (dest != path) why.replace(dest, path);
    qWarning() << "metadata copy from" << src << "failed:" << r << why;
    AlertRequest notice;
    notice.title =
        QString("“%1” was saved without all of its metadata.").arg(QFileInfo(path).fileName());
    notice.message = QString("The metadata of %1 could not be copied into %2: %3")
                         .arg(QDir::toNativeSeparators(src), QDir::toNativeSeparators(path), why);
    notice.style = AlertRequest::Style::Warning;
    return notice;
}

// Told only once the picture has its name: a save whose commit failed says
// that instead.
void tellMissingMetadata(const AlertRequest& notice) {
    if (!notice.title.isEmpty()) AlertPresenter::runModal(notice);
}

void addKeywordOnce(MyDocument& doc) {
    UserDefaults& d = UserDefaults::standard();
    const QString kw = d.stringForKey(DefaultsKey::kTagKeyword);
    if (!d.hasKey(DefaultsKey::kTagKeyword) || kw.isEmpty() || doc.keywordAdded() != 0) return;
    const QByteArray ascii = kw.toLatin1();  // lossy, one byte a character
    const int oldLen = doc.iptcData().isEmpty() ? 0 : doc.iptcLength();
    QByteArray out(oldLen + ascii.size() + 5 + (oldLen == 0 ? 7 : 0), 0);
    if (add_iptc_keyword(oldLen, reinterpret_cast<const uint8_t*>(doc.iptcData().constData()),
                         int32_t(ascii.size()), reinterpret_cast<const uint8_t*>(ascii.constData()),
                         reinterpret_cast<uint8_t*>(out.data())) > 0) {
        doc.setIptcData(out);
        doc.setIptcLength(int(out.size()));
        doc.setKeywordAdded(doc.keywordAdded() + 1);
    }
}

void openWithApp(IWQWindowController* wq, const QString& path, int appIndex,
                 const QString& checkKey, const QString& appKey) {
    UserDefaults& d = UserDefaults::standard();
    const QStringList apps = wq ? wq->appPathsForOpeningSavedImage() : QStringList();
    if (apps.isEmpty()) {
        d.setObject(checkKey, "NO");
        return;
    }
    d.setObject(checkKey, "YES");
    if (appIndex < 0 || appIndex >= apps.size()) return;
    const QString app = apps[appIndex];
    // One that cannot start is named with the file in an alert.
    const bool started = DesktopOpen::startWithOrTell(app, path);
    if (started) d.setObject(appKey, app);
}

}  // namespace

namespace DocumentSaving {

int writeBehindProgress(MyDocument& doc, const std::function<int()>& write, QString* why) {
    return writeBehind(doc, write, why);
}

QStringList formatList(int bps) {
    if (bps == 32) return {"Radiance RGBE (.hdr)", "OpenEXR (.exr)", "Floating Point TIFF (.tif)"};
    if (bps == 16) return {"TIFF 16-bit", "TIFF 8-bit", "JPEG"};
    return {"JPEG", "TIFF"};
}

QString formatExtension(const QString& entry) {
    if (entry == "Radiance RGBE (.hdr)") return ".hdr";
    if (entry == "OpenEXR (.exr)") return ".exr";
    if (entry == "Floating Point TIFF (.tif)") return ".tif";
    if (entry.left(4) == "TIFF") return ".tif";
    if (entry.left(4) == "JPEG") return ".jpg";
    return QString();
}

QStringList formatExtensions(const QString& entry) {
    const QString ext = formatExtension(entry);
    if (ext == ".jpg") return {".jpg", ".jpeg", ".jpe"};
    if (ext == ".tif") return {".tif", ".tiff"};
    if (ext.isEmpty()) return {};
    return {ext};
}

namespace {

bool endsWithAny(const QString& path, const QStringList& extensions, QString* found = nullptr) {
    for (const QString& e : extensions)
        if (path.endsWith(e, Qt::CaseInsensitive)) {
            if (found) *found = e;
            return true;
        }
    return false;
}

}  // namespace

QString pathWithFormatExtension(const QString& path, const QStringList& formats, int chosen) {
    if (chosen < 0 || chosen >= formats.size()) return path;
    const QStringList own = formatExtensions(formats[chosen]);
    if (own.isEmpty() || endsWithAny(path, own)) return path;
    // The proposed name never ends up with two extensions: one of another
    // format of the list goes with the format the user left.
    QString other;
    for (const QString& entry : formats)
        if (endsWithAny(path, formatExtensions(entry), &other))
            return path.left(path.size() - other.size()) + own.first();
    return path + own.first();
}

QString typedSavePath(const QString& typed, const QStringList& formats, int* chosen) {
    if (*chosen < 0 || *chosen >= formats.size()) return typed;
    if (endsWithAny(typed, formatExtensions(formats[*chosen]))) return typed;
    // The extension the user typed says which format the file is to be in,
    // whatever the pop-up still shows (it remembers the last save's).
    for (int i = 0; i < formats.size(); ++i)
        if (endsWithAny(typed, formatExtensions(formats[i]))) {
            *chosen = i;
            return typed;
        }
    const QStringList own = formatExtensions(formats[*chosen]);
    return own.isEmpty() ? typed : typed + own.first();
}

QString metadataSourcePath(const MyDocument& doc) {
    const QStringList& src = doc.sourceFilePaths();
    const int n = int(src.size());
    if (n == 0) return QString();
    int index = 0;
    const QByteArray& order = doc.orderedPhotosArr();
    if (n > 1 && order.size() >= int((n / 2 + 1) * sizeof(int32_t))) {
        int32_t v = 0;
        std::memcpy(&v, order.constData() + (n / 2) * sizeof(int32_t), sizeof v);
        if (v >= 0 && v < n) index = v;
    }
    return src[index];
}

bool embeddedSettings(const MyDocument& doc, int* method, float values[60]) {
    QByteArray xmp = !doc.xmpFinalData().isEmpty() ? doc.xmpFinalData() : doc.xmpOrigData();
    if (xmp.isEmpty()) return false;
    if (xmp.back() != '\0') xmp.append('\0');
    char lens[256] = {0};
    float tmp[60] = {0};
    const int m = get_settings_from_xmp(-1, int32_t(xmp.size()), xmp.constData(), lens, tmp);
    if (!isSettingsMethod(m)) return false;
    if (get_settings_from_xmp(m, int32_t(xmp.size()), xmp.constData(), lens, values) < 1)
        return false;
    *method = m;
    return true;
}

bool hasEmbeddedSettings(const MyDocument& doc) {
    int m = 0;
    float v[60];
    return embeddedSettings(doc, &m, v);
}

QString getTMSettingsAsColonSeparatedString(const MyDocument& doc) {
    int m = 0;
    float v[60];
    if (!embeddedSettings(doc, &m, v)) return QString();
    QString s = QString::number(m);
    for (float f : v) s += QString::asprintf(":%f", f);
    return s;
}

namespace {
// The save panel belongs to the document's image window. A document whose
// image window is not open (the adjustments window took its place) borrows
// one that is never shown: Save always shows its panel.
// `spare` holds the borrowed one until the save is done (its panel's
// choices are read after the panel closed).
IWQWindowController* savePanelController(MyDocument& doc,
                                         std::unique_ptr<IWQWindowController>& spare) {
    if (IWQWindowController* wq = doc.wqController()) return wq;
    spare = ShellControllers::make(ShellControllers::shared().wqWindowController);
    // Known to the document's name and size, not listed among its windows.
    if (spare) spare->setDocument(&doc);
    return spare.get();
}
}  // namespace

int saveDocumentAs(MyDocument& doc) {
    if (doc.isHdrType()) return saveHDR(doc);
    const auto bmp = doc.imageDataLDR();
    if (!bmp) return 0;
    if (const int i = doc.hasWinCtrl("FinalTouch"); i >= 0)
        doc.removeWindowController(doc.windowControllerAt(i));

    UserDefaults& d = UserDefaults::standard();
    const int b = bmp->bitsPerSample;
    const QStringList formats = formatList(b == 16 ? 16 : 8);
    const QString key =
        b == 16 ? DefaultsKey::kLastSaveFormat16bit : DefaultsKey::kLastSaveFormat8bit;
    int def = b == 16 ? 2 : 0;
    if (d.hasKey(key)) def = int(d.integerForKey(key, def));
    if (def < 0 || def >= formats.size()) def = 0;
    std::unique_ptr<IWQWindowController> spare;
    IWQWindowController* wq = savePanelController(doc, spare);
    if (!wq) return 0;
    int chosen = def, app = 0;
    QString path = wq->showSavePanel(formats, def, &chosen, 0, &app);
    if (path.isNull()) return 0;
    if (chosen < 0 || chosen >= formats.size()) chosen = def;
    path = typedSavePath(path, formats, &chosen);
    const bool isTiff = formats[chosen].left(4) == "TIFF";
    if (!confirmDestination(path, true)) return 0;

    addKeywordOnce(doc);
    const tv::PictureFormat format = !isTiff                            ? tv::PictureFormat::Jpeg
                                     : formats[chosen] == "TIFF 16-bit" ? tv::PictureFormat::Tiff16
                                                                        : tv::PictureFormat::Tiff8;
    if (doc.dpi() <= 71) doc.setDPI(300);

    MetadataBuf meta;
    GpsBuf gps;
    metaBlocks(doc, &meta, &gps);
    const QByteArray icc = !bmp->icc.isEmpty() ? bmp->icc : doc.profileData();
    int o = doc.orientation();
    if ((o == 6 || o == 8) && bmp->height > bmp->width) o = 1;

    tv::PictureRows rows{bmp->pixels.data(),   bmp->width,         bmp->height,
                         bmp->samplesPerPixel, bmp->bitsPerSample, bmp->rowBytes};
    std::vector<uint8_t> resized;
    const QVariantMap size = wq->sizeForSavingFromOrig(bmp->width, bmp->height);
    if (!size.isEmpty()) {
        if (size.contains(DefaultsKey::kSaveWithSizeType))
            d.setObject(DefaultsKey::kSaveWithSizeType, size[DefaultsKey::kSaveWithSizeType]);
        const int W = size.value("WidthForSaving", 0).toInt(),
                  H = size.value("HeightForSaving", 0).toInt();
        if (W >= 2 && H >= 2 && W <= bmp->width && H <= bmp->height &&
            !(W == bmp->width && H == bmp->height)) {
            qInfo("Could not use CGImage resizing for bitmap: %d x %d  bps: %d  to %d x %d",
                  bmp->width, bmp->height, b, W, H);
            const int s = bmp->samplesPerPixel;
            resized.assign(size_t(W) * H * s * (b / 8), 0);
            const int code = b == 16 ? WQ_SAMPLES_U16 : WQ_SAMPLES_U8;
            if (wq_downsample(bmp->width, bmp->height, int32_t(bmp->rowBytes / (b / 8)), W, H,
                              W * s, s, code, bmp->pixels.data(), resized.data()) >= 1) {
                rows.pixels = resized.data();
                rows.width = W;
                rows.height = H;
                rows.rowBytes = int64_t(b / 8) * W * s;
            }
        }
    }

    int method = 0;
    TmParam settings{};
    if (doc.isResult() == 4 && d.hasKey(DefaultsKey::kPreviousProcessingMethod)) {
        method = int(d.integerForKey(DefaultsKey::kPreviousProcessingMethod));
        if (method >= 1) {
            const QByteArray v =
                d.objectForKey(DefaultsKey::previousSettingsMethod(method)).toByteArray();
            if (v.size() >= int(sizeof settings))
                std::memcpy(&settings, v.constData(), sizeof settings);
        }
    }

    tv::PictureExtras extras;
    int q = d.hasKey(DefaultsKey::kGeneralQuality)
                ? int(d.integerForKey(DefaultsKey::kGeneralQuality, 100))
                : 100;
    extras.quality = q < 20 || q > 100 ? 100 : q;
    extras.xResolution = extras.yResolution = doc.dpi();
    extras.orientation = o;
    extras.icc = icc.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(icc.constData());
    extras.iccLength = int32_t(icc.size());
    extras.meta = &meta;
    extras.gps = &gps;
    extras.iptc = reinterpret_cast<const uint8_t*>(doc.iptcData().constData());
    extras.iptcLength = doc.iptcData().isEmpty() ? 0 : doc.iptcLength();
    extras.method = method;
    extras.settings = &settings;
    if (isTiff) {
        extras.xmpLength = doc.xmpFinalData().isEmpty() ? 0 : doc.xmpFinalLength();
        extras.xmp = reinterpret_cast<const uint8_t*>(doc.xmpFinalData().constData());
    }
    // Written whole beside the old file, then put in its place: a failed or
    // cut save leaves the old file as it was and nothing beside it.
    PrivateFolders::Replacement replacement(path);
    const QByteArray target = fsPath(replacement.path());
    int result = -1, cause = replacement.error();
    errno = 0;
    if (replacement.ok()) result = tv::write_picture(target.constData(), format, rows, extras);
    if (replacement.ok() && result < 0) cause = errno;
    // Into the new file while it is still in the private folder.
    AlertRequest missing;
    if (result > 0) missing = copyMetadata(doc, replacement.path(), path);
    if (result > 0 && !replacement.commit()) {
        result = -12;
        cause = replacement.error();
    }
    const bool failed = result < 0;
    if (!failed) tellMissingMetadata(missing);
    // Only a file that was written holds the changes: after a failed save
    // the document keeps its name and stays edited, so closing still asks.
    if (result > 0) doc.savedAs(path);
    d.setObject(DefaultsKey::kLastSaveDirectory, QFileInfo(path).absolutePath());
    d.setObject(key, chosen);
    if (result > 0 && QFileInfo::exists(path))
        openWithApp(wq, path, app, DefaultsKey::kCheckOpenSavedImage,
                    DefaultsKey::kAppForOpeningSavedImage);
    else
        d.setObject(DefaultsKey::kCheckOpenSavedImage, "NO");
    d.synchronize();
    if (failed) {
        const QString message = withCause(
            QString("Error when trying to save file %1 \r\nError code: %2").arg(path).arg(result),
            cause, path);
        AppPaths::logLine(QString(message).replace("\r\n", " "));
        AlertPresenter::runModal({"Error", message, {"OK"}});
    }
    return result;
}

int saveHDR(MyDocument& doc) {
    if (doc.imageDataHDR().isEmpty()) return 0;
    if (const int v = doc.hasHDRViewer(); v >= 0) doc.removeHDRViewer(v);
    UserDefaults& d = UserDefaults::standard();
    const QStringList formats = formatList(32);
    int def = int(d.integerForKey(DefaultsKey::kDefaultSaveFileFormatHDR, 0));
    if (def < 0 || def > 2) def = 0;
    std::unique_ptr<IWQWindowController> spare;
    IWQWindowController* wq = savePanelController(doc, spare);
    if (!wq) return 0;
    int chosen = def, app = 0;
    QString path = wq->showSavePanel(formats, def, &chosen, 0, &app);
    if (path.isNull()) return 0;
    if (chosen < 0 || chosen > 2) chosen = def;
    path = typedSavePath(path, formats, &chosen);
    if (!confirmDestination(path, false)) return 0;

    const int w = doc.wImage(), h = doc.hImage();
    // Held here: the worker that writes it keeps these bytes whatever the
    // document does meanwhile.
    const QByteArray rgbe = doc.imageDataHDR();
    int result = 0, cause = 0;
    // What escaped a writing, in words.
    QString escaped;
    bool attempted = false;
    // Each format is written whole beside the old file, then put in its
    // place: a failed or cut save leaves the old file as it was and nothing
    // beside it.
    std::unique_ptr<PrivateFolders::Replacement> replacement;
    const auto prepare = [&]() -> bool {
        replacement = std::make_unique<PrivateFolders::Replacement>(path);
        cause = replacement->error();
        if (!replacement->ok()) result = -3;
        return replacement->ok();
    };
    if (chosen == 1) {
        attempted = true;
        if (prepare()) {
            const QString temp = replacement->path();
            // The converter's errno is not ours to read: the folder's file
            // system says why, if it can, or the converter's own failure
            // (it did not answer, it could not start) in words.
            QString converter;
            const int r = writeBehind(
                doc, [&] { return FileUtils::saveAsExr(rgbe, w, h, temp, &converter); }, &escaped);
            if (escaped.isEmpty()) escaped = converter;
            // The converter reports 0 on success; a written file counts as
            // its height so that success is above 0 as for the others.
            result = r == 0 ? h : (r > 0 ? -r : r);
        }
        if (result > 0) doc.setFileType("OpenEXR");
    } else if (chosen == 2) {
        const int a = AlertPresenter::runModal(
            {"Note",
             "You have chosen to save as 32-bit Floating Point TIFF. Please note that this format "
             "creates particularly large files. Unless you are sure you need 32-bit TIFFs, we "
             "recommend saving 32-bit HDR images as Radiance (.hdr) or OpenEXR (.exr).\r\n\r\n",
             {"Save", "Cancel"}});
        if (a == kAlertFirstButtonReturn && prepare()) {
            attempted = true;
            const QByteArray target = fsPath(replacement->path());
            // The floats are made and written on the worker; `result` is
            // only read here once it has finished.
            result = writeBehind(
                doc,
                [&] {
                    std::vector<float> floats;
                    try {
                        floats.assign(size_t(w) * h * 3, 0.f);
                    } catch (const std::bad_alloc&) {
                        result = -4;
                    }
                    if (result == 0) {
                        if (rgbe2fp(w, h, w * 3, 1, 0,
                                    reinterpret_cast<const uint8_t*>(rgbe.constData()),
                                    floats.data()) < 1)
                            result = -4;
                    }
                    if (result == 0) {
                        MetadataBuf meta;
                        GpsBuf gps;
                        metaBlocks(doc, &meta, &gps);
                        QByteArray linear;
                        if (doc.iccLength() > 0 && !doc.profileData().isEmpty()) {
                            char name[33] = {0};
                            const int kind = get_profile_name(
                                int32_t(doc.profileData().size()),
                                reinterpret_cast<const uint8_t*>(doc.profileData().constData()),
                                name);
                            const char* res = kind == 4    ? "sRGBLinear"
                                              : kind == 9  ? "AdobeRGBLinear"
                                              : kind == 12 ? "ProPhotoRGBLinear"
                                                           : nullptr;
                            if (res) {
                                QFile f(AppPaths::resourcePath(QString(res) + ".icc"));
                                if (f.open(QIODevice::ReadOnly)) {
                                    const QByteArray bytes = f.readAll();
                                    if (bytes.size() > 100 && bytes.size() == f.size())
                                        linear = bytes;
                                }
                            }
                        }
                        ImageInfoRecord rec{};
                        rec.width = w;
                        rec.height = h;
                        rec.samplesPerPixel = 3;
                        rec.bitsPerSample = 32;
                        rec.xResolution = rec.yResolution = 300;
                        rec.iccLength = int32_t(linear.size());
                        result = buf2tif(
                            floats.data(), &rec, w * 12,
                            linear.isEmpty() ? nullptr
                                             : reinterpret_cast<const uint8_t*>(linear.constData()),
                            &meta, &gps, doc.iptcData().isEmpty() ? 0 : doc.iptcLength(),
                            reinterpret_cast<const uint8_t*>(doc.iptcData().constData()), 0,
                            nullptr, doc.xmpFinalData().isEmpty() ? 0 : doc.xmpFinalLength(),
                            reinterpret_cast<const uint8_t*>(doc.xmpFinalData().constData()),
                            target.constData());
                        if (result < 0) cause = errno;
                    }
                    return result;
                },
                &escaped);
            doc.setFileType("TIFF");
        } else if (a == kAlertFirstButtonReturn) {
            attempted = true;
        }
    } else {
        attempted = true;
        MetadataBuf meta{};
        if (doc.exifInfo().size() >= int(sizeof meta))
            std::memcpy(&meta, doc.exifInfo().constData(), sizeof meta);
        char name[33] = {0};
        if (doc.iccLength() > 0 && !doc.profileData().isEmpty())
            get_profile_name(int32_t(doc.profileData().size()),
                             reinterpret_cast<const uint8_t*>(doc.profileData().constData()), name);
        name[32] = 0;
        if (prepare()) {
            const QByteArray target = fsPath(replacement->path());
            result = writeBehind(
                doc,
                [&] {
                    errno = 0;
                    const int done =
                        wq_io_rgbe_write(target.constData(), w, h, &meta, name,
                                         reinterpret_cast<const uint8_t*>(rgbe.constData()));
                    if (done <= 0) cause = errno;
                    return done;
                },
                &escaped);
        }
    }
    // Into the new file while it is still in the private folder, as for a
    // picture (saveDocumentAs).
    AlertRequest missing;
    if (result > 0 && chosen == 2 && replacement)
        missing = copyMetadata(doc, replacement->path(), path);
    if (result > 0 && replacement && !replacement->commit()) {
        result = -12;
        cause = replacement->error();
    }
    replacement.reset();
    if (result > 0) tellMissingMetadata(missing);
    // The HDR image now lies in that file: the document takes its name, as
    // a saved result does, and the window's title follows. A failed save
    // leaves the name (the merge's) and the changes to save.
    if (result > 0) doc.savedAs(path);
    if (result > 0 && QFileInfo::exists(path))
        openWithApp(wq, path, app, DefaultsKey::kCheckOpenSavedHdrImage,
                    DefaultsKey::kAppForOpeningSavedHdrImage);
    else
        d.setObject(DefaultsKey::kCheckOpenSavedHdrImage, "NO");
    d.setObject(DefaultsKey::kLastSaveDirectory32bit, QFileInfo(path).absolutePath());
    d.synchronize();
    if (attempted && result <= 0) {
        if (result == 0) result = -1;
        QString message =
            withCause(QString("Could not save file %1 \r\nError code: %2").arg(path).arg(result),
                      cause, path);
        if (!escaped.isEmpty()) message += " \r\n" + escaped;
        AppPaths::logLine(QString(message).replace("\r\n", " "));
        AlertPresenter::runModal({"Error", message, {"OK"}});
    }
    return result;
}

QString presetFileName(const QString& chosen) {
    const QFileInfo fi(chosen);
    const QString ext = fi.suffix();
    if (ext == "xmp" || ext == "XMP") return chosen;
    if (ext.isEmpty()) return chosen + ".xmp";
    return chosen.left(chosen.size() - ext.size()) + "xmp";
}

QString defaultPresetName(const MyDocument& doc, int method) {
    if (!doc.fileName().isEmpty()) return QFileInfo(doc.fileName()).completeBaseName() + ".xmp";
    return method < 10 ? "ToneMappingSettings.xmp" : "FusionSettings.xmp";
}

QString saveTMSettingsTo(const MyDocument& doc, const QString& chosenPath) {
    int method = 0;
    float values[60];
    if (chosenPath.isEmpty() || !embeddedSettings(doc, &method, values)) return QString();
    const QString path = presetFileName(chosenPath);
    if (write_xmp(fsPath(path).constData(), method, values) != 1) return QString();
    return path;
}

QString saveTMSettings(const MyDocument& doc) {
    int method = 0;
    float values[60];
    if (!embeddedSettings(doc, &method, values)) return QString();
    // A preset goes where the preset lists read it, as the adjustments
    // window's Save Preset… puts it.
    QFileDialog panel(nullptr, "Save image HDR settings as a Preset");
    panel.setObjectName("settingsPresetSavePanel");
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    FilePanels::prepare(panel, {FilePanels::presetsFolder()});
    FilePanels::followNameField(panel);
    panel.selectFile(defaultPresetName(doc, method));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return QString();
    return saveTMSettingsTo(doc, panel.selectedFiles().first());
}

void getEmbeddedSettings(MyDocument& doc) {
    if (doc.hasWinCtrl("EmbeddedSettings") >= 0 || !hasEmbeddedSettings(doc)) return;
    auto es = ShellControllers::make(ShellControllers::shared().embeddedSettings);
    if (!es) return;
    doc.addWindowController(es.release());
    doc.showWindows();
}

bool canCloseDocument(MyDocument& doc, bool pluginWaiting) {
    bool close = true;
    // A document whose merge has not ended holds nothing to save, and its
    // question would offer a Save that cannot save.
    const bool hasImage =
        doc.isHdrType() ? !doc.imageDataHDR().isEmpty() : doc.imageDataLDR() != nullptr;
    if (!pluginWaiting && !doc.isInvokedFromPsPlugin() && doc.isDocumentEdited() &&
        !doc.windowControllers().empty() && hasImage) {
        const int a = AlertPresenter::runModal(
            {QString("Do you want to save the changes you made in the document %1?")
                 .arg(QFileInfo(doc.fileName()).fileName()),
             "Your changes will be lost if you don't save them",
             {"Save", "Cancel", "Don't Save"}});
        if (a == kAlertFirstButtonReturn) {
            // Closing after a save that did not happen would lose the changes.
            const int saved = doc.bps() == 32 ? saveHDR(doc) : saveDocumentAs(doc);
            if (saved > 0)
                doc.setHdrProcessType(-1);
            else
                close = false;
        } else if (a == kAlertSecondButtonReturn) {
            close = false;
        } else {
            doc.setHdrProcessType(-1);
            doc.clearChangeCount();
        }
    }
    return close;
}

void setApplicationHooks(ApplicationHooks h) {
    hooks() = std::move(h);
}

const ApplicationHooks& applicationHooks() {
    return hooks();
}

namespace {
HandBackHooks& handBack() {
    static HandBackHooks h;
    return h;
}
}  // namespace

void setHandBackHooks(HandBackHooks h) {
    handBack() = std::move(h);
}

const HandBackHooks& handBackHooks() {
    return handBack();
}

bool canCloseDocumentWithDelegate(MyDocument& doc, const std::function<void(bool)>& shouldClose) {
    const int wait = waitState();
    // Read before the answer goes out: the callback may close the document.
    const bool handedOver = doc.isInvokedFromPsPlugin() != 0;
    const bool close = canCloseDocument(doc, wait > 0);
    if (shouldClose) shouldClose(close);
    if (wait >= 1 && !handedOver && hooks().automationDico) {
        const QString type = hooks().automationDico().value("PluginProcessType").toString();
        if (type == "ToneMap" || type == "C1PluginMergeToHDR") {
            AppPaths::logLine("document closed during a plug-in run of type " + type +
                              ": quitting");
            if (hooks().terminate) hooks().terminate();
        }
    }
    return close;
}

void handleCloseAdjustWindow(MyDocument& doc, WindowController* closing) {
    doc.setNoMenuAccess(0);
    if (!closing) return;
    UserDefaults& d = UserDefaults::standard();
    if (d.hasKey(DefaultsKey::kLastKeyWindow) &&
        d.stringForKey(DefaultsKey::kLastKeyWindow) == closing->windowNibName()) {
        d.removeObject(DefaultsKey::kLastKeyWindow);
        d.synchronize();
    }
    auto* adjust = qobject_cast<ISettingsAdjustments*>(closing);
    if (!adjust) return;
    if (doc.wqController() || doc.isResult() != 0 || adjust->needsSaveAndReimport()) return;
    // The loaded image's window went away when the adjustments window
    // opened; closing that without processing brings the image back.
    std::unique_ptr<IWQWindowController> wq =
        ShellControllers::make(ShellControllers::shared().wqWindowController);
    if (!wq) {
        AppPaths::logLine("handleCloseAdjustWindow - no document window available");
        return;
    }
    wq->setSkipProgress(true);
    IWQWindowController* c = wq.get();
    doc.addWindowController(wq.release());
    if (!doc.screenRepImage().isNull()) {
        if (IImageView* view = c->retourneView()) view->setImage(doc.screenRepImage());
    }
    doc.showWindows();
}

}  // namespace DocumentSaving
