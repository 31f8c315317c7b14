/*
 * Follows the /proc/self/exe link to the running executable and returns the folder that holds it.
 */
#include "program_folder.h"

#include <system_error>

namespace qvbridge {

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace qvbridge
