// The snapshot folder: one JSON file per snapshot, named after it. A file is written whole under a temporary
// name and then renamed over the old one, so that a crash or a full disk leaves the old snapshot or the new,
// never half of one. Names are the user's words; a name that could leave the folder or that the file system
// would take for something else is refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot.h"

namespace qvsnap {

// A path as UTF-8 text, and back: names are UTF-8 whatever the system's own form of a path.
std::string Utf8(const std::filesystem::path& path);
std::filesystem::path PathOf(const std::string& utf8);

// Empty when `name` may name a snapshot, else why not ("a snapshot name cannot hold '/'").
std::string CheckName(const std::string& name);

// The user's data folder for snapshots: $XDG_DATA_HOME/quorvantis/snapshots (else
// ~/.local/share/quorvantis/snapshots); on Windows %APPDATA%\Quorvantis\snapshots. Empty when none is known.
std::filesystem::path DefaultFolder();

struct CListed {
    std::string name;
    std::string subtree;
    std::string saved;
    std::size_t controls = 0;
    std::string error;  // set when the file could not be read: the other fields but the name are empty
};

class CSnapshotStore {
  public:
    explicit CSnapshotStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    const std::filesystem::path& Folder() const { return m_folder; }

    // Every snapshot file of the folder by name, those that cannot be read with their reason. A folder that
    // does not exist yet holds none.
    std::vector<CListed> List() const;
    // Writes the snapshot under its name (creating the folder), replacing one of the same name.
    bool Save(const CSnapshot& snapshot, std::string& error) const;
    bool Load(const std::string& name, CSnapshot& out, std::string& error) const;
    // The plug-ins of a snapshot alone (its controls are not read); false when there is no such file or its
    // plug-ins do not read.
    bool LoadPlugIns(const std::string& name, std::vector<CSavedPlugIn>& out, std::string& error) const;
    bool Remove(const std::string& name, std::string& error) const;

  private:
    std::filesystem::path FileOf(const std::string& name) const;
    std::filesystem::path m_folder;
};

inline constexpr std::uintmax_t kMaxSnapshotFile = 64u << 20;

}  // namespace qvsnap
