// The application profile: integer settings by section and key. On POSIX an INI file under the user's
// configuration folder ($XDG_CONFIG_HOME or ~/.config, then Quorvantis/Quorvantis.ini).
#pragma once

#include <string>

namespace platform {

// The value of key in section, or the default when the file, the section or the key is missing. Section and
// key match without regard to case; a value is read as a decimal number up to its first non-digit.
int ProfileGetInt(const char* section, const char* key, int defaultValue);

// The file in use; SetProfilePath replaces it (an empty path returns to the default location).
std::string ProfilePath();
void SetProfilePath(const std::string& path);

// Shared by the back-ends (profile.cpp beside this header); each back-end defines DefaultPath.
namespace profile_parts {

// The path SetProfilePath gave, empty for none.
std::string PathOverride();
// The default location of the back-end's profile.
std::string DefaultPath();
// A value as read: a leading decimal number after any blanks, with an optional sign, held to the 32-bit range;
// 0 when there is none.
int ValueToInt(const char* text);

}  // namespace profile_parts

}  // namespace platform
