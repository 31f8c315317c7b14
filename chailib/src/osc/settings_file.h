// The endpoint's settings file, read when CHAI_OSC is not set: where the endpoint listens and its token, for a
// host that nobody starts with an environment of its own. Lines of `key = value`; `#` or `;` starts a comment
// line; keys: `endpoint` (ADDRESS:PORT or `none`) and `token`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CPNS::Osc {

inline constexpr char kSettingsFileName[] = "chai.ini";

struct CEndpointSettings {
    std::string endpoint;  // empty: the default; "none": no endpoint
    std::string token;     // empty: none given
};

// Parses the text of a settings file; empty with the reason (and the line) when it is malformed. `holder`
// names the file in the reason.
std::optional<CEndpointSettings> ParseSettings(std::string_view text, const std::string& holder,
                                               std::string& error);

// Reads and parses the file: a file that cannot be read, is not a regular file or is larger than 64 KiB is
// an error, and so, on POSIX, is a token in a file that others than its owner may read.
std::optional<CEndpointSettings> ReadSettingsFile(const std::filesystem::path& file, std::string& error);

// Where the file is looked for, in this order: the user's settings folder, then beside the network library's
// own file. The first that exists is the one read. One implementation per platform.
std::vector<std::filesystem::path> SettingsFileCandidates();

// A path as UTF-8, for messages.
std::string PathText(const std::filesystem::path& file);

}  // namespace CPNS::Osc
