// What the running program gets from the system: its own folder, for what is installed relative to it (the
// web surface), the user's browser, and room for its open files. One implementation per platform (posix/,
// windows/).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qvbridge {

// Empty when the system does not say.
std::filesystem::path ProgramFolder();

// Opens `url` (ours, never outside input) in the user's default browser, without waiting for it; false with
// the reason when the system has no way to.
bool OpenInBrowser(const std::string& url, std::string& error);

// Makes room for `wanted` open files (sockets included): on POSIX the soft limit is raised to the hard one
// when it is lower than `wanted`. The number the process may hold (Windows: `wanted`, its sockets having no
// such limit).
std::size_t RaiseOpenFileLimit(std::size_t wanted);

}  // namespace qvbridge
