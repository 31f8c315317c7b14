// The module loaded from its file, as a host loads it.
#pragma once

#include <string>

#include <quorvantis/userexit.h>

class CModuleFile {
  public:
    // Loads the library at `path` and finds UserExitInit in it; Error() says why when it could not.
    explicit CModuleFile(const std::string& path);
    ~CModuleFile();
    CModuleFile(const CModuleFile&) = delete;
    CModuleFile& operator=(const CModuleFile&) = delete;

    bool IsLoaded() const { return m_entry != nullptr; }
    UserExitInitFn Entry() const { return m_entry; }
    const std::string& Error() const { return m_error; }

  private:
    void* m_handle = nullptr;
    UserExitInitFn m_entry = nullptr;
    std::string m_error;
};
