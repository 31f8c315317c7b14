#include <cstdio>
#include <string>

#include "osc/error_line.h"

namespace CPNS::Osc {

void WriteErrorLine(std::string_view line) {
    // A console or a file here: neither keeps a writer waiting the way an unread pipe does.
    std::fprintf(stderr, "chai: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace CPNS::Osc
