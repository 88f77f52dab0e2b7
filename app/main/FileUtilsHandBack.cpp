#include "FileUtilsHandBack.h"

#include "AppDelegate.h"
#include "AppPaths.h"
#include "BatchInterfaces.h"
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
#include <QMessageBox>
#include <QTimer>

#include <cstring>
#include <deque>
#include <new>
#include <optional>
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

QString trRouting(const char* text) {
    return QCoreApplication::translate("FileUtilsRouting", text);
}

// Whether another set of photographs is on its way to its merge, and where:
// the name of the step of its road that is open (Selected Photos, Merge to
// HDR Options, Deghosting), or "" when its merge runs behind no step. The
// loading, aligning and merging behind the steps show Deghosting, a modal
// window, on its way: a window opened for a new set meanwhile would sit
// behind it where the user cannot reach it, and a new set in Selected
// Photos would take the place of the one being chosen.
std::optional<QString> roadInProgress() {
    static const std::pair<const char*, const char*> kSteps[] = {
        {"DeghostingOptions", QT_TRANSLATE_NOOP("FileUtilsRouting", "Deghosting")},
        {"PreprocessingOptions", QT_TRANSLATE_NOOP("FileUtilsRouting", "Merge to HDR Options")},
        {"LoadBracketedPhotos", QT_TRANSLATE_NOOP("FileUtilsRouting", "Selected Photos")}};
    const std::vector<WindowController*> controllers = WindowController::allControllers();
    for (const auto& [nib, name] : kSteps)
        for (WindowController* c : controllers)
            if (c->windowNibName() == QLatin1StringView(nib) && c->isVisible())
                return trRouting(name);
    for (WindowController* c : controllers)
        if (auto* merge = qobject_cast<PreprocessingController*>(c); merge && merge->isMerging())
            return QString();
    return std::nullopt;
}

// The window that runs a batch, when one does: its title, or "" when it
// has none. A document opened meanwhile would come up behind a window the
// user watches, its photographs read while the batch reads its own.
std::optional<QString> batchInProgress() {
    for (WindowController* c : WindowController::allControllers()) {
        const auto* batch = qobject_cast<IBatchController*>(c);
        const auto* convert = qobject_cast<IConvertController*>(c);
        if ((batch && batch->isRunning()) || (convert && convert->isRunning()))
            return c->isWindowLoaded() ? c->window()->windowTitle() : QString();
    }
    return std::nullopt;
}

// Whether an arrival waits for another set's road rather than only for the
// modal window in front: a set for Selected Photos whenever a road is under
// way, anything while a modal step of that road (or a window over it) is up.
bool waitsForRoad(bool toSelectedPhotos) {
    return roadInProgress() && (toSelectedPhotos || QApplication::activeModalWidget());
}

// What waits for the set in progress or for a modal window, oldest first:
// the files and how they open once nothing is in their way.
struct Waiting {
    QStringList paths;
    bool forRoad = false;
    std::function<void(const QStringList& there)> open;
};

std::deque<Waiting>& waiting() {
    static std::deque<Waiting> queue;
    return queue;
}

// The window the user was in when files arrived, and its document: the keys
// go back there when nothing opens now, or to the document's own window
// when that window went meanwhile (Adjust & Preview closing at the end of
// Process), never to a window the window manager picks.
struct UserWindow {
    QPointer<QWidget> window;
    QPointer<Document> document;
};

UserWindow userWindow() {
    UserWindow was{OwnerWindow::of(nullptr), nullptr};
    for (WindowController* c : WindowController::allControllers())
        if (was.window && c->isWindowLoaded() && c->window() == was.window)
            was.document = c->document();
    return was;
}

void giveKeysBack(const UserWindow& was) {
    if (was.window && was.window->isVisible()) {
        OwnerWindow::activateAgain(was.window);
        return;
    }
    if (!was.document) return;
    for (WindowController* c : WindowController::orderedControllers())
        if (c->document() == was.document && c->windowNibName() == "MyDocument" && c->isVisible()) {
            OwnerWindow::activateAgain(c->window());
            return;
        }
}

