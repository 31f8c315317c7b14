// A snapshot: the settable values of a host, or of one subtree of it, by readable address, with the display
// texts they showed and the plug-ins that stood in the tree, and its form as a JSON file. Portable C++: no
// sockets, no bridge; quorvantis-ctl reads and writes the same files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvsnap {

enum class Kind { Modifier, Selector, Text };
const char* KindName(Kind kind);  // "modifier", "selector", "text"

struct CSavedControl {
    std::string path;  // readable address: "/Keys/Synth/Parameters/Cutoff"
    std::string role;  // "tempo", "bank", "performance", "program", "parameter", "control"
    Kind kind = Kind::Modifier;
    std::int32_t raw = 0;  // a modifier's raw value 0..65535, a selector's item number
    std::string text;      // the display text; a selector's item text; a text control's text

    friend bool operator==(const CSavedControl&, const CSavedControl&) = default;
};

struct CSavedPlugIn {
    std::string path;    // "/Keys/Synth"
    std::string title;   // its caption: "Synth"
    std::string device;  // the host's device name at that place: "PlugIn 0"
    int position = -1;   // its place in the track's chain, from 0; -1 when the file does not say
    // The item of the host's load list that loads it ("Quorvantis Synth"), when known: the tree names a
    // plug-in by its title, the list by the plug-in's name, and nothing the host publishes ties the two.
    std::string load;

    friend bool operator==(const CSavedPlugIn&, const CSavedPlugIn&) = default;
};

struct CSnapshot {
    std::string name;
    std::string subtree = "/";  // what was saved: "/" for everything
    std::string saved;          // when, UTC: "2027-01-03T09:12:00Z"
    std::vector<CSavedPlugIn> plugIns;
    std::vector<CSavedControl> controls;  // in the tree's order

    friend bool operator==(const CSnapshot&, const CSnapshot&) = default;
};

// Where the plug-in stood in its track's chain: its `position`, else the place in the module's device name
// ("PlugIn 2": 2); -1 when neither says.
int PositionOf(const CSavedPlugIn& plugIn);

// Load items of `before` (the plug-ins of the same snapshot as it was) for the plug-ins of `now` that do not
// know theirs and stand where and as they stood there (address, title, place).
void CarryLoadItems(CSnapshot& now, const std::vector<CSavedPlugIn>& before);

// Whether a control of this role (the bridge's QV_ROLE) is kept: not the load, unload and position actions.
bool SavedRole(const std::string& role);

// Selectors that change other values, restored first in this order: a bank, then a performance (which
// changes the chain), then a program (which changes the parameters). -1 for everything else.
int SelectorStage(const std::string& role);

// The file's text: one JSON document.
std::string ToJson(const CSnapshot& snapshot);
// A file's text back; false with the reason (the field and what is wrong) when it is not a snapshot.
bool FromJson(std::string_view text, CSnapshot& out, std::string& error);

// The plug-ins of a file's text alone, read up to their end (a large snapshot's controls are not read); none
// when the text has none or does not read up to them. False with the reason when they are malformed.
bool PlugInsFromJson(std::string_view text, std::vector<CSavedPlugIn>& out, std::string& error);

// Now as the `saved` field gives it.
std::string UtcNow();

}  // namespace qvsnap
