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

class FileUtilsRouting {
  public:
    // Routes opened or dropped files: to the Selected Photos dialog, or each
    // on its own (raw files to the dialog in open-only mode, others opened
    // as documents). False only when a document could not be opened.
    // Several dropped or handed-over files that come while another set is
    // on its way to its merge (a step of it open, or its merge running)
    // wait until that is done, and the question says so; they then open as
    // the user answered. A question cancelled (or a set that waits) gives
    // the keys back to the window the user was in.
    static bool receiveFilesToOpen(AppDelegate* delegate, const QStringList& paths,
                                   bool isDragAndDrop);
    // One file handed over (a second start, the automation's open): opened
    // as a document; while a modal step of another set's merge road is up,
    // once that road is done. False only when it could not be opened now.
    static bool receiveFileToOpen(AppDelegate* delegate, const QString& path);
};
