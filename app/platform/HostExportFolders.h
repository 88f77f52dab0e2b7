// The host's export folders in use: a host (the photo library's plug-in)
// exports the photographs into a folder of its own and hands their paths to
// a document or a batch run; when the last of them in this process is done
// with the photographs of one folder, those photographs go, and the folder
// with them once nothing else is left in it (PrivateFolders::
// removeHostExportFolder). What the host put there is taken to be the
// photographs that were opened from it, each the file its path led to when
// it was taken: a result saved into the folder, a user's file or folder, a
// name that later leads to another file is none of them and stays.
//
// Any thread; the windowed program calls from the GUI thread, batchrunner
// from its main thread.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "PrivateFolders.h"

namespace HostExportFolders {

// Begins a use of `folder` by a document or a run that takes `sources` as
// its photographs: each source whose folder is `folder` is noted by the
// file its path leads to now. A number for endUse(), or 0 when `folder` is
// no folder now (nothing will be removed).
int beginUse(const QString& folder, const QStringList& sources);

// Ends the use `use`: when it is the last one of its folder, the
// photographs every use noted there go (see above) and `log` receives the
// removal's line; while another use lasts, nothing goes and `log` says so.
// NotUsed for 0 or a use already ended.
PrivateFolders::HostFolderEnd endUse(int use, const std::function<void(const QString&)>& log);

}  // namespace HostExportFolders
