#include "ScriptCommandHandler.h"

#include "AppDelegate.h"
#include "AppPaths.h"
#include "Document.h"
#include "Keys.h"
#include "MainQueue.h"
#include "UserDefaults.h"
#include "WindowController.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The value of a key when it has the kind asked for, else the default.
QString textValue(const QVariantMap& r, const char* key, const QString& fallback) {
    const QVariant v = r.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}
qint64 numberValue(const QVariantMap& r, const char* key, qint64 fallback) {
    const QVariant v = r.value(key);
    return (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) ? v.toLongLong()
                                                                               : fallback;
}

}  // namespace

WQServerHandler::WQServerHandler(AppDelegate* delegate, QSemaphore* semaphore)
    : delegate_(delegate), semaphore_(semaphore) {
    token_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kUserAction, [this](const Notification& n) { returnToClient(n); });
}

WQServerHandler::~WQServerHandler() {
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
}

bool WQServerHandler::isSavedAction(const QString& action) {
    return action == "Saved" || action == "SavedForToneMappingPlugin" || action == "SavedHDR";
}

void WQServerHandler::returnToClient(const Notification& note) {
    if (!token_) return;  // an observer removed during a post may still be called once
    NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
    const QString action = note.userInfo.value("actionTaken").toString();
    const bool saved = isSavedAction(action);
    const QVariant settings = note.userInfo.value("tmSettings");
    delegate_->setAutomationWaitAction(0);
    delegate_->updateAutomationDico([&](QVariantMap& d) {
        d.insert("returnValue", int(saved));
        if (settings.isValid())
            d.insert("settings", settings.toString());
        else
            d.remove("settings");
    });
    AppPaths::logLine(
        QString("WQServerHandler - strActionTaken: %1  - settings: %2 -  returned:  %3")
            .arg(action, settings.toString())
            .arg(int(saved)));
    semaphore_->release();
    AppPaths::logLine("after dispatch_semaphore_signal");
}

QStringList WQScriptCommandHandler::inputPhotographs(const QString& folder) {
    QStringList paths;
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& e : entries) {
        if (e.isSymLink() || !e.isFile() || e.fileName() == ".DS_Store") continue;
        paths << QDir(folder).filePath(e.fileName());
    }
    return paths;
}

