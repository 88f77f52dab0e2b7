/*
 * Counts the uses of each host export folder and has the noted photographs removed when the last
 * use ends. beginUse() records a use under a number and merges its photographs into the folder's
 * shared record; endUse() takes that number back and, at the last use, passes the collected
 * identities to PrivateFolders. Folders and files are matched by identity, not by path text.
 */
#include "HostExportFolders.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace HostExportFolders {

namespace {

struct Use {
    tv::FileIdentity folder;
    QString path;
};

struct Folder {
    tv::FileIdentity id;
    int uses = 0;
    std::vector<tv::FileIdentity> photographs;
};

// Guards the variables below, which change together: each entry in gUses is counted once in its
// folder's uses.
std::mutex gMutex;
int gLastUse = 0;
std::map<int, Use> gUses;
std::vector<Folder> gFolders;

bool identity(const QString& path, tv::FileIdentity* id) {
    return tv::file_identity(QFile::encodeName(path).toStdString(), id);
}

}  // namespace

int beginUse(const QString& folder, const QStringList& sources) {
    tv::FileIdentity folderId;
    if (!identity(folder, &folderId) || !QFileInfo(folder).isDir()) return 0;
    std::vector<tv::FileIdentity> photographs;
    for (const QString& source : sources) {
        tv::FileIdentity in, file;
        // A source in a subfolder has another parent, so it is not noted.
        if (identity(QFileInfo(source).absolutePath(), &in) && in == folderId &&
            identity(source, &file))
            photographs.push_back(file);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = std::find_if(gFolders.begin(), gFolders.end(),
                           [&](const Folder& f) { return f.id == folderId; });
    if (it == gFolders.end()) it = gFolders.insert(gFolders.end(), Folder{folderId, 0, {}});
    ++it->uses;
    for (const tv::FileIdentity& p : photographs)
        if (std::find(it->photographs.begin(), it->photographs.end(), p) == it->photographs.end())
            it->photographs.push_back(p);
    gUses[++gLastUse] = Use{folderId, folder};
    return gLastUse;
}

PrivateFolders::HostFolderEnd endUse(int use, const std::function<void(const QString&)>& log) {
    // The removal too runs under the lock: a use of the folder that begins
    // meanwhile finds either the photographs there or none.
    std::lock_guard<std::mutex> lock(gMutex);
    const auto u = gUses.find(use);
    if (u == gUses.end()) return PrivateFolders::HostFolderEnd::NotUsed;
    const Use ended = u->second;
    gUses.erase(u);
    const auto f = std::find_if(gFolders.begin(), gFolders.end(),
                                [&](const Folder& x) { return x.id == ended.folder; });
    if (f == gFolders.end()) return PrivateFolders::HostFolderEnd::NotUsed;
    // With two uses of one folder, the first end lowers uses from 2 to 1 and stops here; the
    // second reaches 0 and removes what both noted.
    if (--f->uses > 0) {
        if (log)
            log(QStringLiteral("Kept temporary Lightroom export folder for now: %1 (another "
                               "document still uses its photographs)")
                    .arg(ended.path));
        return PrivateFolders::HostFolderEnd::InUse;
    }
    // Moved out first, since erasing destroys the record the removal still needs.
    const Folder last = std::move(*f);
    gFolders.erase(f);
    return PrivateFolders::removeHostExportFolder(ended.path, last.id, last.photographs, log);
}

}  // namespace HostExportFolders
