// Lines the transport writes to standard error from its own threads, which must never wait on it: a line
// that cannot be written at once (a pipe nobody reads) is left out and counted, and the next line that is
// written says how many were left out.
#pragma once

#include <string_view>

namespace CPNS::Osc {

void WriteErrorLine(std::string_view line);

// A line about the endpoint itself (open, refused, the port taken): standard error as above, and on Windows
// the system's debug output too, where a host without a console lets it be seen (DebugView, a debugger).
void WriteNoticeLine(std::string_view line);

}  // namespace CPNS::Osc
