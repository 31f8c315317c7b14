// The host's 8-bit code page, Windows-1252: the host keeps and answers its texts in it, while model files
// and the host's own printed view are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The UTF-8 text in Windows-1252; nothing when it is not valid UTF-8 or holds a character the code page
// lacks.
std::optional<std::string> Utf8ToHostText(std::string_view utf8);

// The host text in UTF-8; the five bytes the code page leaves undefined become U+FFFD.
std::string HostTextToUtf8(std::string_view text);
