#include "FileUtilsHandBack.h"

#include "AppDelegate.h"
#include "AppPaths.h"
#include "DocumentSaving.h"
#include "FileUtils.h"
#include "Keys.h"
#include "MyDocument.h"
#include "OwnerWindow.h"
#include "PreprocessingController.h"
#include "Panels.h"
#include "Prompts.h"
#include "SharedMemoryComm.h"
#include "UserDefaults.h"
#include "WindowController.h"
#include "wq_metadata.h"
#include "wq_picture.h"
#include "wq_settings.h"
#include "wq_xmp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cstring>
#include <deque>
#include <new>
#include <utility>
#include <vector>

bool FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(const WQBitmap& bitmap,
                                                        const QString& outputPath, MyDocument*) {
    AppPaths::logLine(QString("sendSharedMemoryBackToPhotoshop image: %1 x %2  outputPath: %3")
                          .arg(bitmap.width)
                          .arg(bitmap.height)
                          .arg(outputPath));
    if (bitmap.width < 1) return false;
    const int64_t bytes = int64_t(bitmap.height) * bitmap.rowBytes;
    if (bytes <= 0 || size_t(bytes) > bitmap.pixels.size()) {
        AppPaths::logLine(
            "sendSharedMemoryBackToPhotoshop: the bitmap holds fewer bytes than its rows");
        return false;
    }
    QString why;
    // Only a transfer the host took whole is a success: anything less must
    // answer the host with a cancellation, never with a half image.
    const bool sent = SharedMemoryComm::writeImageToSharedBlock(outputPath, bitmap.pixels.data(),
                                                                bytes, &why) == bytes;
    if (!sent && !why.isEmpty()) {
        // The host waits in vain otherwise; the user must learn why (a name
        // taken by another user is a refusal, not a transfer).
        AlertPresenter::runModal(
            {QObject::tr("The image could not be handed back to the host application."),
             QObject::tr("Reason: %1.").arg(why),
             {QObject::tr("OK")}});
    }
    return sent;
}

bool FileUtilsHandBack::automaticallySaveAndReimportToLR(const WQBitmap& bitmap,
                                                         MyDocument* document,
                                                         AppDelegate* delegate) {
    if (!document || !delegate) return false;
    const QVariantMap run = delegate->automationDico();
    QString path = run.value("outputPath").toString();
    if (run.isEmpty() || path.isEmpty()) return false;
    int bits = bitmap.bitsPerSample;
    if (run.contains("outputDepth") && run.value("outputDepth").toInt() == 8) bits = 8;
    const QFileInfo info(path);
    document->setBps(info.suffix() == "jpg" ? 8 : bits);
    document->setSpp(bitmap.samplesPerPixel);
    document->setW(bitmap.width);
    document->setH(bitmap.height);
    if (QFileInfo::exists(path)) {
        const QString ext = info.suffix();
        const QString base = info.path() + "/" + info.completeBaseName();
        for (int m = 1;; ++m) {
            const QString candidate =
                base + "_" + QString::number(m) + (ext.isEmpty() ? "" : "." + ext);
            if (!QFileInfo::exists(candidate)) {
                path = candidate;
                break;
            }
        }
    }
    return saveProcessedImage(bitmap, path, document, QVariantMap()) > 0;
}

