/*
 * Works out where the settings file may lie and whether its permissions keep others out. The
 * candidates come in order of preference, the user's configuration directory first and the
 * directory of the running library or program second. Nothing here checks that a candidate exists.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "osc/settings_access.h"
#include "osc/settings_file.h"

namespace CPNS::Osc {

std::vector<std::filesystem::path> SettingsFileCandidates() {
    std::vector<std::filesystem::path> files;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty value counts as unset, and HOME is then tried under the same rule.
    if (config != nullptr && *config == '/') {
        files.push_back(std::filesystem::path(config) / "quorvantis" / kSettingsFileName);
    } else if (home != nullptr && *home == '/') {
        files.push_back(std::filesystem::path(home) / ".config" / "quorvantis" / kSettingsFileName);
    }
    // The file this code is in: the network library, or a program that links it statically.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SettingsFileCandidates), &info) != 0 && info.dli_fname != nullptr &&
        *info.dli_fname != '\0') {
        std::error_code failed;
        // The error_code form does not throw; on failure this candidate is left out.
        std::filesystem::path self = std::filesystem::absolute(info.dli_fname, failed);
        if (!failed) {
            files.push_back(self.parent_path() / kSettingsFileName);
        }
    }
    return files;
}

std::string PathText(const std::filesystem::path& file) {
    return file.string();
}

// Refuses on any group or other bit, not just read: 0640 leaves 040 after the mask and fails, 0600
// leaves 0 and passes. error is written only when the result is false.
bool OnlyOwnerMayRead(const std::filesystem::path& file, std::string& error) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        error = "cannot be examined";
        return false;
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "it holds a token and others than its owner may read it (chmod 600)";
        return false;
    }
    return true;
}

}  // namespace CPNS::Osc
