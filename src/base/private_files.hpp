// The program's own folders and files are its user's alone: folders 0700 and files 0600 whatever
// the umask, since a home folder others may cross (0755) would otherwise show them the account's
// content, names and e-mail. Every place that makes such a folder or file goes through here.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::base {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes `dir` and every missing folder above it, each made 0700; `dir` itself, when it was there
// already, is narrowed to 0700. The error names the folder and the cause.
VoidResult make_private_folder(const std::filesystem::path& dir);

// Narrows an existing folder to 0700 and an existing file to 0600; what is missing is left so.
// Links are not followed.
VoidResult narrow_to_private(const std::filesystem::path& path);

// Opens `path` to write (O_WRONLY with `flags`, never through a link), creating it 0600 and
// narrowing an existing file to 0600. -1 with errno on failure.
int open_private_file(const std::filesystem::path& path, int flags);

// Copies the bytes of `source` into `dest`, which is replaced and ends 0600 whatever the
// source's mode.
VoidResult copy_to_private_file(const std::filesystem::path& source, const std::filesystem::path& dest);

// Narrows `dir` and the folders in it down to `depth` levels (links not followed); each failure
// is logged and the rest goes on.
void narrow_folder_tree(const std::filesystem::path& dir, int depth);

// The program's own folders under the user's data folders, narrowed at each start for installs
// made before they were private: the configuration, data and state folders of the program and
// the folders directly in them (never deeper: the backing store's content keeps the modes the
// mount shows). Each failure is logged; none stops the start.
void narrow_program_folders();

}  // namespace quilta::base
