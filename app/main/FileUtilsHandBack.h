// Handing a finished result back to the host plug-in that started the run,
// and the routing of files the user opens or drops.
//
// Conventions:
//  - GUI thread (the end of processing, the open panel, the system's open
//    request).
//  - saveProcessedImage returns the writer's result (tv::write_picture):
//    positive when the file was written; negative when it was not (-1 also
//    when memory for the settings runs out, -4 when memory for a conversion
//    does); 0 when the output path's extension (in lower case) is neither
//    "tif" nor "jpg" or a path is missing.
#pragma once

#include "WQBitmap.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class MyDocument;
class AppDelegate;

class FileUtilsHandBack {
  public:
    // Sends the bitmap's pixel bytes (height x bytes per row) through the
    // shared block named `outputPath`; true only when the host took every
    // byte. A failed transfer (names of another user refused, the host
    // gone) is told in an alert.
    static bool sendSharedMemoryBackToPhotoshop(const WQBitmap& bitmap, const QString& outputPath,
                                                MyDocument* document);
    // Saves the bitmap at the plug-in run's "outputPath" (or the first free
    // name "<base>_<m>.<ext>" when a file is there); true when written.
    static bool automaticallySaveAndReimportToLR(const WQBitmap& bitmap, MyDocument* document,
                                                 AppDelegate* delegate);
    // Writes the bitmap as TIFF or JPEG with the document's metadata and
    // settings (or those of `settingsDico`: "settingsData", "settingsMethod"),
    // made what the file holds by tv::write_picture: a JPEG 8 bits, a TIFF
    // 16 bits when the bitmap and the document both have them, else 8.
    static int saveProcessedImage(const WQBitmap& bitmap, const QString& outputPath,
                                  MyDocument* document, const QVariantMap& settingsDico);
};

// The one way in for files that arrive from outside the window the user
// works in: opened from the menu's Load Photos, dropped, handed over by a
// second start or the automation, or sent by a host plug-in. Whatever
// arrives while a modal window is up (a step of another set's merge road,
// a save panel, an alert, a question) or while a batch window runs a batch
// waits until neither is, and opens then, in the order it came; a set that would go to Selected
// Photos also waits while another set is on its way to its merge (a step of its road open, or its
// merge running), so that a set being chosen is never replaced, closed or dropped. What waits is
// said: a set in the "Several files" question's note, one file in a notice; each says what it waits
// for
// ("until the merge under way is done", "until the batch under way is
// done", "until it closes"). A question
// cancelled, or an arrival that waits, gives the keys back to the window
// the user was in (to its document's window when that window has gone
// meanwhile).
class FileUtilsRouting {
  public:
    // Routes opened or dropped files: to the Selected Photos dialog, or each
    // on its own (raw files to the dialog in open-only mode, others opened
    // as documents). Several dropped or handed-over files
    // (`isDragAndDrop`) are asked about first ("Several files"). False only
    // when a document could not be opened.
    static bool receiveFilesToOpen(AppDelegate* delegate, const QStringList& paths,
                                   bool isDragAndDrop);
    // The outcome of one file's opening: true when it opened (or waits to
    // open), false when it was refused. Called once, at once or, for a raw
    // photograph converted in the background, when its conversion ended.
    using Outcome = std::function<void(bool opened)>;
    // One file handed over (a second start, the automation's open): opened
    // as a document. False only when it could not be opened now; `outcome`
    // (when given) learns the end of the opening.
    static bool receiveFileToOpen(AppDelegate* delegate, const QString& path,
                                  const Outcome& outcome = {});
    // A host plug-in's photographs: one opened as a document and taken to
    // the adjustments window (a raw photograph's conversion takes it there
    // itself), several handed to Selected Photos as the run asks
    // (`isDirect`, `isExportedFromLr`, see AppDelegate::openLoadPhotosDialog).
    static void receivePluginPhotos(AppDelegate* delegate, const QStringList& photos, int isDirect,
                                    bool isExportedFromLr);
    // What an arrival of `count` files would wait for now, in the words of
    // the note ("“Deghosting” is open for another set of photographs: these
    // files wait until the merge under way is done."); empty when it would
    // open at once. `toSelectedPhotos`: the files go to Selected Photos (a
    // set), which also waits for another set's road.
    static QString waitingFor(int count, bool toSelectedPhotos);
    // The sets waiting, oldest first, each as its files' names; for the
    // quit's question.
    static QStringList waitingSetNames();
    // Drops every waiting arrival (the program quits).
    static void dropWaitingSets();
};
