// Outside tools that stop answering, as a tool on a stalled share does: a
// script that stops itself (SIGSTOP) as soon as it starts; and tools that
// keep working longer than a wait's quiet time. For the tests of the waits
// on the program's tools.
#pragma once

#include "AppPaths.h"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tvtest {

inline void write_stopping_tool(const std::filesystem::path& tool) {
    std::ofstream(tool) << "#!/bin/sh\nkill -STOP $$\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

// A tool that keeps working: it spins the CPU for `seconds` (in a process
// of its own below it) and then runs `real` with its arguments, as a slow
// tool on a busy machine does. A wait that counts its quiet time never ends
// it.
inline void write_busy_tool(const std::filesystem::path& tool, const std::string& real,
                            int seconds) {
    std::ofstream(tool) << "#!/bin/sh\ntimeout " << seconds
                        << " sh -c 'while :; do :; done'\nexec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

// The system's `name` found on PATH, empty when missing.
inline std::string program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (end > at && ::access(p.c_str(), X_OK) == 0) return p.string();
        at = end + 1;
    }
    return std::string();
}

// Makes `resources` the program's resources folder: the real folder's
// entries, linked, beside a metadata folder whose exiftool `write` makes.
inline void use_resources_with_exiftool(
    const std::filesystem::path& resources,
    const std::function<void(const std::filesystem::path&)>& write) {
    namespace fs = std::filesystem;
    const QString real = AppPaths::resourcesFolder();
    ASSERT_FALSE(real.isEmpty());
    for (const QString& name : QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        if (name != "metadata")
            fs::create_symlink(fs::path(real.toStdString()) / name.toStdString(),
                               resources / name.toStdString());
    fs::create_directories(resources / "metadata");
    write(resources / "metadata" / "exiftool");
    AppPaths::setResourcesFolder(QString::fromStdString(resources.string()));
}

// As above, with an exiftool that stops answering.
inline void use_resources_with_a_stopping_exiftool(const std::filesystem::path& resources) {
    use_resources_with_exiftool(resources, write_stopping_tool);
}

}  // namespace tvtest
