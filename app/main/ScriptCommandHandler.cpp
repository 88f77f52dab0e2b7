/*
 * Carries out a plug-in request: checks it, stores the settings for the run, queues the
 * photographs for the main thread and builds the reply text. A request with a nonzero waitAction
 * also gets a WQServerHandler, which listens for the user's action, writes the outcome into the
 * delegate's automation dictionary and signals the semaphore the request blocks on. Order matters:
 * dictionary and observer have to be in place before the photographs are queued, and the outcome
 * has to be written before the signal. The lock in the shared state decides whether an outcome or
 * a client hanging up came first.
 */
#include "ScriptCommandHandler.h"

#include "AppDelegate.h"
#include "AppPaths.h"
#include "Document.h"
#include "FileUtilsHandBack.h"
#include "Keys.h"
#include "MainQueue.h"
#include "MyDocument.h"
#include "UserDefaults.h"
#include "WindowController.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

// The value of a key when it has the kind asked for, else the default.
QString textValue(const QVariantMap& r, const char* key, const QString& fallback) {
    // A missing key gives an invalid QVariant and so the fallback too. An empty text is still text
    // and is returned as it is, without the fallback.
    const QVariant v = r.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}
qint64 numberValue(const QVariantMap& r, const char* key, qint64 fallback) {
    // Only these two integer types count, with no conversion: ldrBits sent as the text "16" yields
    // its default 8.
    const QVariant v = r.value(key);
    return (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) ? v.toLongLong()
                                                                               : fallback;
}

}  // namespace

// Shared by the handler and its observer. The lock guards answered and dropped, of which at most
// one becomes true: whichever side takes the lock first settles the run. The semaphore is released
// at most once, together with answered.
struct WQServerHandler::State {
    std::mutex lock;
    AppDelegate* delegate = nullptr;
    QSemaphore semaphore{0};
    bool answered = false;
    bool dropped = false;
};

