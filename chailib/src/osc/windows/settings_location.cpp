/*
 * Lists where the settings file may lie, the roaming profile's folder before the module's own,
 * without checking that the file exists; a place that cannot be determined is left out, so the
 * list may be empty.
 */
#include <windows.h>

#include "osc/settings_access.h"
#include "osc/settings_file.h"

namespace CPNS::Osc {

std::vector<std::filesystem::path> SettingsFileCandidates() {
    std::vector<std::filesystem::path> files;
    // The process's own environment block, not a C runtime's copy of it.
    std::wstring roaming(MAX_PATH, L'\0');
    DWORD length = GetEnvironmentVariableW(L"APPDATA", roaming.data(), static_cast<DWORD>(roaming.size()));
    // A buffer too small returns the size needed with the terminator, otherwise the length without
    // it: 300 characters give 301, then 300 on the second call.
    if (length >= roaming.size()) {
        roaming.resize(length);
        length = GetEnvironmentVariableW(L"APPDATA", roaming.data(), static_cast<DWORD>(roaming.size()));
    }
    if (length > 0 && length < roaming.size()) {
        roaming.resize(length);
        files.push_back(std::filesystem::path(roaming) / L"Quorvantis" / kSettingsFileName);
    }
    // chai.dll itself (or a program that links the library statically), wherever the host loaded it from.
    HMODULE self = nullptr;
    // The reference count stays unchanged, so the handle needs no FreeLibrary.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&SettingsFileCandidates), &self)) {
        std::wstring name(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
            if (length == 0) {
                break;
            }
            // A length equal to the buffer's means a truncated path, retried with 520 characters,
            // then 1040.
            if (length < name.size()) {
                name.resize(length);
                files.push_back(std::filesystem::path(name).parent_path() / kSettingsFileName);
                break;
            }
            name.resize(name.size() * 2);
        }
    }
    return files;
}

std::string PathText(const std::filesystem::path& file) {
    // UTF-8 whatever the ANSI code page, which string() would depend on.
    const std::u8string text = file.u8string();
    return std::string(text.begin(), text.end());
}

bool OnlyOwnerMayRead(const std::filesystem::path&, std::string&) {
    return true;
}

}  // namespace CPNS::Osc