// Opens the oldest waiting arrival once nothing is in its way (no modal
// window up, no batch under way, and for one that waits for another set's
// road, that road done); the next waits again for whatever the last one
// opened.
void openWaiting(AppDelegate* delegate) {
    static QPointer<QTimer> poll;
    if (poll) return;
    poll = new QTimer(delegate);
    poll->setInterval(250);
    QObject::connect(poll, &QTimer::timeout, delegate, [] {
        static bool routing = false;
        if (routing) return;
        if (waiting().empty()) {
            poll->deleteLater();
            return;
        }
        if (QApplication::activeModalWidget() || batchInProgress()) return;
        if (waiting().front().forRoad && roadInProgress()) return;
        const Waiting next = waiting().front();
        waiting().pop_front();
        QStringList there;
        for (const QString& p : next.paths)
            if (QFileInfo(p).isFile()) there << p;
        AppPaths::logLine(QString("opening %1 file(s) that waited").arg(there.size()));
        if (there.isEmpty() || !next.open) return;
        routing = true;
        next.open(there);
        routing = false;
    });
    poll->start();
}

// Puts an arrival in the queue that openWaiting works through; the notice
// `note` (when not empty) says that it waits, and what for.
void wait(AppDelegate* delegate, const QStringList& paths, bool forRoad,
          std::function<void(const QStringList&)> open, const QString& note) {
    AppPaths::logLine(QString("%1 file(s) wait until %2")
                          .arg(paths.size())
                          .arg(forRoad ? "another set's merge road is done"
                                       : "no modal window is up and no batch runs"));
    waiting().push_back({paths, forRoad, std::move(open)});
    openWaiting(delegate);
    if (note.isEmpty()) return;
    AlertRequest notice;
    notice.title = paths.size() == 1
                       ? trRouting("“%1” opens later.").arg(QFileInfo(paths.first()).fileName())
                       : trRouting("%1 photographs open later.").arg(paths.size());
    notice.message = note;
    notice.style = AlertRequest::Style::Informational;
    AlertPresenter::runModal(notice);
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

// Opens one file as a document; `outcome` learns the end of the opening,
// which for a raw photograph converted in the background comes later.
Document* openOne(AppDelegate* delegate, const QString& path,
                  const FileUtilsRouting::Outcome& outcome) {
    Document* doc = delegate->openDocument(path);
    auto* converting = qobject_cast<MyDocument*>(doc);
    if (converting && converting->deferAddingWQWinController() && outcome) {
        auto told = std::make_shared<bool>(false);
        const auto tell = [outcome, told](bool opened) {
            if (std::exchange(*told, true)) return;
            outcome(opened);
        };
        QObject::connect(converting, &MyDocument::openingEnded, delegate, tell);
        QObject::connect(converting, &QObject::destroyed, delegate, [tell] { tell(false); });
        return doc;
    }
    if (outcome) outcome(doc != nullptr);
    return doc;
}

}  // namespace

QString FileUtilsRouting::waitingFor(int count, bool toSelectedPhotos) {
    const bool many = count != 1;
    QWidget* modal = QApplication::activeModalWidget();
    if (const std::optional<QString> step = roadInProgress(); step && (toSelectedPhotos || modal)) {
        const QString until = many
                                  ? trRouting("these files wait until the merge under way is done.")
                                  : trRouting("this file waits until the merge under way is done.");
        return step->isEmpty()
                   ? trRouting("Another set of photographs is being merged: %1").arg(until)
                   : trRouting("“%1” is open for another set of photographs: %2").arg(*step, until);
    }
    if (const std::optional<QString> batch = batchInProgress()) {
        const QString until = many
                                  ? trRouting("these files wait until the batch under way is done.")
                                  : trRouting("this file waits until the batch under way is done.");
        return batch->isEmpty() ? trRouting("A batch is running: %1").arg(until)
                                : trRouting("“%1” is running a batch: %2").arg(*batch, until);
    }
    if (!modal) return {};
    const QString until = many ? trRouting("these files wait until it is closed.")
                               : trRouting("this file waits until it is closed.");
    if (qobject_cast<QMessageBox*>(modal) || modal->windowTitle().isEmpty())
        return trRouting("A message is open: %1").arg(until);
    return trRouting("“%1” is open: %2").arg(modal->windowTitle(), until);
}

