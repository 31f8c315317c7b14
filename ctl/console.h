// What quorvantis-ctl needs of the terminal it runs in: the user's stop request (SIGINT, SIGTERM, a closed
// terminal; on Windows Ctrl+C, Ctrl+Break or closing the console) sets `stop`, so that the run ends saying
// goodbye to the host; a closed pipe ends the output with an error, not the process; on Windows the console
// shows UTF-8, and the
// arguments are read as UTF-8. One implementation per platform (posix/, windows/).
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace qvctl {

void PrepareConsole(std::atomic<bool>& stop);

// The arguments after the program's name, as UTF-8 (on Windows from the wide command line, whatever the
// code page: a name like "Café Echo" arrives whole).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace qvctl