int FileUtilsHandBack::saveProcessedImage(const WQBitmap& bitmap, const QString& outputPath,
                                          MyDocument* document, const QVariantMap& settingsDico) {
    if (!document || outputPath.isEmpty() || bitmap.width < 1 || bitmap.height < 1) return 0;
    const QString ext = QFileInfo(outputPath).suffix().toLower();
    if (ext != "tif" && ext != "jpg") return 0;
    try {
        // A JPEG holds 8 bits; a TIFF the document's depth, 8 bits when
        // either the picture or the document has no more.
        const tv::PictureFormat format = ext == "jpg" ? tv::PictureFormat::Jpeg
                                         : bitmap.bitsPerSample == 16 && document->bps() != 8
                                             ? tv::PictureFormat::Tiff16
                                             : tv::PictureFormat::Tiff8;
        TmParam settings{};
        int method = 0;
        if (!settingsDico.isEmpty()) {
            const QByteArray data = settingsDico.value("settingsData").toByteArray();
            if (!data.isEmpty())
                std::memcpy(&settings, data.constData(),
                            std::min<size_t>(sizeof settings, size_t(data.size())));
            method = settingsDico.value("settingsMethod").toInt();
        } else {
            method = document->processingMethod();
            QByteArray xmp = !document->xmpFinalData().isEmpty() ? document->xmpFinalData()
                                                                 : document->xmpOrigData();
            if (!xmp.isEmpty()) {
                if (!xmp.endsWith('\0')) xmp.append('\0');
                get_settings_from_xmp(method, int32_t(xmp.size()), xmp.constData(), nullptr,
                                      settings.slot);
            }
        }
        MetadataBuf meta{};
        if (document->exifInfo().size() >= int(sizeof meta))
            std::memcpy(&meta, document->exifInfo().constData(), sizeof meta);
        GpsBuf gps{};
        if (document->gpsData().size() >= int(sizeof gps))
            std::memcpy(&gps, document->gpsData().constData(), sizeof gps);

        const QString keyword = UserDefaults::standard().stringForKey(DefaultsKey::kTagKeyword);
        if (!keyword.isEmpty()) {
            const QByteArray kw = keyword.toLatin1();
            const QByteArray& iptc = document->iptcData();
            const int iptcLength = std::min<int>(document->iptcLength(), int(iptc.size()));
            const int room = iptcLength + int(kw.size()) + (iptcLength > 0 ? 5 : 12);
            std::vector<uint8_t> out(size_t(room), 0);
            const int rc = add_iptc_keyword(
                iptcLength, reinterpret_cast<const uint8_t*>(iptc.constData()), int32_t(kw.size()),
                reinterpret_cast<const uint8_t*>(kw.constData()), out.data());
            if (rc > 0) {
                document->setIptcData(QByteArray(reinterpret_cast<const char*>(out.data()), room));
                document->setIptcLength(room);
            }
        }
        const QByteArray& icc = document->profileData();
        const QByteArray& iptc = document->iptcData();
        const QByteArray& xmpFinal = document->xmpFinalData();

        const auto* iptcBytes = reinterpret_cast<const uint8_t*>(iptc.constData());
        const int32_t iptcLength = std::min<int32_t>(document->iptcLength(), int32_t(iptc.size()));
        tv::PictureExtras extras;
        extras.xResolution = extras.yResolution = document->dpi();
        extras.orientation = document->orientation();
        extras.icc = icc.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(icc.constData());
        extras.iccLength = int32_t(icc.size());
        extras.meta = &meta;
        extras.gps = &gps;
        extras.iptcLength = iptcLength;
        extras.iptc = iptcBytes;
        extras.method = method;
        extras.settings = &settings;
        if (format != tv::PictureFormat::Jpeg) {
            extras.xmpLength =
                std::min<int32_t>(document->xmpFinalLength(), int32_t(xmpFinal.size()));
            extras.xmp = reinterpret_cast<const uint8_t*>(xmpFinal.constData());
        }
        const tv::PictureRows rows{bitmap.pixels.data(),   bitmap.width,         bitmap.height,
                                   bitmap.samplesPerPixel, bitmap.bitsPerSample, bitmap.rowBytes};
        const QByteArray native = QFile::encodeName(outputPath);
        const int result = tv::write_picture(native.constData(), format, rows, extras);
        AppPaths::logLine(QString("save returned: %1  for file: %2").arg(result).arg(outputPath));
        if (result > 0) {
            const QStringList sources = document->sourceFilePaths();
            AppPaths::logLine(QString("saveProcessedImage to: %1  -  sourceFilePaths count: %2")
                                  .arg(outputPath)
                                  .arg(sources.size()));
            if (!sources.isEmpty()) {
                QString source = sources.first();
                const QByteArray& order = document->orderedPhotosArr();
                const int entries = int(order.size() / 4);
                if (sources.size() >= 2 && entries > 0) {
                    int32_t idx = 0;
                    std::memcpy(&idx, order.constData() + 4 * (entries / 2), 4);
                    if (idx >= 0 && idx < sources.size()) source = sources.at(idx);
                }
                // exiftool writes the whole file again: behind the progress
                // window, so that the GUI thread never waits on it.
                DocumentSaving::writeBehindProgress(*document, [&source, &outputPath] {
                    return FileUtils::copyMetadataFrom(source, outputPath);
                });
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

// What another set of photographs is in on its way to its merge, as the
// "Several files" question says it; empty when no set is. A step of the
// road open (Selected Photos, Merge to HDR Options, Deghosting), or the
// loading, aligning and merging behind them, which shows Deghosting, a
// modal window, on its way: a window opened for a new set meanwhile would
// sit behind it where the user cannot reach it, and a new set in Selected
// Photos would take the place of the one being chosen.
QString setInProgress() {
    static const std::pair<const char*, const char*> kSteps[] = {
        {"DeghostingOptions", QT_TRANSLATE_NOOP("FileUtilsRouting", "Deghosting")},
        {"PreprocessingOptions", QT_TRANSLATE_NOOP("FileUtilsRouting", "Merge to HDR Options")},
        {"LoadBracketedPhotos", QT_TRANSLATE_NOOP("FileUtilsRouting", "Selected Photos")}};
    const std::vector<WindowController*> controllers = WindowController::allControllers();
    for (const auto& [nib, name] : kSteps)
        for (WindowController* c : controllers)
            if (c->windowNibName() == QLatin1StringView(nib) && c->isVisible())
                return QCoreApplication::translate("FileUtilsRouting",
                                                   "“%1” is open for another set of photographs: "
                                                   "these files wait until it closes.")
                    .arg(QCoreApplication::translate("FileUtilsRouting", name));
    for (WindowController* c : controllers)
        if (auto* merge = qobject_cast<PreprocessingController*>(c); merge && merge->isMerging())
            return QCoreApplication::translate("FileUtilsRouting",
                                               "Another set of photographs is being merged: these "
                                               "files wait until its merge ends.");
    return {};
}

// The sets that wait for the set in progress, oldest first, each with the
// answer the user gave for it.
struct WaitingSet {
    QStringList paths;
    bool eachOnItsOwn = false;
    // One file handed over alone: opened as a document.
    bool asDocument = false;
};

std::deque<WaitingSet>& waitingSets() {
    static std::deque<WaitingSet> sets;
    return sets;
}

bool routeSet(AppDelegate* delegate, const QStringList& paths, bool eachOnItsOwn);

// Opens the oldest waiting set once no set is in progress and no modal
// window is up (an alert at the end of a merge); the next waits again for
// the set just opened.
void openWaitingSets(AppDelegate* delegate) {
    static QPointer<QTimer> poll;
    if (poll) return;
    poll = new QTimer(delegate);
    poll->setInterval(250);
    QObject::connect(poll, &QTimer::timeout, delegate, [delegate] {
        static bool routing = false;
        if (routing || !setInProgress().isEmpty() || QApplication::activeModalWidget()) return;
        if (waitingSets().empty()) {
            poll->deleteLater();
            return;
        }
        const WaitingSet next = waitingSets().front();
        waitingSets().pop_front();
        QStringList there;
        for (const QString& p : next.paths)
            if (QFileInfo(p).isFile()) there << p;
        AppPaths::logLine(
            QString("opening %1 file(s) that waited for another set").arg(there.size()));
        if (there.isEmpty()) return;
        routing = true;
        if (next.asDocument)
            delegate->openDocument(there.first());
        else
            routeSet(delegate, there, next.eachOnItsOwn);
        routing = false;
    });
    poll->start();
}

// Puts `set` in the queue that openWaitingSets works through; `was`, the
// window the user was in, gets the keys back.
void waitForTheSetInProgress(AppDelegate* delegate, const WaitingSet& set,
                             const QPointer<QWidget>& was) {
    AppPaths::logLine(
        QString("%1 file(s) wait until another set's merge road is done").arg(set.paths.size()));
    waitingSets().push_back(set);
    openWaitingSets(delegate);
    OwnerWindow::activateAgain(was);
}

bool routeSet(AppDelegate* delegate, const QStringList& paths, bool eachOnItsOwn) {
    const int bypass = UserDefaults::standard().isYes(DefaultsKey::kBypassLoadDialog) ? 1 : 0;
    if (!eachOnItsOwn) {
        delegate->openLoadPhotosDialog(paths, bypass, false, false);
        return true;
    }
    // Every file that can be opened is; the notices of those that cannot
    // are gathered and named together, each with its reason, in one alert.
    QStringList refused;
    {
        AlertCollector collector;
        for (const QString& path : paths) {
            const qsizetype before = collector.notices().size();
            bool opened = true;
            if (FileUtils::getFileTypeForExtension(QFileInfo(path).suffix()) == "RAW")
                delegate->openLoadPhotosDialog({path}, 0, false, true);
            else
                opened = delegate->openDocument(path) != nullptr;
            QStringList why;
            for (qsizetype k = before; k < collector.notices().size(); ++k) {
                const QString m = collector.notices().at(k).message;
                // "Could not open <name>.\n<reason>": the name is given once.
                why << (m.contains('\n') ? m.section('\n', 1).trimmed() : m.trimmed());
            }
            if (!opened && why.isEmpty()) why << QObject::tr("it could not be read");
            if (!why.isEmpty()) refused << QFileInfo(path).fileName() + ": " + why.join("; ");
        }
    }
    if (refused.isEmpty()) return true;
    AppPaths::logLine("Not opened: " + refused.join(" | "));
    AlertPresenter::runModal(
        {refused.size() == 1 ? QObject::tr("One file could not be opened.")
                             : QObject::tr("%1 files could not be opened.").arg(refused.size()),
         refused.join('\n'),
         {QObject::tr("OK")}});
    return false;
}

}  // namespace

bool FileUtilsRouting::receiveFilesToOpen(AppDelegate* delegate, const QStringList& paths,
                                          bool isDragAndDrop) {
    if (!delegate) return false;
    const UserDefaults& defaults = UserDefaults::standard();
    bool eachOnItsOwn = false;
    if (isDragAndDrop && paths.size() >= 2) {
        // The window the user was in gets the keys back when nothing opens
        // now (the window manager would pick one of its own).
        QPointer<QWidget> was = OwnerWindow::of(nullptr);
        if (!defaults.isYes(DefaultsKey::kSkipMultipleDragPrompt)) {
            MultipleDragMessage prompt;
            prompt.setWaitingFor(setInProgress());
            const int answer = prompt.runModal();
            prompt.close();
            if (answer == 0) {
                OwnerWindow::activateAgain(was);
                return true;
            }
            eachOnItsOwn = prompt.selectedProcess() == 1;
        }
        // Dropped or handed over while another set is on its way to its
        // merge: the new set waits for it, never takes its place nor opens
        // behind its modal window.
        if (!setInProgress().isEmpty()) {
            waitForTheSetInProgress(delegate, {paths, eachOnItsOwn}, was);
            return true;
        }
    }
    return routeSet(delegate, paths, eachOnItsOwn);
}

bool FileUtilsRouting::receiveFileToOpen(AppDelegate* delegate, const QString& path) {
    if (!delegate) return false;
    // Its document would open behind the modal step of another set's merge
    // road (Deghosting, Merge to HDR Options), where the user cannot reach
    // it: it waits until the road is done. Beside an alert it opens, as
    // before, and so does it beside Selected Photos, which is not modal.
    if (!setInProgress().isEmpty() && QApplication::activeModalWidget()) {
        waitForTheSetInProgress(delegate, {{path}, false, true}, OwnerWindow::of(nullptr));
        return true;
    }
    return delegate->openDocument(path) != nullptr;
}
