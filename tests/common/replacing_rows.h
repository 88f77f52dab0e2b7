// The replacing write's rows, driven through one caller at a time: every
// file the project writes onto a name the user chose (a picture, a settings
// file, a preset) is written beside the file it replaces and renamed over
// it, through links, with the old file whole on any failure. Each caller
// (an engine writer, File > Save Settings, Save Preset, the host's preset,
// the batch's settings files, the program's picture save) hands a function
// that saves onto the name it is given; the rows put a link there that
// leads to an old file of 24,000 bytes in another folder:
//  - written through: the save succeeds, the file the link leads to holds
//    the new file, the link stays the same link;
//  - a size limit (RLIMIT_FSIZE of 512 bytes, every file here is larger):
//    the save fails, the old file and the link stay whole;
//  - a full folder (a tmpfs filled to the last byte holds the old file):
//    likewise. Skipped with the reason where no tmpfs can be mounted.
// Then what the user set on the file replaced, with the file itself at the
// chosen name:
//  - permissions 600 and 640: kept;
//  - 444 (read-only, the user's own): refused where the saver may not write
//    it, the old file whole and the refusal in words; the superuser may (as
//    the system and the usual replacing saves decide), so there the file is
//    replaced and stays 444;
//  - as the superuser, another user's file (a user id of the test's own)
//    keeps its owner and group. Skipped with a message for other users.
// And the file's access list (POSIX ACL, written through its attribute as
// the system keeps it): a 640 file whose list gives a named user (65534)
// read and the owning group nothing (the mode's group bits are the list's
// mask, r--) keeps the list and its mode; where the new file cannot take the
// list (the file system or the system refuses it: fsetxattr refused with
// EOPNOTSUPP or EPERM through the library of refusals), the new file has
// no list and its group the group entry's rights (600), never the mask's;
// a file without a list in a folder whose default list names a reader
// comes back without a list. Skipped with the reason where the file system
// keeps no lists.
// And, as the superuser (who alone can give a link to another user), links
// to a folder in a sticky folder open to all (as /tmp), on the way to the
// chosen name: another user's is not followed (nothing is written where it
// leads), the saving user's own is.
// In every row nothing is left beside the link or the old file (no hidden
// name: the private folders start with ".").
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "scratch_mount.h"
#include "test_support.h"

namespace tvtest {

// What a caller answered: saved, failed, or nothing (a caller that says
// nothing is judged by the file alone).
enum class Saved { kYes, kNo, kUnsaid };

struct ReplacingCaller {
    const char* name;
    // The name the user chooses, in the folder the caller is given (a
    // caller whose file name is fixed gives that).
    std::string fileName;
    std::function<Saved(const std::filesystem::path& dest)> save;
    // What the caller said about its last save (standard error, a log
    // line): a refusal must say why. Unset for a caller with nothing to read.
    std::function<std::string()> said = nullptr;
    // Whether the saves run in a program of the caller's own that it starts
    // with the library of refusals preloaded while TV_REFUSE is set; else
    // they run in this program, which must link it (checked).
    bool refusalsPreloaded = false;
};

namespace replacing_detail {

inline std::vector<std::string> hiddenIn(const std::filesystem::path& folder) {
    std::vector<std::string> hidden;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && name[0] == '.') hidden.push_back(name);
    }
    return hidden;
}

// Fills the file system of `folder` to its last byte.
inline void fill(const std::filesystem::path& folder) {
    const std::vector<char> block(4096, 'f');
    FILE* f = std::fopen((folder / "filler").c_str(), "wb");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (size_t size = block.size(); size > 0;)
        if (std::fwrite(block.data(), 1, size, f) != size) size /= 2;
    std::fclose(f);
}

