// Mounts of a test's own: a forked child in a mount namespace of its own
// binds folders where a user might have bound theirs, and all it mounts
// goes when it ends. For the removals that must never enter a folder
// mounted inside the folder they remove.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tvtest {

// Binds the folder `from` on the folder `onto`, which is made. Empty, or why
// it cannot.
std::string bind_folder(const std::filesystem::path& from, const std::filesystem::path& onto);

// Runs `body` in a forked child with mounts of its own (a new mount
// namespace: the superuser's, or one inside a user namespace of its own,
// where its user keeps its id); `body` answers empty or why it could not
// do its part. "skip: ..." when no mount namespace may be made here.
std::string with_private_mounts(const std::function<std::string()>& body);

}  // namespace tvtest