// Both ways in, the observer and returnToClient(), end here, possibly on different threads. The
// first outcome wins; a later one, or one for a dropped run, returns before it touches the
// delegate.
void WQServerHandler::storeOutcome(State& state, const Notification& note) {
    std::lock_guard<std::mutex> l(state.lock);
    if (state.answered || state.dropped) return;
    state.answered = true;
    const QString action = note.userInfo.value("actionTaken").toString();
    const bool saved = WQServerHandler::isSavedAction(action);
    const QVariant settings = note.userInfo.value("tmSettings");
    state.delegate->setAutomationWaitAction(0);
    // An outcome without settings removes the entry, so that the reply is not built with settings
    // left from earlier.
    state.delegate->updateAutomationDico([&](QVariantMap& d) {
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
    // Released only after the dictionary is written, because performDefaultImplementation() reads
    // returnValue and settings as soon as its wait ends.
    state.semaphore.release();
    AppPaths::logLine("after dispatch_semaphore_signal");
}

// Listening starts with construction, not with waitForOutcome(). An outcome that arrives before
// the wait begins is kept by the semaphore, and the wait then returns at once.
WQServerHandler::WQServerHandler(AppDelegate* delegate) : state_(std::make_shared<State>()) {
    state_->delegate = delegate;
    // The observer holds the state, so an outcome posted while this handler
    // is being dropped on another thread still lands somewhere valid.
    std::shared_ptr<State> state = state_;
    token_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kUserAction, [state](const Notification& n) { storeOutcome(*state, n); });
}

WQServerHandler::~WQServerHandler() {
    // The token is 0 after returnToClient(), which has already removed the observer.
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
}

// The comparison is exact and case-sensitive. Any other action, also an empty one from a
// notification without "actionTaken", counts as not saved and gives returnValue 0.
bool WQServerHandler::isSavedAction(const QString& action) {
    return action == "Saved" || action == "SavedForToneMappingPlugin" || action == "SavedHDR";
}

// Hands in an outcome directly instead of through the notification center, then stops listening.
// If an outcome is already stored, this one is ignored, but the observer is removed all the same.
void WQServerHandler::returnToClient(const Notification& note) {
    storeOutcome(*state_, note);
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
}

const QSemaphore* WQServerHandler::semaphore() const {
    return &state_->semaphore;
}

// Wakes every 100 ms to ask `gone`. Without that function, or while it returns false, the wait
// goes on with no time limit.
bool WQServerHandler::waitForOutcome(const std::function<bool()>& gone) {
    // Short waits, so that a client that hangs up is noticed promptly.
    while (!state_->semaphore.tryAcquire(1, 100)) {
        if (!gone || !gone()) continue;
        // The lock settles the race between a client that hangs up and an outcome arriving in the
        // same moment.
        std::lock_guard<std::mutex> l(state_->lock);
        if (state_->answered) {
            // The outcome came in the meantime; its signal is already given.
            state_->semaphore.acquire();
            return true;
        }
        // Set under the lock, so an outcome that comes later finds it and leaves the automation
        // dictionary alone.
        state_->dropped = true;
        return false;
    }
    return true;
}

// File types are not checked: any regular file counts as a photograph, hidden ones included,
// except ".DS_Store" and symbolic links. A folder that does not exist gives an empty list.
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

// Runs in four steps: check the folder, prepare the delegate if the client waits, queue the
// photographs, then build the reply. With waitAction 0 it returns "1" without knowing how the run
// goes. A waiting call must not occupy the main thread, since the photographs it waits for are
// opened from the main queue.
QString WQScriptCommandHandler::performDefaultImplementation(
    const QVariantMap& request, const std::function<bool()>& clientGone) {
    // Text entries are logged by key alone, without their content; others appear with their
    // number, such as "ldrBits=16".
    QStringList keys;
    for (auto it = request.begin(); it != request.end(); ++it)
        keys << (it.value().typeId() == QMetaType::QString
                     ? it.key()
                     : QString("%1=%2").arg(it.key()).arg(it.value().toLongLong()));
    AppPaths::logLine("WQScriptCommandHandler request: " + keys.join(", "));

    const QString folder = textValue(request, "----", QString());
    // A missing or non-text folder arrives here as an empty string and also gives "-1". The limit
    // turns away very short paths such as "/" or "C:/"; four characters are the least that pass.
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
    // Without an outputPath in the request the result goes beside the first photograph: for the
    // folder "/shots" that is "/shots/TonvantaraResult.tif".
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

    // Set for each request that gets this far, so one with waitAction 0 also clears a value left
    // by an earlier one.
    delegate_->setAutomationWaitAction(int(waitAction));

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
        // Created before the photographs are queued, so that the observer is already listening
        // when the user can first act.
        serverHandler = std::make_unique<WQServerHandler>(delegate_);
        delegate_->updateAutomationDico([&](QVariantMap& d) {
            // The handler lives only as long as this call, so its semaphore's address must not
            // stay in the dictionary. Both endings of the wait below remove the two entries.
            d.insert("returnSemaphore", quintptr(serverHandler->semaphore()));
            d.insert("commandHandler", quintptr(this));
        });
    }

    // The queued block captures this copy rather than `this`, because a call that does not wait
    // may return before the block runs.
    AppDelegate* delegate = delegate_;
    // These preferences are written only for a merge that goes on to tone mapping; a single
    // photograph or another process type leaves the stored ones untouched.
    if (photos.size() > 1 && processType == "ToneMap") {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setObject(DefaultsKey::kLoadSettings, QVariantMap{{"ShowHDR", int(viewHDR)}});
        // The request says "no crop" while the preference says "crop", hence 1 - alignNoCrop: the
        // default 0 turns cropping on.
        QVariantMap alignment{{"NeedAlignment", int(needAlign)},
                              {"Crop", int(1 - alignNoCrop)},
                              {"WithPerspectiveCorrection", int(alignPerspective)},
                              {"MaxShift", int(alignMaxShift)}};
        // One number carries both switch and choice: 101 gives who 1 and 102 gives who 2, both
        // with reduction on. 100 also turns it on but with who 0, and 99 or less leaves it off.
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
    // The process type is reduced to two values for the routing call: the default "None" gives
    // direct 1 and fromLr true, "CreateHDR" differs only in direct and "C1PluginMergeToHDR" only
    // in fromLr.
    const int direct = processType == "CreateHDR" ? 2 : 1;
    const bool fromLr = processType != "C1PluginMergeToHDR";
    // Through the program's one way in for files from outside: a modal
    // window up, or another set being chosen or merged, makes them wait
    // (and says so) instead of opening behind it or taking its place.
    MainQueue::async([delegate, photos, direct, fromLr] {
        FileUtilsRouting::receivePluginPhotos(delegate, photos, direct, fromLr);
    });

    QString reply = "1";
    // The test of waitAction comes first because serverHandler is null when the client does not
    // wait.
    if (waitAction != 0 && !serverHandler->waitForOutcome(clientGone)) {
        // Nobody is left to hand the outcome to: the windows go on as an
        // ordinary session, and later requests are served again.
        AppPaths::logLine(
            "WQScriptCommandHandler - the plug-in client hung up; its run is no "
            "longer waited for");
        // The run's entries go before the wait is given up, so that whoever
        // sees no wait also sees no semaphore left to signal.
        delegate_->updateAutomationDico([](QVariantMap& d) {
            d.remove("returnSemaphore");
            d.remove("commandHandler");
        });
        delegate_->setAutomationWaitAction(0);
        reply = "0";
    } else if (waitAction != 0) {
        // The wait has ended with an outcome, so storeOutcome() has filled in returnValue and
        // already cleared the wait action.
        const QVariantMap run = delegate_->automationDico();
        const qlonglong value = run.value("returnValue").toLongLong();
        // A saved run with settings S replies "1:S", one without settings just "1". The settings
        // may contain colons themselves, so only the first colon separates the two parts.
        reply = run.contains("settings")
                    ? QString("%1:%2").arg(value).arg(run.value("settings").toString())
                    : QString::number(value);
        // Only the two entries that point at this run are removed; returnValue and settings stay
        // in the dictionary.
        delegate_->updateAutomationDico([](QVariantMap& d) {
            d.remove("returnSemaphore");
            d.remove("commandHandler");
        });
    }
    AppPaths::logLine("WQScriptCommandHandler - performDefaultImplementation is about to return: " +
                      reply);
    return reply;
}
