/*
 * Opens the library and looks up its entry point in the constructor; when the symbol is missing,
 * the handle stays open for the destructor to close.
 */
#include "module_file.h"

#include "host_os.h"

CModuleFile::CModuleFile(const std::string& path) {
    m_handle = hostos::OpenLibrary(path, m_error);
    if (m_handle == nullptr) {
        return;
    }
    void* symbol = hostos::FindSymbol(m_handle, "UserExitInit");
    if (symbol == nullptr) {
        m_error = path + " does not export UserExitInit";
        return;
    }
    m_entry = reinterpret_cast<UserExitInitFn>(symbol);
}

CModuleFile::~CModuleFile() {
    if (m_handle != nullptr) {
        hostos::CloseLibrary(m_handle);
    }
}
