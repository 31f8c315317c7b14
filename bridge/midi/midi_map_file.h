// The MIDI map file, which people edit by hand:
//   {"mappings": [{"midi": "cc 1 74", "path": "/Keys/Synth/Parameters/Cutoff", "mode": "relative"}, ...]}
// Reading is strict: an unknown key, a message, mode or value that does not parse, or two entries for one
// message is an error that names the file, the entry and the reason. A file that could not be read is never
// written over.
#pragma once

#include <string>
#include <vector>

#include "midi_binding.h"

namespace qvbridge::midi {

// Reads the file; a missing file is created holding no mappings. False with the reason.
bool LoadMapFile(const std::string& path, std::vector<CBinding>& out, std::string& error);
// The same for text already read; `name` is what the errors call it.
bool ParseMap(const std::string& text, const std::string& name, std::vector<CBinding>& out,
              std::string& error);
// The file's text for the bindings.
std::string MapText(const std::vector<CBinding>& bindings);
// Writes the whole file to a temporary file beside it and renames that over it, so that a crash leaves the
// old file or the new one, never a part. False with the reason.
bool SaveMapFile(const std::string& path, const std::vector<CBinding>& bindings, std::string& error);

}  // namespace qvbridge::midi
