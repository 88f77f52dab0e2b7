// Writing a document's image to a file the user chooses: 8/16-bit images
// as TIFF or JPEG (`saveDocumentAs`), 32-bit images as Radiance, OpenEXR or
// floating-point TIFF (`saveHDR`), with profile, EXIF, GPS, IPTC keyword,
// settings XMP and the metadata of the middle source photograph.
//
// Conventions:
//  - GUI thread; the writers and the metadata tool run synchronously.
//  - Every format is written to a temporary file beside the destination
//    and renamed over it only when complete: a failed save leaves an
//    earlier file at the destination untouched, and an alert says why.
//  - Return value: the writer's result (> 0 written), 0 when nothing was
//    written on purpose (cancelled, declined, no image), a negative code
//    when a write failed (the alert was shown).
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class MyDocument;
class WindowController;
struct WQBitmap;

namespace DocumentSaving {

// The save-panel entries of a document of `bps` bits (16, 8 or 32), its
// default index and the user default remembering the choice (none for 32).
QStringList formatList(int bps);
// The extension an entry of those lists writes (".tif", ".jpg", ".hdr",
// ".exr"); empty for an unknown entry.
QString formatExtension(const QString& entry);
// Every extension that names the entry's format, the one it writes first
// (JPEG also ".jpeg" and ".jpe", TIFF also ".tiff"); empty for an unknown
// entry.
QStringList formatExtensions(const QString& entry);
// `path` as the entry `chosen` of `formats` writes it: a name that already
// ends with one of that entry's extensions (in any case) stays; one ending
// with the extension of another entry of the list gets the chosen one in
// its place; any other name gets it appended. The save panel uses it for
// the name it proposes when the format changes.
QString pathWithFormatExtension(const QString& path, const QStringList& formats, int chosen);
// The file a save writes for the name the user typed and the entry
// `*chosen` of `formats` picked in the panel. A name ending in an extension
// of an entry of the list (in any case) is kept as typed and selects that
// entry: the chosen one when it has that extension, else the first that
// has it (`*chosen` changes). Any other name gets the chosen entry's
// extension appended.
QString typedSavePath(const QString& typed, const QStringList& formats, int* chosen);

int saveDocumentAs(MyDocument& doc);
int saveHDR(MyDocument& doc);

// Runs `write` (a writer or an outside tool that writes a file of `doc`) on
// a worker behind the progress window while the program keeps answering,
// when called on the GUI thread, so that the GUI thread never waits on a
// tool; elsewhere, or when the system gives no thread, it runs here.
// Returns what `write` returns, or -4 when something escaped it (its cause
// in `why`, when given).
int writeBehindProgress(MyDocument& doc, const std::function<int()>& write, QString* why = nullptr);

// Method and 60 values of the embedded settings; false when the document's
// XMP names no method with settings.
bool embeddedSettings(const MyDocument& doc, int* method, float values[60]);
bool hasEmbeddedSettings(const MyDocument& doc);
// "<method>:<v0>:...:<v59>" (six decimals), or a null text.
QString getTMSettingsAsColonSeparatedString(const MyDocument& doc);

// The preset file name for a chosen name: "xmp"/"XMP" extensions stay,
// any other extension is replaced by ".xmp", a name without one gets it.
QString presetFileName(const QString& chosen);
// The default name of the settings preset of the document.
QString defaultPresetName(const MyDocument& doc, int method);
// Writes the embedded settings as a preset file at `chosenPath` (after
// presetFileName); the path written, or a null text when the document has
// no settings or the write failed. `saveTMSettings` asks for the path with
// a save dialog titled "Save image HDR settings as a Preset".
QString saveTMSettingsTo(const MyDocument& doc, const QString& chosenPath);
QString saveTMSettings(const MyDocument& doc);
// Opens the embedded-settings window when the document has settings and no
// such window is open.
void getEmbeddedSettings(MyDocument& doc);

// The close prompt of a document with unsaved changes: "Save" saves
// (32-bit through saveHDR), "Don't Save" discards; false for "Cancel" and
// for a save that was cancelled or failed (the changes stay).
// `pluginWaiting` is the application's automation wait state above 0.
bool canCloseDocument(MyDocument& doc, bool pluginWaiting);

// What closing a document needs of the application, which the shell does
// not link: the state of a waiting plug-in client and the way to end the
// program. app/main installs them; a hook left empty reads as "no client
// waits" and ends nothing.
struct ApplicationHooks {
    std::function<int()> automationWaitAction;
    std::function<QVariantMap()> automationDico;
    // Asks the application to quit (its quit sequence runs).
    std::function<void()> terminate;
    // The adjustments window taking a waiting run: the wait state and a
    // change of the run's keys ("PluginAdjustWindowAction").
    std::function<void(int)> setAutomationWaitAction = {};
    std::function<void(const std::function<void(QVariantMap&)>&)> updateAutomationDico = {};
};
void setApplicationHooks(ApplicationHooks hooks);
const ApplicationHooks& applicationHooks();

// Handing a finished result back to the host that waits for it, which the
// shell does not link either. app/main installs them; a hook left empty
// fails the hand-back.
struct HandBackHooks {
    // The pixels through the shared block `outputPath` (its semaphores set
    // up before); true when the host took them.
    std::function<bool(const WQBitmap&, const QString& outputPath, MyDocument&)>
        sendSharedMemoryBack;
    // Saves at the run's "outputPath" for the host to reimport.
    std::function<bool(const WQBitmap&, MyDocument&)> saveAndReimport;
    // Writes TIFF or JPEG with the document's metadata and settings (or
    // {"settingsData", "settingsMethod"}); above 0 when written.
    std::function<int(const WQBitmap&, const QString& outputPath, MyDocument&,
                      const QVariantMap& settingsDico)>
        saveProcessedImage;
};
void setHandBackHooks(HandBackHooks hooks);
const HandBackHooks& handBackHooks();

// The close of a document as the document architecture asks it: the prompt
// above with the application's wait state, then `shouldClose` (may be
// empty) with the answer (the document may be gone once it returns). Then,
// when a plug-in client waits (wait state 1 or more) for a run of type
// "ToneMap" or "C1PluginMergeToHDR" and the document was not handed over by
// the plug-in, the application terminates: the host waits for nothing else.
// Returns the answer.
bool canCloseDocumentWithDelegate(MyDocument& doc, const std::function<void(bool)>& shouldClose);

// The adjustments window `closing` is about to close: the window mode goes
// back to 0 and a "LastKeyWindow" naming that window is removed. When it is
// the adjustments window (ISettingsAdjustments), the document has no
// document window, is a loaded image (isResult 0) and nothing waits to be
// handed back to a host, the document window is made again (no loading
// progress), shows `screenRepImage` when there is one, and the document's
// windows are shown.
void handleCloseAdjustWindow(MyDocument& doc, WindowController* closing);

// The path whose metadata a save copies (middle source photograph), or a
// null text when the document has no source paths.
QString metadataSourcePath(const MyDocument& doc);

}  // namespace DocumentSaving
