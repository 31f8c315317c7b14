#include "module_file.h"

#include <dlfcn.h>

CModuleFile::CModuleFile(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* error = dlerror();
        m_error = error != nullptr ? error : "cannot load " + path;
        return;
    }
    void* symbol = dlsym(m_handle, "UserExitInit");
    if (symbol == nullptr) {
        m_error = path + " does not export UserExitInit";
        return;
    }
    m_entry = reinterpret_cast<UserExitInitFn>(symbol);
}

CModuleFile::~CModuleFile() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}
