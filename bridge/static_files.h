// The web surface's static files under /ui/: a request path mapped into one directory and nowhere else, and
// the content type of each file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvbridge {

struct CStaticFile {
    std::string body;
    std::string contentType;
};

enum class UiStatus { Ok, BadPath, NotFound };

// `path` is what follows "/ui/" in the request target, still percent-encoded, without the query. An empty
// path, or one that ends in '/', names that folder's index.html.
UiStatus ReadUiFile(const std::filesystem::path& root, std::string_view path, CStaticFile& out,
                    std::string& why);
const char* ContentType(const std::string& extension);

// "%41b" -> "Ab"; empty when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace qvbridge
