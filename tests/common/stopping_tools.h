// Outside tools that stop answering, as a tool on a stalled share does: a
// script that stops itself (SIGSTOP) as soon as it starts. For the tests of
// the bounded waits on the program's tools.
#pragma once

#include "AppPaths.h"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tvtest {

inline void write_stopping_tool(const std::filesystem::path& tool) {
    std::ofstream(tool) << "#!/bin/sh\nkill -STOP $$\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

// Makes `resources` the program's resources folder: the real folder's
// entries, linked, beside a metadata folder whose exiftool stops answering.
inline void use_resources_with_a_stopping_exiftool(const std::filesystem::path& resources) {
    namespace fs = std::filesystem;
    const QString real = AppPaths::resourcesFolder();
    ASSERT_FALSE(real.isEmpty());
    for (const QString& name : QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        if (name != "metadata")
            fs::create_symlink(fs::path(real.toStdString()) / name.toStdString(),
                               resources / name.toStdString());
    fs::create_directories(resources / "metadata");
    write_stopping_tool(resources / "metadata" / "exiftool");
    AppPaths::setResourcesFolder(QString::fromStdString(resources.string()));
}

}  // namespace tvtest
