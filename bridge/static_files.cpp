/*
 * Turns the part of a request target after "/ui/" into the bytes and content type of a file below
 * one root folder. ReadUiFile decodes the escapes once, vets the decoded names, resolves links,
 * and only then opens the file, so names are judged in the form in which they are used. No state
 * is kept between calls.
 */
#include "static_files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qvbridge {

namespace fs = std::filesystem;

namespace {

// 16 MiB, or 16777216 bytes; a served file is held in memory whole.
constexpr std::uintmax_t kMaxFileSize = 16u << 20;

int Hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '%') {
            out += text[k];
            continue;
        }
        // Both digits must be there: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so it
        // is refused.
        if (k + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = Hex(text[k + 1]), lo = Hex(text[k + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        k += 2;
    }
    return out;
}

// The match is exact, with the dot and in lower case, so ".PNG" gets the generic binary type.
const char* ContentType(const std::string& extension) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (extension == ext) {
            return type;
        }
    }
    return "application/octet-stream";
}

UiStatus ReadUiFile(const fs::path& root, std::string_view path, CStaticFile& out, std::string& why) {
    std::optional<std::string> decoded = PercentDecode(path);
    if (!decoded) {
        why = "malformed escape in the path";
        return UiStatus::BadPath;
    }
    // Names only: nothing that could climb out of the folder or mean something else to the system.
    std::string relative = *decoded;
    // The encoded slash is sought in the raw path, since once decoded it looks like a real
    // separator. A leading '/' matters because base / rel drops base when rel is absolute.
    if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos ||
        (path.find("%2F") != std::string_view::npos || path.find("%2f") != std::string_view::npos) ||
        (!relative.empty() && relative[0] == '/')) {
        why = "a path with characters the ui folder does not use";
        return UiStatus::BadPath;
    }
    fs::path rel(relative);
    // Works on the decoded text, so "%2e%2e" is caught as "..".
    for (const fs::path& part : rel) {
        if (part == ".." || part == ".") {
            why = "a path that leaves the ui folder";
            return UiStatus::BadPath;
        }
    }
    if (relative.empty() || relative.back() == '/') {
        rel /= "index.html";
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) {
        why = "no ui folder";
        return UiStatus::NotFound;
    }
    // A missing file does not fail here; is_regular_file below turns it away.
    fs::path file = fs::weakly_canonical(base / rel, ec);
    if (ec) {
        why = "no such file";
        return UiStatus::NotFound;
    }
    // A link inside the folder may point outside it; what it points to counts.
    auto [rootEnd, fileIt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // Whole path components are compared, so with the base /srv/ui the file /srv/ui2/a counts as
    // outside.
    if (rootEnd != base.end()) {
        why = "a path that leaves the ui folder";
        return UiStatus::BadPath;
    }
    // file_size returns the largest value on an error, so a failed size query is refused too.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxFileSize) {
        why = "no such file";
        return UiStatus::NotFound;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in) {
        why = "cannot read the file";
        return UiStatus::NotFound;
    }
    out.body = body.str();
    out.contentType = ContentType(file.extension().string());
    return UiStatus::Ok;
}

}  // namespace qvbridge
