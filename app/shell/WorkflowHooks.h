// What the workflow windows ask of the application (app/main), which they
// do not link: the delegate's commands that the workflow shortcuts window
// calls and the routing of opened or dropped files. app/main installs the
// hooks when it wires the rooms together; tests install recorders. A hook
// that is not installed does nothing (false for the routing).
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace WorkflowHooks {

struct ApplicationHooks {
    // The Load Photos open panel, and the "Open…" panel of the menu.
    std::function<void()> browsePhotos;
    std::function<void()> openDocumentPanel;
    // The batch window for bracketed sets and the single-photo batch window.
    std::function<void()> processBatch;
    std::function<void()> batchConvert;
    std::function<void()> checkForUpdate;
    // Routes opened or dropped files to the Selected Photos dialog or to
    // documents; false when a document could not be opened.
    std::function<bool(const QStringList& paths, bool isDragAndDrop)> receiveFilesToOpen;
    // The tutorial page; the manual (the bundled PDF when `language` is
    // empty, else the web page in that language).
    std::function<void()> openTutorial;
    std::function<void(const QString& language)> openManual;
};

void setApplicationHooks(ApplicationHooks hooks);
const ApplicationHooks& applicationHooks();

}  // namespace WorkflowHooks
