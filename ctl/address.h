// How quorvantis-ctl names things: a path of names or numbers, DEVICE/.../INPUT/CONTROL, resolved against the
// published tree; and the values of set and select.
//
// Path: segments separated by "/" ("\/" is a slash inside a name, "\\" a backslash). The last segment names
// the control, the one before it the input, the rest the device from below the root: "Keys/PlugIn 0/
// Parameters/Cutoff" is the control "Cutoff" of input "Parameters" of device "PlugIn 0" under track device
// "Keys"; "Engine/BPM" is the root's own input. The root's name may lead the path; it must when the endpoint
// has several roots. A segment "#N" is a number instead: a device's network id (anywhere in the tree as the
// first segment), an input number, a control number; a control number may carry its kind, "#m65533",
// "#s65533", "#t65533". "#3/#1/#m65533" is fully numeric. A control segment may end in "[I]" for index I
// (default 0). Names match exactly, or else without regard to case when only one does so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace qvctl {

struct CSegment {
    std::string name;                    // when not a number
    std::optional<std::int32_t> number;  // "#N"
    std::int32_t kind = 0;               // "#mN", "#sN", "#tN": 16, 32, 48; 0 for any
};

struct CPath {
    std::vector<CSegment> device;
    CSegment input;
    CSegment control;
    std::int32_t index = 0;
};

// Throws CCtlError (Usage) with the reason when the text is not a path of at least INPUT/CONTROL.
CPath ParsePath(std::string_view text);
// A path to a device only (tree DEVICE).
std::vector<CSegment> ParseDevicePath(std::string_view text);
// Splits on unescaped slashes and unescapes; exposed for device-only paths (watch filters).
std::vector<std::string> SplitPath(std::string_view text);
std::string JoinPath(const std::vector<std::string>& names);

// Finds the device of a path in the tree (the tree's device list complete). Throws CCtlError (Unknown) when
// nothing or more than one device matches, naming the candidates.
const CDevice& ResolveDevice(const CTree& tree, const std::vector<CSegment>& device);
// Finds the input on a listed device, then the control on an explored input; a kind of 0 in `wanted` takes
// any kind, else only that kind (set: modifiers, select: selectors).
const CInput& ResolveInput(const CDevice& device, const CSegment& input);
const CControl& ResolveControl(const CInput& input, const CSegment& control, std::int32_t wanted);

// Names close to `wanted` among `names` (same text but for case, one holding the other, or a few letters
// apart), for "did you mean"; at most a few.
std::vector<std::string> CloseNames(const std::string& wanted, const std::vector<std::string>& names);

// The canonical path of a control: device names from below the root, the input's and the control's name.
std::string ControlPath(const CTree& tree, std::int32_t dev, const CInput& input, const CControl& control);

// The value of set: absolute 0.5 (a fraction of the range 0..1), 50% (a percentage), #32768 (raw); relative
// with a leading sign: +0.1, -5%, +#100 (a signed delta of at most 32767 either way). The tempo (a modifier
// "BPM" whose range texts are numbers, "1" .. "280") takes beats per minute instead, "BPM" as an optional
// unit ("128", "128bpm", "+1bpm"), on the host's tempo scale 1 + raw x 280 / 65535.
struct CSetValue {
    bool relative = false;
    std::int32_t value = 0;  // raw 0..65535, or the delta -32768..32767
};
CSetValue ParseSetValue(std::string_view text, const CControl* control = nullptr);

// The tempo's range in BPM, the values at raw 0 and 65535; nothing for any other control.
struct CScale {
    double low = 0, high = 0;
};
std::optional<CScale> NumericScale(const CControl& control);

// The item of select: an item whose text matches (exactly, else without regard to case when unique);
// "#N" is item N; a bare integer that matches no text is the item number.
std::int32_t ResolveItem(const CControl& selector, std::string_view text);

}  // namespace qvctl
