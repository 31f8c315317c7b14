// A host that loads the module by its full path with plain LoadLibrary, from a folder of its own that holds
// no network library, with the module and its network library installed together in another folder.
//
//   load_probe MODULE.dll   sets up the folders in the temporary folder, runs a copy of itself from one of
//                           them against the module installed in the other, and checks that a module
//                           installed without its network library is refused (so that the first run proves
//                           something); exit status 0 when all went as it should
//   load_probe --load PATH  the host's side: loads PATH; 0 when loaded, UserExitInit found, the network
//                           library taken from the module's folder and gone again after the unload
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int kLoadFailed = 3;

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring FileOf(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

int Load(const std::wstring& path) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "load_probe: LoadLibrary failed: error %lu\n", GetLastError());
        return kLoadFailed;
    }
    int status = 0;
    HMODULE network = GetModuleHandleW(L"chai.dll");
    if (GetProcAddress(module, "UserExitInit") == nullptr) {
        std::fprintf(stderr, "load_probe: no UserExitInit\n");
        status = 4;
    } else if (network == nullptr ||
               _wcsicmp(FolderOf(FileOf(network)).c_str(), FolderOf(path).c_str()) != 0) {
        std::fprintf(stderr, "load_probe: the network library does not come from the module's folder\n");
        status = 5;
    }
    FreeLibrary(module);
    if (status == 0 && GetModuleHandleW(L"chai.dll") != nullptr) {
        std::fprintf(stderr, "load_probe: the network library stays loaded after the unload\n");
        status = 6;
    }
    return status;
}

bool Copy(const std::wstring& from, const std::wstring& to) {
    if (CopyFileW(from.c_str(), to.c_str(), FALSE))
        return true;
    std::fwprintf(stderr, L"load_probe: cannot copy %ls to %ls: error %lu\n", from.c_str(), to.c_str(),
                  GetLastError());
    return false;
}

// Runs the probe at `program`, from its own folder, against `module`; its exit status, or -1.
int RunFrom(const std::wstring& program, const std::wstring& module) {
    std::wstring command = L"\"" + program + L"\" --load \"" + module + L"\"";
    const std::wstring folder = FolderOf(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process)) {
        std::fprintf(stderr, "load_probe: cannot start the host's side: error %lu\n", GetLastError());
        return -1;
    }
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &status);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

int Check(const std::wstring& built) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"qv-load-probe-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring host = root + L"\\host", userExits = root + L"\\user exits", bare = root + L"\\bare";
    for (const std::wstring& folder : {root, host, userExits, bare})
        CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring builtFolder = FolderOf(built);
    const std::wstring probe = host + L"\\load_probe.exe";
    int status = 1;
    if (Copy(FileOf(nullptr), probe) && Copy(built, userExits + L"\\Quorvantis.dll") &&
        Copy(builtFolder + L"\\chai.dll", userExits + L"\\chai.dll") &&
        Copy(built, bare + L"\\Quorvantis.dll")) {
        const int installed = RunFrom(probe, userExits + L"\\Quorvantis.dll");
        const int alone = RunFrom(probe, bare + L"\\Quorvantis.dll");
        std::printf("installed with its network library: %d; installed alone: %d\n", installed, alone);
        status = installed == 0 && alone == kLoadFailed ? 0 : 1;
    }
    for (const std::wstring& file :
         {probe, userExits + L"\\Quorvantis.dll", userExits + L"\\chai.dll", bare + L"\\Quorvantis.dll"})
        DeleteFileW(file.c_str());
    for (const std::wstring& folder : {host, userExits, bare, root})
        RemoveDirectoryW(folder.c_str());
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--load") == 0)
        return Load(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: load_probe MODULE.dll | load_probe --load FULL-PATH\n");
        return 2;
    }
    wchar_t full[MAX_PATH];
    if (GetFullPathNameW(argv[1], MAX_PATH, full, nullptr) == 0)
        return 2;
    return Check(full);
}
