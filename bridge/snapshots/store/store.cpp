/*
 * Keeps snapshots as files in one folder and decides which names may become files. Saving, loading
 * and removing pass the name through CheckName before FileOf makes a path of it, because FileOf
 * checks nothing itself; listing applies the same check to the names it finds. The store remembers
 * only its folder, so each call works from the disk as it is at that moment. The JSON itself is
 * left to ToJson, FromJson and PlugInsFromJson, and their reasons are passed on, with the file's
 * path in front when loading.
 */
#include "store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qvsnap {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExtension = ".json";
constexpr std::size_t kMaxName = 120;  // bytes: well within every file system's name limit with ".json"

bool ValidUtf8(const std::string& s) {
    std::size_t k = 0;
    while (k < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes, and a following
        // 0xA9 passes because its top bits are 10. A continuation byte in the lead position gives
        // 0 and fails.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The second test catches a character cut off at the end and keeps the loop below inside
        // the string.
        if (n == 0 || k + n > s.size()) {
            return false;
        }
        for (std::size_t j = 1; j < n; ++j) {
            if ((static_cast<unsigned char>(s[k + j]) & 0xC0) != 0x80) {
                return false;
            }
        }
        k += n;
    }
    return true;
}

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters pass
// through unharmed.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return s;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, with any extension and trailing blanks.
bool WindowsDevice(const std::string& name) {
    // "con .txt" is cut to "con ", raised to "CON " and trimmed to "CON", so it is refused.
    // "COM1.mix" is refused too, while "COM10" has five characters and passes.
    std::string base = Upper(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (base == d) {
            return true;
        }
    }
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

bool ReadWhole(const fs::path& file, std::string& out, std::string& error) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // Tested before reading, so that an oversized file does not get pulled into memory.
    if (size > kMaxSnapshotFile) {
        error = "the file is over 64 MiB";
        return false;
    }
    // Binary keeps the bytes as they are; text mode on Windows would translate line ends.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return false;
    }
    std::ostringstream text;
    // An empty file gives an empty text and still counts as read; it is for the JSON reader to
    // judge it.
    text << in.rdbuf();
    out = std::move(text).str();
    return true;
}

// Where the file is written before it is renamed into place: beside it, so that the rename stays within one
// file system, and named so that List never takes it for a snapshot.
fs::path TemporaryBeside(const fs::path& file) {
    // The process number keeps two programs apart, the counter two saves in one program, even from
    // different threads or stores.
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    int pid = _getpid();
#else
    int pid = static_cast<int>(getpid());
#endif
    // "Live" becomes something like ".Live.json.tmp4711-1". With the longest name and ten digits
    // for each number that is 151 bytes, still within the usual limit of 255.
    return file.parent_path() /
           ("." + file.filename().string() + ".tmp" + std::to_string(pid) + "-" + std::to_string(++counter));
}

}  // namespace

std::string Utf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path PathOf(const std::string& utf8) {
    // The detour through u8string tells the path that the bytes are UTF-8; a plain string would be
    // read in the system's own encoding on Windows.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string CheckName(const std::string& name) {
    if (name.empty()) {
        return "a snapshot name cannot be empty";
    }
    if (name.size() > kMaxName) {
        return "a snapshot name has at most " + std::to_string(kMaxName) + " bytes";
    }
    if (!ValidUtf8(name)) {
        return "a snapshot name must be UTF-8 text";
    }
    // Going byte by byte is enough: in UTF-8 the bytes of a longer character are all 0x80 or above
    // and cannot be mistaken for one of these.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            return "a snapshot name cannot hold control characters";
        }
        if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            return std::string("a snapshot name cannot hold '") + static_cast<char>(c) +
                   "' (it would name another folder, a drive or no file at all)";
        }
    }
    // Refuses two dots in a row anywhere, so "a..b" fails as well as "..".
    if (name == "." || name == ".." || name.find("..") != std::string::npos) {
        return "a snapshot name cannot hold \"..\"";
    }
    if (name.front() == '.') {
        return "a snapshot name cannot start with '.'";
    }
    // front() and back() need a non-empty name, which the first test has made sure of.
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') {
        return "a snapshot name cannot start or end with a blank, nor end with '.'";
    }
    if (WindowsDevice(name)) {
        return "a snapshot name cannot be \"" + name + "\": it names a device on Windows";
    }
    return {};
}

fs::path DefaultFolder() {
#ifdef _WIN32
    // The wide form keeps characters in the user's folder name that the narrow one could lose.
    if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData != nullptr && *appData != L'\0') {
        return fs::path(appData) / "Quorvantis" / "snapshots";
    }
    return {};
#else
    // A relative or empty value is passed over and HOME is tried instead, so the folder does not
    // depend on where the program was started.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return fs::path(data) / "quorvantis" / "snapshots";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path(home) / ".local" / "share" / "quorvantis" / "snapshots";
    }
    return {};
#endif
}

fs::path CSnapshotStore::FileOf(const std::string& name) const {
    // The extension is joined to the text, not set on the path, so that "v1.2" becomes "v1.2.json"
    // and keeps its ".2".
    return m_folder / PathOf(name + kExtension);
}

