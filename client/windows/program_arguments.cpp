/*
 * Reads the program's arguments from the wide command line as UTF-8, without the program's name.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "program_arguments.h"

namespace qvclient {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv + 1, argv + argc);
    }
    std::vector<std::string> args;
    for (int k = 1; k < count; ++k) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, nullptr, 0, nullptr, nullptr);
        // The size counts the closing zero: "ab" gives 3, the string holds 2, and the zero lands
        // on its own terminator.
        std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, text.data(), size, nullptr, nullptr);
        args.push_back(std::move(text));
    }
    LocalFree(wide);
    return args;
}

}  // namespace qvclient
