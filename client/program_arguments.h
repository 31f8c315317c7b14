// A controller program's arguments after its name, as UTF-8: on Windows read from the wide command line,
// whatever the code page, so that a name like "Café Echo" arrives whole. One implementation per platform
// (posix/, windows/).
#pragma once

#include <string>
#include <vector>

namespace qvclient {

std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace qvclient
