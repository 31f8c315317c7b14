#include "host_os.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace hostos {

namespace {

std::string LastError() {
    // Fetched first, because later API calls may overwrite the thread's error code.
    const DWORD code = GetLastError();
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::atomic<bool> g_stopped{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
    g_stopped = true;
    return TRUE;  // the command loop stops and unloads the module; the process is not ended here
}

// What the reader of a piped standard input has read and not yet handed on; shared with its thread, which may
// still wait in its read when the program ends.
struct CPipeInput {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string data;
    bool ended = false;
};

CCommandInput::Read ReadPipe(HANDLE handle, std::string& pending) {
    static std::shared_ptr<CPipeInput> input;
    if (input == nullptr) {
        input = std::make_shared<CPipeInput>();
        std::thread([handle, input = input] {
            char buffer[4096];
            for (;;) {
                DWORD got = 0;
                const BOOL read = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
                std::lock_guard lock(input->mutex);
                if (!read || got == 0) {
                    input->ended = true;
                    input->arrived.notify_all();
                    return;
                }
                input->data.append(buffer, got);
                input->arrived.notify_all();
            }
        }).detach();
    }
    std::unique_lock lock(input->mutex);
    for (;;) {
        if (g_stopped) {
            return CCommandInput::Read::Stopped;
        }
        if (!input->data.empty()) {
            pending += input->data;
            input->data.clear();
            return CCommandInput::Read::Data;
        }
        if (input->ended) {
            return CCommandInput::Read::End;
        }
        // The console's handler sets the flag from its own thread: looked at every few milliseconds.
        input->arrived.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace

void* OpenLibrary(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        error = path + ": " + LastError();
    }
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

// Quorvantis.dll beside this program.
std::string DefaultModulePath() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    // A full buffer means the path was cut, so the bare name is used and the loader's search order
    // decides.
    if (length == 0 || length >= sizeof self) {
        return "Quorvantis.dll";
    }
    std::string path(self, length);
    const std::size_t slash = path.find_last_of("\\/");
    // Keeps the separator: in C:\sim\host.exe the last slash is at index 6, so 7 characters
    // remain.
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return path + "Quorvantis.dll";
}

bool SetEnvironment(const char* name, const char* value) {
    // Both copies: the system's, and the C runtime's, which getenv reads.
    return SetEnvironmentVariableA(name, value) && _putenv_s(name, value) == 0;
}

CCommandInput::~CCommandInput() {
    // A standard input handle is borrowed and stays open.
    if (m_owns) {
        CloseHandle(m_handle);
    }
}

bool CCommandInput::Open(const std::string& path, std::string& error) {
    if (path.empty()) {
        m_handle = GetStdHandle(STD_INPUT_HANDLE);
    } else {
        m_handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            // ReadSome tests for null, not for INVALID_HANDLE_VALUE.
            m_handle = nullptr;
            error = path + ": " + LastError();
            return false;
        }
        m_owns = true;
    }
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        error = "cannot install the console event handler";
        return false;
    }
    return true;
}

bool CCommandInput::OpenNone(std::string& error) {
    m_none = true;
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        error = "cannot install the console event handler";
        return false;
    }
    return true;
}

CCommandInput::Read CCommandInput::ReadSome(std::string& pending) {
    while (m_none && !g_stopped) {
        Sleep(50);
    }
    if (g_stopped) {
        return Read::Stopped;
    }
    char buffer[4096];
    // A read of a pipe waits for its writer whatever the console says: a thread of its own reads it, so that
    // Ctrl+C, Ctrl+Break or closing the console stops the host while nothing is written to it.
    if (m_handle != nullptr && GetFileType(m_handle) == FILE_TYPE_PIPE) {
        return ReadPipe(m_handle, pending);
    }
    DWORD got = 0;
    const BOOL read = m_handle != nullptr && ReadFile(m_handle, buffer, sizeof buffer, &got, nullptr);
    if (g_stopped) {
        return Read::Stopped;  // Ctrl+C also ends a console read
    }
    if (!read || got == 0) {
        return Read::End;
    }
    pending.append(buffer, got);
    return Read::Data;
}

}  // namespace hostos
