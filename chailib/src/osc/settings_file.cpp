/*
 * Turns settings text into an endpoint and a token, stopping at the first fault. ReadSettingsFile
 * checks the file's type and size before opening it, loads it whole and hands the text to
 * ParseSettings. Permissions come last, because only the parsed result shows whether there is a
 * token to protect. Both functions report failure as an empty optional with the reason in `error`.
 */
#include "osc/settings_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "osc/settings_access.h"

namespace CPNS::Osc {

namespace {

constexpr std::uintmax_t kMaxSettingsFile = 64 * 1024;

// The result is a view into the caller's text, so it must not outlive it; text that is all blanks
// gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<CEndpointSettings> ParseSettings(std::string_view text, const std::string& holder,
                                               std::string& error) {
    // Notepad starts a UTF-8 file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        // Left in place, the mark would become part of the first line, and a key there would be
        // rejected as unknown.
        text.remove_prefix(3);
    }
    CEndpointSettings settings;
    bool seenEndpoint = false, seenToken = false;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // For "endpoint=none\ntoken=x", `end` is 13 and 14 characters go, leaving "token=x"; that
        // line has no newline, so everything is removed and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so that reasons give the line's
        // position in the file.
        ++lineNumber;
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const std::string where = holder + ", line " + std::to_string(lineNumber) + ": ";
        if (line.find('\0') != std::string_view::npos) {
            error = where + "a zero byte";
            return std::nullopt;
        }
        // Only the first '=' splits the line: "token = ab=c" gives the value "ab=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = where + "expected key = value";
            return std::nullopt;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        bool* seen = nullptr;
        std::string* into = nullptr;
        if (key == "endpoint") {
            seen = &seenEndpoint;
            into = &settings.endpoint;
        } else if (key == "token") {
            seen = &seenToken;
            into = &settings.token;
        } else {
            // The line may be a mistyped token: its text stays out of the message.
            error = where + "unknown key (the keys are endpoint and token)";
            return std::nullopt;
        }
        if (*seen) {
            error = where + "the " + std::string(key) + " is set twice";
            return std::nullopt;
        }
        // With empty values refused, an empty field in the result means that the key was absent.
        if (value.empty()) {
            error = where + "the " + std::string(key) + " has no value";
            return std::nullopt;
        }
        *seen = true;
        *into = value;
    }
    return settings;
}

std::optional<CEndpointSettings> ReadSettingsFile(const std::filesystem::path& file, std::string& error) {
    const std::string name = PathText(file);
    std::error_code failed;
    if (!std::filesystem::is_regular_file(file, failed)) {
        error = name + ": not a regular file";
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(file, failed);
    if (failed) {
        error = name + ": " + failed.message();
        return std::nullopt;
    }
    // A file of exactly 65536 bytes still passes.
    if (size > kMaxSettingsFile) {
        error = name + ": larger than 64 KiB";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        error = name + ": cannot be read";
        return std::nullopt;
    }
    std::optional<CEndpointSettings> settings = ParseSettings(text.str(), name, error);
    // A file without a token may be readable by others. The reason arrives in `error` without the
    // file's name, which is put in front here; ParseSettings has already added it to its own.
    if (settings && !settings->token.empty() && !OnlyOwnerMayRead(file, error)) {
        error = name + ": " + error;
        return std::nullopt;
    }
    return settings;
}

}  // namespace CPNS::Osc
