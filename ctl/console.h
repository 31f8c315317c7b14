// What quorvantis-ctl needs of the terminal it runs in: the user's stop request (SIGINT, SIGTERM, a closed
// terminal; on Windows Ctrl+C, Ctrl+Break or closing the console) sets `stop`, so that the run ends saying
// goodbye to the host; a closed pipe ends the output with an error, not the process; on Windows the console
// shows UTF-8. One implementation per platform (posix/, windows/).
#pragma once

#include <atomic>

namespace qvctl {

void PrepareConsole(std::atomic<bool>& stop);

}  // namespace qvctl