QString WQScriptCommandHandler::performDefaultImplementation(const QVariantMap& request) {
    QStringList keys;
    for (auto it = request.begin(); it != request.end(); ++it)
        keys << (it.value().typeId() == QMetaType::QString
                     ? it.key()
                     : QString("%1=%2").arg(it.key()).arg(it.value().toLongLong()));
    AppPaths::logLine("WQScriptCommandHandler request: " + keys.join(", "));

    const QString folder = textValue(request, "----", QString());
    if (folder.length() <= 3) return "-1";
    if (!QFileInfo(folder).isDir()) return "-2";
    const QStringList photos = inputPhotographs(folder);
    if (photos.isEmpty()) {
        AppPaths::logLine(
            QString("No input files received by TonvantaraClient - %1").arg(photos.size()));
        return "-2";
    }

    const QString processType = textValue(request, "processType", "None");
    const qint64 needAlign = numberValue(request, "needAlign", 0);
    const qint64 alignNoCrop = numberValue(request, "alignNoCrop", 0);
    const qint64 alignPerspective = numberValue(request, "alignPerspective", 0);
    const qint64 alignMaxShift = numberValue(request, "alignMaxShift", 0);
    const qint64 reduceNoise = numberValue(request, "reduceNoise", 0);
    const qint64 reduceCA = numberValue(request, "reduceCA", 0);
    const qint64 reduceGhost = numberValue(request, "reduceGhost", 0);
    const QString xmpPresetPath = textValue(request, "xmpPresetPath", "");
    const QString outputPath =
        textValue(request, "outputPath",
                  QDir(QFileInfo(photos.first()).absolutePath()).filePath("TonvantaraResult.tif"));
    const qint64 ldrBits = numberValue(request, "ldrBits", 8);
    const qint64 viewHDR = numberValue(request, "viewHDR", 0);
    AppPaths::logLine(
        QString("showFinishingTouch: %1").arg(numberValue(request, "showFinishingTouch", 0)));
    const qint64 waitAction = numberValue(request, "waitAction", 0);
    const qint64 psnHi = numberValue(request, "psn_hi", 0);
    const qint64 psnLo = numberValue(request, "psn_lo", 0);
    const qint64 useSharedMemory = numberValue(request, "useSharedMemory", 0);
    const QVariant settings = request.value("settings");

    delegate_->setAutomationWaitAction(int(waitAction));

    QSemaphore semaphore(0);
    std::unique_ptr<WQServerHandler> serverHandler;
    if (waitAction != 0) {
        QVariantMap run;
        run.insert("outputPath", outputPath);
        run.insert("xmpPresetPath", xmpPresetPath);
        run.insert("outputDepth", int(ldrBits));
        run.insert("psn_hi", qlonglong(psnHi));
        run.insert("psn_lo", qlonglong(psnLo));
        run.insert("PluginProcessType", processType);
        run.insert("useSharedMemory", int(useSharedMemory));
        if (settings.typeId() == QMetaType::QString)
            run.insert("tmSettingsFromPsPlugin", settings.toString());
        // Trimming touches windows and menus: main thread, before any run
        // work is queued.
        MainQueue::sync([this, run] { delegate_->setAutomationDico(run); });
        delegate_->updateAutomationDico([&](QVariantMap& d) {
            d.insert("returnSemaphore", quintptr(&semaphore));
            d.insert("commandHandler", quintptr(this));
        });
        serverHandler = std::make_unique<WQServerHandler>(delegate_, &semaphore);
    }

    AppDelegate* delegate = delegate_;
    if (photos.size() == 1) {
        const QString photo = photos.first();
        MainQueue::async([delegate, photo] {
            delegate->openDocument(photo);
            Document* doc = delegate->mainWindowDocument();
            if (doc) {
                delegate->closeUnneededWindows({"LoadBracketedPhotos"});
                delegate->procToneMapping(doc);
            } else {
                AppPaths::logLine("mainWindow not MyDocument");
            }
        });
    } else {
        if (processType == "ToneMap") {
            UserDefaults& defaults = UserDefaults::standard();
            defaults.setObject(DefaultsKey::kLoadSettings, QVariantMap{{"ShowHDR", int(viewHDR)}});
            QVariantMap alignment{{"NeedAlignment", int(needAlign)},
                                  {"Crop", int(1 - alignNoCrop)},
                                  {"WithPerspectiveCorrection", int(alignPerspective)},
                                  {"MaxShift", int(alignMaxShift)}};
            const int who = reduceNoise == 101 ? 1 : reduceNoise == 102 ? 2 : 0;
            QVariantMap noise{{"NeedNoiseReduction", int(reduceNoise > 99)},
                              {"NoiseReductionWho", who},
                              {"NoiseReductionStrength", 0}};
            defaults.setObject(DefaultsKey::kPreprocessingSettings,
                               QVariantMap{{"AlignmentSettings", alignment},
                                           {"NeedCAReduction", int(reduceCA)},
                                           {"NoiseSettings", noise},
                                           {"NeedGhostRemoval", int(reduceGhost)}});
            defaults.synchronize();
        }
        const int direct = processType == "CreateHDR" ? 2 : 1;
        const bool fromLr = processType != "C1PluginMergeToHDR";
        MainQueue::async([delegate, photos, direct, fromLr] {
            delegate->openLoadPhotosDialog(photos, direct, fromLr, false);
        });
    }

    QString reply = "1";
    if (waitAction != 0) {
        semaphore.acquire();
        const QVariantMap run = delegate_->automationDico();
        const qlonglong value = run.value("returnValue").toLongLong();
        reply = run.contains("settings")
                    ? QString("%1:%2").arg(value).arg(run.value("settings").toString())
                    : QString::number(value);
        delegate_->updateAutomationDico([](QVariantMap& d) {
            d.remove("returnSemaphore");
            d.remove("commandHandler");
        });
    }
    AppPaths::logLine("WQScriptCommandHandler - performDefaultImplementation is about to return: " +
                      reply);
    return reply;
}