inline struct stat statOf(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// The words a refusal gives, among `words`.
inline void expectSaid(const ReplacingCaller& caller, const std::vector<std::string>& words) {
    if (!caller.said) return;
    const std::string text = caller.said();
    bool found = false;
    for (const std::string& w : words) found = found || text.find(w) != std::string::npos;
    EXPECT_TRUE(found) << "the refusal does not say why: " << text;
}

// A user id of the test's own, which no one else uses.
inline uid_t strangerId() {
    return uid_t(61000 + ::getpid() % 4000);
}

// What the user set on the file: its permissions, owner and group.
inline void expectKeptRows(const std::filesystem::path& work, const ReplacingCaller& caller) {
    namespace fs = std::filesystem;
    const std::vector<unsigned char> old(24000, 'o');
    const struct {
        const char* what;
        mode_t mode;
        bool strangers;  // the file belongs to another user
    } rows[] = {
        {"a file of mode 600", 0600, false},
        {"a file of mode 640", 0640, false},
        {"a read-only file of the user's own (444)", 0444, false},
        {"another user's file, saved by the superuser", 0640, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(caller.name) + ": " + row.what);
        if (row.strangers && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << row.what << ": only the superuser gives a file away\n";
            continue;
        }
        const fs::path here = work / ("kept" + std::to_string(n++)), file = here / caller.fileName;
        fs::create_directories(here);
        write_file(file, old);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        if (row.strangers) {
            ASSERT_EQ(::chown(file.c_str(), strangerId(), gid_t(strangerId())), 0);
        }
        const struct stat before = statOf(file);
        // As the system decides a write for the saver.
        const bool mayWrite = ::access(file.c_str(), W_OK) == 0;
        const Saved saved = caller.save(file);
        const struct stat after = statOf(file);
        ASSERT_TRUE(S_ISREG(after.st_mode)) << "the file became something else";
        if (mayWrite) {
            EXPECT_NE(saved, Saved::kNo);
            EXPECT_NE(read_file(file), old) << "the file was not written";
        } else {
            EXPECT_NE(saved, Saved::kYes);
            EXPECT_EQ(read_file(file), old) << "a file the user may not write was replaced";
            expectSaid(caller, {"Permission denied", "read-only"});
        }
        EXPECT_EQ(after.st_mode & 07777, row.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(hiddenIn(here), std::vector<std::string>{});
    }
}

// An access list (POSIX ACL) in the form the system keeps it in the
// file's attributes: version 2, then entries {tag, permissions, id},
// little-endian.
constexpr char kAccessList[] = "system.posix_acl_access";
constexpr char kDefaultList[] = "system.posix_acl_default";
struct AclEntry {
    uint16_t tag, perm;
    uint32_t id;
};
enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
constexpr uint32_t kNoId = 0xffffffffu;

inline std::vector<unsigned char> aclBytes(const std::vector<AclEntry>& entries) {
    std::vector<unsigned char> b = {2, 0, 0, 0};
    for (const AclEntry& e : entries)
        for (const uint32_t v : {uint32_t(e.tag) | uint32_t(e.perm) << 16, e.id})
            for (int k = 0; k < 4; ++k) b.push_back((unsigned char)(v >> (8 * k)));
    return b;
}

// The access list of `file` as bytes; empty when it has none.
inline std::vector<unsigned char> aclOf(const std::filesystem::path& file) {
    std::vector<unsigned char> b(4096);
    const ssize_t n = ::lgetxattr(file.c_str(), kAccessList, b.data(), b.size());
    if (n < 0) {
        EXPECT_EQ(errno, ENODATA) << file << ": " << std::strerror(errno);
        return {};
    }
    b.resize(size_t(n));
    return b;
}

// Whether the calls TV_REFUSE names are refused in this program: the
// library of refusals is linked into it.
inline bool refusalsLinked(const std::filesystem::path& work) {
    const std::filesystem::path probe = work / "refusal-probe";
    write_file(probe, "p", 1);
    FILE* f = std::fopen(probe.c_str(), "rb");
    if (!f) return false;
    ::setenv("TV_REFUSE", "fsetxattr=EPERM", 1);
    errno = 0;
    const bool refused =
        ::fsetxattr(::fileno(f), "user.tv-probe", "1", 1, 0) != 0 && errno == EPERM;
    ::unsetenv("TV_REFUSE");
    std::fclose(f);
    std::filesystem::remove(probe);
    return refused;
}

// The access list's rows (see the top).
inline void expectAccessListRows(const std::filesystem::path& work, const ReplacingCaller& caller) {
    namespace fs = std::filesystem;
    const std::vector<unsigned char> old(24000, 'o');
    // user::rw-, user:65534:r--, group::---, mask::r--, other::---
    const std::vector<unsigned char> list = aclBytes({{kUserObj, 6, kNoId},
                                                      {kUser, 4, 65534},
                                                      {kGroupObj, 0, kNoId},
                                                      {kMask, 4, kNoId},
                                                      {kOther, 0, kNoId}});
    fs::create_directories(work);
    {
        const fs::path probe = work / "acl-probe";
        write_file(probe, "p", 1);
        const int set = ::setxattr(probe.c_str(), kAccessList, list.data(), list.size(), 0);
        const int failure = errno;
        fs::remove(probe);
        if (set != 0 && (failure == EOPNOTSUPP || failure == ENOSYS)) {
            std::cout << "[ SKIPPED  ] the access list's rows: the file system of " << work
                      << " keeps no access lists (" << std::strerror(failure) << ")\n";
            return;
        }
        ASSERT_EQ(set, 0) << std::strerror(failure);
    }
    const bool reached = caller.refusalsPreloaded || refusalsLinked(work);
    const struct {
        const char* what;
        const char* refuse;  // TV_REFUSE while the caller saves
        bool inherited;      // the old file has no list, its folder a default one
        mode_t mode;         // after the save
        bool listKept;
    } rows[] = {
        {"a file with an access list", nullptr, false, 0640, true},
        {"an access list the file system refuses", "fsetxattr=EOPNOTSUPP", false, 0600, false},
        {"an access list the saver may not set", "fsetxattr=EPERM", false, 0600, false},
        {"no access list, in a folder with a default list", nullptr, true, 0640, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(caller.name) + ": " + row.what);
        if (row.refuse && !reached) {
            ADD_FAILURE() << "the library of refusals is not linked into this test program";
            continue;
        }
        const fs::path here = work / ("acl" + std::to_string(n++)), file = here / caller.fileName;
        fs::create_directories(here);
        if (row.inherited) {
            // user::rwx, user:65534:r-x, group::r-x, mask::r-x, other::---
            const std::vector<unsigned char> def = aclBytes({{kUserObj, 7, kNoId},
                                                             {kUser, 5, 65534},
                                                             {kGroupObj, 5, kNoId},
                                                             {kMask, 5, kNoId},
                                                             {kOther, 0, kNoId}});
            ASSERT_EQ(::setxattr(here.c_str(), kDefaultList, def.data(), def.size(), 0), 0)
                << std::strerror(errno);
        }
        write_file(file, old);
        if (row.inherited) {
            ASSERT_EQ(::removexattr(file.c_str(), kAccessList), 0) << std::strerror(errno);
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        } else {
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
            ASSERT_EQ(::setxattr(file.c_str(), kAccessList, list.data(), list.size(), 0), 0)
                << std::strerror(errno);
        }
        const struct stat before = statOf(file);
        ASSERT_EQ(before.st_mode & 07777, 0640u);
        if (row.refuse) ::setenv("TV_REFUSE", row.refuse, 1);
        const Saved saved = caller.save(file);
        if (row.refuse) ::unsetenv("TV_REFUSE");
        const struct stat after = statOf(file);
        ASSERT_TRUE(S_ISREG(after.st_mode)) << "the file became something else";
        EXPECT_NE(saved, Saved::kNo);
        EXPECT_NE(read_file(file), old) << "the file was not written";
        EXPECT_EQ(after.st_mode & 07777, row.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(aclOf(file), row.listKept ? list : std::vector<unsigned char>{})
            << "the access list is not the old file's";
        EXPECT_EQ(hiddenIn(here), std::vector<std::string>{});
    }
}

// Links to a folder in a sticky folder open to all, on the way to the
// chosen name (the superuser's rows).
inline void expectStickyRows(const std::filesystem::path& work, const ReplacingCaller& caller) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
        std::cout << "[ SKIPPED  ] the sticky folder's rows: only the superuser gives a link "
                     "to another user\n";
        return;
    }
    const std::vector<unsigned char> old(24000, 'o');
    const struct {
        const char* what;
        bool strangers;  // the folder link belongs to another user
        bool chain;      // reached through a link of the user's own
    } rows[] = {
        {"another user's folder link", true, false},
        {"a chain ending in another user's folder link", true, true},
        {"the saving user's own folder link", false, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(caller.name) + ": " + row.what);
        const fs::path base = work / ("sticky" + std::to_string(n++)), shared = base / "shared",
                       there = base / "there", mine = base / "mine";
        fs::create_directories(shared);
        fs::create_directories(there);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        write_file(there / caller.fileName, old);
        const fs::path folderLink = shared / "dlnk";
        fs::create_symlink(there, folderLink);
        if (row.strangers) {
            ASSERT_EQ(::lchown(folderLink.c_str(), strangerId(), gid_t(strangerId())), 0);
        }
        fs::path dest = folderLink / caller.fileName;
        if (row.chain) {
            // The user's own link to the shared one: the chain ends in it.
            fs::create_symlink(folderLink, mine);
            dest = mine / caller.fileName;
        }
        const Saved saved = caller.save(dest);
        if (row.strangers) {
            EXPECT_NE(saved, Saved::kYes);
            EXPECT_EQ(read_file(there / caller.fileName), old)
                << "another user's link chose the file written";
            expectSaid(caller, {"another user", "Permission denied"});
        } else {
            EXPECT_NE(saved, Saved::kNo);
            EXPECT_NE(read_file(there / caller.fileName), old) << "the own link was not followed";
        }
        EXPECT_TRUE(fs::is_symlink(folderLink));
        for (const fs::path& folder : {shared, there})
            EXPECT_EQ(hiddenIn(folder), std::vector<std::string>{});
        ::chmod(shared.c_str(), 0755);
    }
}

}  // namespace replacing_detail

