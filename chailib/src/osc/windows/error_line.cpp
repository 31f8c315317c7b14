#include <windows.h>

#include <cstdio>
#include <string>

#include "osc/error_line.h"

namespace CPNS::Osc {

void WriteErrorLine(std::string_view line) {
    // A console or a file here: neither keeps a writer waiting the way an unread pipe does.
    std::fprintf(stderr, "chai: %.*s\n", static_cast<int>(line.size()), line.data());
}

void WriteNoticeLine(std::string_view line) {
    WriteErrorLine(line);
    std::string text = "chai: ";
    text += line;
    text += '\n';
    OutputDebugStringA(text.c_str());
}

}  // namespace CPNS::Osc
