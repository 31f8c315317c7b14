// The folder of the running program, for what is installed relative to it (the web surface). One
// implementation per platform (posix/, windows/); empty when the system does not say.
#pragma once

#include <filesystem>

namespace qvbridge {

std::filesystem::path ProgramFolder();

}  // namespace qvbridge
