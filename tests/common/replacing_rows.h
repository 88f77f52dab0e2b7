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
// In every row nothing is left beside the link or the old file (no hidden
// name: the private folders start with ".").
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace replacing_detail

// Runs the three rows for `caller`, in `work` (a folder of the test's own).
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
}

}  // namespace tvtest
