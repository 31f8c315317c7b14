/*
 * Locates the running executable's folder and hands URLs to the shell to open. Failure shows as an
 * empty path, or as false with a text in `error`; the open file limit needs no work here, so the
 * wanted number comes straight back.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

#include "program.h"

namespace qvbridge {

std::filesystem::path ProgramFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            return {};
        }
        // A truncated name returns the full buffer size, so only a smaller length is complete;
        // otherwise 260 characters become 520, and so on.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

bool OpenInBrowser(const std::string& url, std::string& error) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), size);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a value above 32 on success, an error code otherwise.
    if (result <= 32) {
        error = "the system opened no browser (" + std::to_string(static_cast<long long>(result)) + ")";
        return false;
    }
    return true;
}

std::size_t RaiseOpenFileLimit(std::size_t wanted) {
    return wanted;
}

}  // namespace qvbridge