QStringList FileUtilsRouting::waitingSetNames() {
    QStringList sets;
    for (const Waiting& w : waiting()) {
        QStringList names;
        for (const QString& p : w.paths) names << QFileInfo(p).fileName();
        sets << names.join(", ");
    }
    return sets;
}

void FileUtilsRouting::dropWaitingSets() {
    if (!waiting().empty())
        AppPaths::logLine(QString("%1 waiting set(s) dropped at quit").arg(waiting().size()));
    waiting().clear();
}

bool FileUtilsRouting::receiveFilesToOpen(AppDelegate* delegate, const QStringList& paths,
                                          bool isDragAndDrop) {
    if (!delegate || paths.isEmpty()) return false;
    const UserWindow was = userWindow();
    QString note = waitingFor(int(paths.size()), true);
    bool eachOnItsOwn = false;
    bool said = false;
    // Several files are asked about when dropped or handed over, and so is
    // a set chosen in Load Photos that would wait for another: it is never
    // put in the place of the set being chosen without the user's answer.
    if (paths.size() >= 2 && (isDragAndDrop || !note.isEmpty()) &&
        !UserDefaults::standard().isYes(DefaultsKey::kSkipMultipleDragPrompt)) {
        MultipleDragMessage prompt;
        prompt.setWaitingFor(note);
        const int answer = prompt.runModal();
        prompt.close();
        if (answer == 0) {
            giveKeysBack(was);
            return true;
        }
        eachOnItsOwn = prompt.selectedProcess() == 1;
        said = !note.isEmpty();
    }
    // The question may have been up a while: what the files wait for is
    // what is up now. Told they wait, they wait for what they were told.
    const bool forRoad = said ? roadInProgress().has_value() : waitsForRoad(!eachOnItsOwn);
    if (!said) note = waitingFor(int(paths.size()), !eachOnItsOwn);
    if (!note.isEmpty() || said) {
        wait(
            delegate, paths, forRoad,
            [delegate, eachOnItsOwn](const QStringList& there) {
                routeSet(delegate, there, eachOnItsOwn);
            },
            said ? QString() : note);
        giveKeysBack(was);
        return true;
    }
    return routeSet(delegate, paths, eachOnItsOwn);
}

bool FileUtilsRouting::receiveFileToOpen(AppDelegate* delegate, const QString& path,
                                         const Outcome& outcome) {
    if (!delegate) return false;
    const QString note = waitingFor(1, false);
    if (note.isEmpty()) return openOne(delegate, path, outcome) != nullptr;
    // Its document would open behind the modal window, where the user
    // cannot reach it: it waits until none is up (and another set's road,
    // when the window is a step of it, is done).
    const UserWindow was = userWindow();
    if (outcome) outcome(true);
    wait(
        delegate, {path}, waitsForRoad(false),
        [delegate](const QStringList& there) { openOne(delegate, there.first(), {}); }, note);
    giveKeysBack(was);
    return true;
}

void FileUtilsRouting::receivePluginPhotos(AppDelegate* delegate, const QStringList& photos,
                                           int isDirect, bool isExportedFromLr) {
    if (!delegate || photos.isEmpty()) return;
    const bool set = photos.size() > 1;
    const auto open = [delegate, set, isDirect, isExportedFromLr](const QStringList& there) {
        if (set) {
            delegate->openLoadPhotosDialog(there, isDirect, isExportedFromLr, false);
            return;
        }
        // A raw photograph is still being converted when its document
        // returns: the conversion's end opens the adjustments window.
        auto* opened = qobject_cast<MyDocument*>(delegate->openDocument(there.first()));
        if (!opened) {
            AppPaths::logLine("the plug-in's photograph did not open: " + there.first());
            return;
        }
        if (!opened->deferAddingWQWinController()) delegate->procToneMapping(opened);
    };
    const QString note = waitingFor(int(photos.size()), set);
    if (note.isEmpty()) {
        open(photos);
        return;
    }
    const UserWindow was = userWindow();
    wait(delegate, photos, waitsForRoad(set), open, note);
    giveKeysBack(was);
}
