// What the host simulator needs of the operating system: loading a library, the program's own place, the
// environment, and commands read from a file or standard input until a stop request. One implementation
// per platform, in posix/ and windows/.
#pragma once

#include <string>

namespace hostos {

// Loads the library at `path`; null, with the reason in `error`, when it cannot.
void* OpenLibrary(const std::string& path, std::string& error);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);

// The module where the build puts it beside this program.
std::string DefaultModulePath();

bool SetEnvironment(const char* name, const char* value);

// Commands from a file, or from standard input, read in pieces until their end or until the user asks the
// program to stop (SIGINT or SIGTERM; Ctrl+C, Ctrl+Break or closing the console on Windows).
class CCommandInput {
  public:
    enum class Read { Data, End, Stopped };

    CCommandInput() = default;
    ~CCommandInput();
    CCommandInput(const CCommandInput&) = delete;
    CCommandInput& operator=(const CCommandInput&) = delete;

    // An empty path reads standard input. False, with the reason in `error`, when the file cannot be opened
    // or the stop request cannot be caught.
    bool Open(const std::string& path, std::string& error);
    // No commands at all: ReadSome only waits for the stop request (a service; standard input is never read,
    // so a program in the background is not stopped for reading the terminal).
    bool OpenNone(std::string& error);

    // Appends what arrives to `pending`: Data when something did, End at the end of the input (or when it
    // cannot be read), Stopped when a stop request came first.
    Read ReadSome(std::string& pending);

  private:
    int m_fd = -1;
    bool m_owns = false;
    bool m_none = false;
    void* m_handle = nullptr;
};

}  // namespace hostos