std::vector<CListed> CSnapshotStore::List() const {
    std::vector<CListed> out;
    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    if (ec) {
        return out;
    }
    for (const fs::directory_entry& entry : it) {
        std::string file = Utf8(entry.path().filename());
        // The length test leaves out a file called just ".json", whose name would be empty.
        if (file.size() <= std::string_view(kExtension).size() || !file.ends_with(kExtension) ||
            file.front() == '.') {
            continue;
        }
        CListed listed;
        listed.name = file.substr(0, file.size() - std::string_view(kExtension).size());
        // Load and Remove would refuse such a name, so listing it would offer something that
        // cannot be used.
        if (!CheckName(listed.name).empty()) {
            continue;  // not a file we would write
        }
        std::string text, error;
        CSnapshot s;
        std::error_code kind;
        if (!entry.is_regular_file(kind)) {
            listed.error = "not a regular file";
        } else if (!ReadWhole(entry.path(), text, error) || !FromJson(text, s, error)) {
            listed.error = error;
        } else {
            listed.subtree = s.subtree;
            listed.saved = s.saved;
            listed.controls = s.controls.size();
        }
        out.push_back(std::move(listed));
    }
    // A directory is walked in no set order. The comparison is by bytes, so "Zoo" comes before
    // "alpha".
    std::sort(out.begin(), out.end(), [](const CListed& a, const CListed& b) { return a.name < b.name; });
    return out;
}

bool CSnapshotStore::Save(const CSnapshot& snapshot, std::string& error) const {
    if (std::string why = CheckName(snapshot.name); !why.empty()) {
        error = why;
        return false;
    }
    if (m_folder.empty()) {
        error = "no snapshot folder (give one with --snapshots DIR)";
        return false;
    }
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(m_folder, ec);
    if (ec) {
        error = "cannot make the snapshot folder " + Utf8(m_folder) + ": " + ec.message();
        return false;
    }
    fs::path file = FileOf(snapshot.name);
    fs::path temporary = TemporaryBeside(file);
    std::string text = ToJson(snapshot);
    std::FILE* f = nullptr;
#ifdef _WIN32
    f = _wfopen(temporary.c_str(), L"wb");
#else
    // The "x" makes the open fail if the temporary name is already there, rather than write over
    // that file.
    f = std::fopen(temporary.c_str(), "wbx");
#endif
    if (f == nullptr) {
        error = "cannot write in the snapshot folder " + Utf8(m_folder) + ": " +
                std::error_code(errno, std::generic_category()).message();
        return false;
    }
    // The order matters: fflush hands the program's buffer to the system, and only then can the
    // sync below put all of it on the disk.
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    int savedErrno = errno;
#ifdef _WIN32
    written = written && _commit(_fileno(f)) == 0;
#else
    written = written && fsync(fileno(f)) == 0;  // on the disk before it takes the old file's place
#endif
    if (!written) {
        savedErrno = errno;
    }
    // fclose stands first so that the file is closed even after a failed write; Windows would not
    // delete it while it is open.
    written = std::fclose(f) == 0 && written;
    if (!written) {
        fs::remove(temporary, ec);
        error = "cannot write " + Utf8(file) + ": " +
                std::error_code(savedErrno, std::generic_category()).message();
        return false;
    }
    // Until this step the old snapshot is untouched, so each failure above leaves it as it was.
    fs::rename(temporary, file, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the rename's reason in `ec`.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        error = "cannot put " + Utf8(file) + " in place: " + ec.message();
        return false;
    }
    return true;
}

bool CSnapshotStore::Load(const std::string& name, CSnapshot& out, std::string& error) const {
    if (std::string why = CheckName(name); !why.empty()) {
        error = why;
        return false;
    }
    fs::path file = FileOf(name);
    std::error_code ec;
    // Asked apart from the regular-file test, so that a missing snapshot and a folder bearing its
    // name get different reasons.
    if (!fs::exists(file, ec)) {
        error = "no snapshot \"" + name + "\"";
        return false;
    }
    std::string text, why;
    if (!fs::is_regular_file(file, ec)) {
        error = Utf8(file) + ": not a regular file";
        return false;
    }
    // FromJson sets `out` only on success, so a failed load leaves the caller's snapshot alone.
    if (!ReadWhole(file, text, why) || !FromJson(text, out, why)) {
        error = Utf8(file) + ": " + why;
        return false;
    }
    out.name = name;  // the file's name is the snapshot's, whatever a copy's text says
    return true;
}

bool CSnapshotStore::LoadPlugIns(const std::string& name, std::vector<CSavedPlugIn>& out,
                                 std::string& error) const {
    if (std::string why = CheckName(name); !why.empty()) {
        error = why;
        return false;
    }
    fs::path file = FileOf(name);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        error = "no snapshot \"" + name + "\"";
        return false;
    }
    std::string text, why;
    // The file is still read whole; what is spared is parsing the controls. A text that breaks off
    // before its list ends gives true with no plug-ins, whereas Load reports it.
    if (!ReadWhole(file, text, why) || !PlugInsFromJson(text, out, why)) {
        error = Utf8(file) + ": " + why;
        return false;
    }
    return true;
}

bool CSnapshotStore::Remove(const std::string& name, std::string& error) const {
    if (std::string why = CheckName(name); !why.empty()) {
        error = why;
        return false;
    }
    std::error_code ec;
    if (!fs::remove(FileOf(name), ec)) {
        // remove() also returns false when there was nothing to delete, and then leaves `ec`
        // clear; that is what tells the two cases apart.
        error = ec ? "cannot delete \"" + name + "\": " + ec.message() : "no snapshot \"" + name + "\"";
        return false;
    }
    return true;
}

}  // namespace qvsnap
