/*
 * Finds the folder holding the running executable, or an empty path when the system gives no name.
 */
#include <windows.h>

#include <string>

#include "program_folder.h"

namespace qvbridge {

std::filesystem::path ProgramFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            return {};
        }
        // A length equal to the buffer's means truncation: double and retry.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

}  // namespace qvbridge
