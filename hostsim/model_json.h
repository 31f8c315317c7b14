// The host model as a JSON file (the format is documented in the README): loaded with clear errors for a bad
// file, and written back in the same format.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host_data.h"

// The model in `text`; on failure nothing, and `error` says where and what is wrong: "<source>: parse error
// at line L, column C: ..." for bad JSON, "<source>: tracks[1].banks[0]: ..." for a bad field.
std::optional<CHostData> ParseModel(std::string_view text, const std::string& source, std::string& error);
// The largest model file read: far beyond any real host's, small enough to hold in memory.
inline constexpr std::size_t kMaxModelFileBytes = 16u * 1024u * 1024u;

// The model in the file at `path`, a regular file of at most kMaxModelFileBytes; `error` as above, or why the
// file could not be read.
std::optional<CHostData> LoadModelFile(const std::string& path, std::string& error);

// The model as a JSON document that ParseModel reads back into an equal model. A loaded plug-in is written
// as its key, or as its key with the title, input name, program and parameter values in which it differs
// from the plug-in the host knows by that key.
std::string ModelToJson(const CHostData& data);
