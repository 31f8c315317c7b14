// What the settings file needs of the platform: whether a file that holds a secret is private to its owner.
#pragma once

#include <filesystem>
#include <string>

namespace CPNS::Osc {

// False, with the reason, when others than the file's owner may read it (POSIX mode bits; on Windows the
// user's own folders are private and the check is left to the system's access lists).
bool OnlyOwnerMayRead(const std::filesystem::path& file, std::string& error);

}  // namespace CPNS::Osc