// Runs the rows above for `caller`, in `work` (a folder of the test's own).
inline void expectReplacingRows(const std::filesystem::path& work, const ReplacingCaller& caller) {
    namespace fs = std::filesystem;
    const std::vector<unsigned char> old(24000, 'o');
    enum Row { kThrough, kSizeLimit, kFullFolder };
    for (const Row row : {kThrough, kSizeLimit, kFullFolder}) {
        const char* rowName = row == kThrough     ? "a link written through"
                              : row == kSizeLimit ? "a size limit"
                                                  : "a full folder";
        SCOPED_TRACE(std::string(caller.name) + ": " + rowName);
        const fs::path here = work / (std::string("here") + std::to_string(row)),
                       there = work / (std::string("there") + std::to_string(row));
        fs::create_directories(here);
        std::unique_ptr<ScratchMount> mount;
        if (row == kFullFolder) {
            mount = std::make_unique<ScratchMount>(there, 64 * 1024);
            if (!mount->mounted()) {
                std::cout << "[ SKIPPED  ] the full folder's row: " << mount->why() << "\n";
                continue;
            }
        }
        fs::create_directories(there);
        const fs::path target = there / ("old-" + caller.fileName);
        write_file(target, old);
        if (row == kFullFolder) replacing_detail::fill(there);
        const fs::path link = here / caller.fileName;
        const fs::path linkText = fs::path("..") / there.filename() / target.filename();
        fs::create_symlink(linkText, link);

        Saved saved;
        {
            std::unique_ptr<FileSizeLimit> limit;
            if (row == kSizeLimit) limit = std::make_unique<FileSizeLimit>(512);
            saved = caller.save(link);
        }
        const std::vector<unsigned char> now = read_file(target);
        if (row == kThrough) {
            EXPECT_NE(saved, Saved::kNo);
            EXPECT_NE(now, old) << "the file the link leads to was not written";
            EXPECT_GT(now.size(), 512u);
        } else {
            EXPECT_NE(saved, Saved::kYes);
            EXPECT_EQ(now, old) << "the old file was not kept whole: " << now.size() << " bytes";
        }
        ASSERT_TRUE(fs::is_symlink(link)) << "the link became a file";
        EXPECT_EQ(fs::read_symlink(link), linkText);
        EXPECT_EQ(replacing_detail::hiddenIn(here), std::vector<std::string>{});
        EXPECT_EQ(replacing_detail::hiddenIn(there), std::vector<std::string>{});
    }
    replacing_detail::expectKeptRows(work, caller);
    replacing_detail::expectAccessListRows(work, caller);
    replacing_detail::expectStickyRows(work, caller);
}

}  // namespace tvtest
