/*
 * Turns what a user types into things of the tree: a path into a device, an input and a control,
 * and a value into the raw number or item to send. Parsing comes first and needs no tree; the
 * Resolve functions then look the segments up level by level, device, input, control, and return
 * references into the tree, which hold only until its vectors change. Failures are thrown as
 * CCtlError, with the names that do exist and near misses added where they help. JoinPath and
 * ControlPath go the other way and write paths that the parser can read.
 */
#include "address.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "name_lookup.h"

namespace qvctl {

namespace {

using qvclient::Lower;
using qvclient::SameIgnoringCase;

// For a text that is wrong in itself, whatever the tree holds. Usage and Unknown only build the
// error; the caller throws it.
CCtlError Usage(std::string text) {
    return {CCtlError::Kind::Usage, std::move(text)};
}

// For a well-formed text that the tree has nothing for, or more than one thing.
CCtlError Unknown(std::string text) {
    return {CCtlError::Kind::Unknown, std::move(text)};
}

// The whole text must be a number. Twelve characters at most cannot overflow 64 bits, so callers
// need only check their own range. A leading minus is accepted, a plus or a space is not.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// `index` is written only when the segment ends in an index, so the caller's value stands
// otherwise. Device and input segments pass control = false: brackets are then part of the name
// and a kind letter after # is an error.
CSegment ParseSegment(const std::string& text, bool control, std::int32_t& index) {
    std::string body = text;
    if (control && !body.empty() && body.back() == ']') {
        // "Gain[3]" gives index 3 and leaves "Gain"; "Gain[]" has no digit between the brackets
        // and stays a name.
        std::size_t open = body.rfind('[');
        // Only digits make an index: "Mix [dry]" is a name.
        if (open != std::string::npos && open + 2 < body.size() &&
            body.find_first_not_of("0123456789", open + 1) == body.size() - 1) {
            auto at = ParseInteger(std::string_view(body).substr(open + 1, body.size() - open - 2));
            if (!at || *at < 0 || *at > 65535) {
                throw Usage("bad index in \"" + text + "\" (0 to 65535)");
            }
            index = static_cast<std::int32_t>(*at);
            body.resize(open);
        }
    }
    CSegment segment;
    if (body.empty()) {
        throw Usage("an empty name in the path");
    }
    if (body[0] != '#') {
        segment.name = body;
        return segment;
    }
    std::string_view digits = std::string_view(body).substr(1);
    // "#m65533" is modifier 65533, "#65533" leaves the kind 0, which ResolveControl takes as any
    // kind. A letter without digits, "#m", fails below as a bad number.
    if (control && !digits.empty()) {
        switch (digits[0]) {
            case 'm':
                segment.kind = kModifier;
                break;
            case 's':
                segment.kind = kSelector;
                break;
            case 't':
                segment.kind = kText;
                break;
            default:
                break;
        }
        if (segment.kind != 0) {
            digits.remove_prefix(1);
        }
    }
    auto number = ParseInteger(digits);
    if (!number || *number < 0 || *number > 0x7FFFFFFF) {
        throw Usage("bad number \"" + body + "\" (#N" + std::string(control ? ", #mN, #sN or #tN" : "") +
                    ")");
    }
    segment.number = static_cast<std::int32_t>(*number);
    return segment;
}

// A number decides alone; the name is compared only when the segment has none.
bool Matches(const CSegment& segment, std::int32_t number, const std::string& name, bool ignoringCase) {
    if (segment.number) {
        return *segment.number == number;
    }
    return ignoringCase ? SameIgnoringCase(segment.name, name) : segment.name == name;
}

std::string Describe(const CSegment& segment) {
    return segment.number ? "#" + std::to_string(*segment.number) : "\"" + segment.name + "\"";
}

// Every device the segments lead to from `from` (the children of `from`; the roots and their children
// when `from` is 0).
void Walk(const CTree& tree, std::int32_t from, const std::vector<CSegment>& path, std::size_t at,
          bool ignoringCase, std::vector<const CDevice*>& found, int depth) {
    // The depth rises with each segment, so this bounds the recursion: a path of more than 65
    // segments finds nothing.
    if (at == path.size() || depth > 64) {
        return;
    }
    std::vector<const CDevice*> candidates;
    if (from == 0) {
        if (path[at].number) {
            // A network id is unique on the endpoint: it anchors the path anywhere in the tree.
            if (const CDevice* d = tree.Find(*path[at].number)) {
                candidates.push_back(d);
            }
        } else {
            // The root's children are candidates beside the root itself, so its name may be left
            // out: under a root "Engine", both "Engine/Keys" and "Keys" lead to the same device.
            for (const CDevice* root : tree.Roots()) {
                candidates.push_back(root);
                for (const CDevice* child : tree.Children(root->dev)) {
                    candidates.push_back(child);
                }
            }
        }
    } else {
        candidates = tree.Children(from);
    }
    for (const CDevice* d : candidates) {
        if (!Matches(path[at], d->dev, d->name, ignoringCase)) {
            continue;
        }
        if (at + 1 == path.size()) {
            // Compared by address. ResolveDevice counts what was found, so a device reached twice
            // must not look like two.
            bool already = false;
            for (const CDevice* f : found) {
                already = already || f == d;
            }
            if (!already) {
                found.push_back(d);
            }
        } else {
            Walk(tree, d->dev, path, at + 1, ignoringCase, found, depth + 1);
        }
    }
}

// The counterpart of SplitPath: a name "A/B" is written "A\/B" and so stays one segment when read
// back.
std::string EscapeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Letters to change, add or drop to make one text the other.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // One row of the table is enough: before round i, row[j] is the distance between the first i -
    // 1 letters of a and the first j of b. Letters are bytes here, so one outside ASCII counts as
    // several in UTF-8.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left, saved before it is overwritten; the inner loop hands it on
        // through `above`.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string QuotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "\"" : ", \"") + n + "\"";
    }
    return out;
}

// Empty when nothing is close, so callers append it without a test.
std::string DidYouMean(const std::string& wanted, const std::vector<std::string>& names) {
    std::vector<std::string> close = CloseNames(wanted, names);
    return close.empty() ? "" : "; did you mean " + QuotedList(close) + "?";
}

}  // namespace

std::vector<std::string> CloseNames(const std::string& wanted, const std::vector<std::string>& names) {
    const std::string w = Lower(wanted);
    std::vector<std::pair<std::size_t, std::string>> ranked;  // the closest first
    for (const std::string& name : names) {
        const std::string n = Lower(name);
        // A quarter of the shorter text, but at least one letter: up to 7 letters allow 1 change,
        // 8 allow 2. "tmpo" thus finds "Tempo", case being dropped first.
        const std::size_t allowed = std::max<std::size_t>(1, std::min(w.size(), n.size()) / 4);
        const std::size_t distance = EditDistance(w, n);
        // A part of a name counts as close however long the name is. An empty text is kept out, as
        // it is part of every name.
        const bool close = distance <= allowed || (!w.empty() && n.find(w) != std::string::npos);
        if (close &&
            std::none_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == name; })) {
            ranked.emplace_back(distance, name);
        }
    }
    // Stable, so names equally far away keep the order they came in; the cut to five comes after
    // the sort and drops the farthest.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (std::size_t k = 0; k < ranked.size() && k < 5; ++k) {
        out.push_back(ranked[k].second);
    }
    return out;
}

// Begins with one segment, so an empty text gives one empty name, and so does the place after a
// trailing slash; ParseSegment refuses both. A backslash takes the next character as it is, and
// stands for itself at the very end.
std::vector<std::string> SplitPath(std::string_view text) {
    std::vector<std::string> segments(1);
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 1 < text.size()) {
            segments.back() += text[++k];
        } else if (text[k] == '/') {
            segments.emplace_back();
        } else {
            segments.back() += text[k];
        }
    }
    return segments;
}

std::string JoinPath(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) {
            out += '/';
        }
        out += EscapeName(name);
    }
    return out;
}

CPath ParsePath(std::string_view text) {
    std::vector<std::string> segments = SplitPath(text);
    // The last two segments are the input and the control, so the accesses below rely on there
    // being two. "Mix/Level" leaves the device path empty, which ResolveDevice takes as the only
    // root.
    if (segments.size() < 2) {
        throw Usage("\"" + std::string(text) + "\" is not a path INPUT/CONTROL or DEVICE/.../INPUT/CONTROL");
    }
    CPath path;
    std::int32_t ignored = 0;
    // Written as k + 2 < size rather than with a subtraction, which would wrap around in an
    // unsigned type for short paths.
    for (std::size_t k = 0; k + 2 < segments.size(); ++k) {
        path.device.push_back(ParseSegment(segments[k], false, ignored));
    }
    path.input = ParseSegment(segments[segments.size() - 2], false, ignored);
    path.control = ParseSegment(segments.back(), true, path.index);
    return path;
}

// Here every segment is a device. The result is never empty: an empty text is one empty segment
// and throws.
std::vector<CSegment> ParseDevicePath(std::string_view text) {
    std::vector<CSegment> device;
    std::int32_t ignored = 0;
    for (const std::string& segment : SplitPath(text)) {
        device.push_back(ParseSegment(segment, false, ignored));
    }
    return device;
}

// Needs exactly one match; none and several are different errors. An empty path is accepted only
// while the tree has a single root.
const CDevice& ResolveDevice(const CTree& tree, const std::vector<CSegment>& device) {
    std::vector<const CDevice*> found;
    if (device.empty()) {
        auto roots = tree.Roots();
        if (roots.size() == 1) {
            return *roots.front();
        }
        if (roots.empty()) {
            throw Unknown("the host publishes no device");
        }
        throw Unknown("the endpoint has several roots: name one first");
    }
    Walk(tree, 0, device, 0, false, found, 0);
    // Case is ignored only when the exact spelling finds nothing, so "Keys" and "keys" side by
    // side can still be told apart.
    if (found.empty()) {
        Walk(tree, 0, device, 0, true, found, 0);
    }
    if (found.size() == 1) {
        return *found.front();
    }
    std::string names;
    for (const CSegment& s : device) {
        names +=
            (names.empty() ? "" : "/") + (s.number ? "#" + std::to_string(*s.number) : EscapeName(s.name));
    }
    if (found.empty()) {
        // What there is where the path stops matching: the children of the deepest device it reaches.
        std::vector<const CDevice*> level;
        std::string reached;
        // k is the length of the part tried: for three segments 2, then 1, and for one segment the
        // loop does not run. A part that names several devices is passed over.
        for (std::size_t k = device.size(); k-- > 1 && level.empty();) {
            std::vector<const CDevice*> parent;
            Walk(tree, 0, std::vector<CSegment>(device.begin(), device.begin() + k), 0, true, parent, 0);
            if (parent.size() == 1) {
                level = tree.Children(parent.front()->dev);
                reached = JoinPath(tree.DevicePath(parent.front()->dev));
            }
        }
        if (level.empty()) {
            for (const CDevice* root : tree.Roots()) {
                if (tree.Roots().size() > 1) {
                    level.push_back(root);
                } else {
                    level = tree.Children(root->dev);
                }
            }
        }
        std::vector<std::string> have;
        for (const CDevice* d : level) {
            have.push_back(d->name);
        }
        // The path has a last segment here, since an empty one was dealt with at the top. Similar
        // names are offered for a name only, not for a number.
        const CSegment& last = device.back();
        throw Unknown("no device \"" + names + "\"" +
                      (have.empty()
                           ? std::string()
                           : " (" + (reached.empty() ? std::string("there are ") : reached + " has ") +
                                 QuotedList(have) + ")") +
                      (last.number ? "" : DidYouMean(last.name, have)));
    }
    // Each match is shown with its network id, as two devices can have the same path of names, and
    // #N still tells them apart.
    std::string which;
    for (const CDevice* d : found) {
        which += (which.empty() ? " " : ", ") + JoinPath(tree.DevicePath(d->dev)) + " (#" +
                 std::to_string(d->dev) + ")";
    }
    throw Unknown("\"" + names + "\" names several devices:" + which + " (use the whole path or #N)");
}

const CInput& ResolveInput(const CDevice& device, const CSegment& input) {
    std::vector<std::size_t> found;
    // Goes through all inputs instead of stopping at the first, so that a repeated number is
    // reported rather than settled by order.
    if (input.number) {
        for (std::size_t k = 0; k < device.inputs.size(); ++k) {
            if (device.inputs[k].number == *input.number) {
                found.push_back(k);
            }
        }
    } else {
        found = qvclient::NamesMatching(device.inputs.size(), input.name,
                                        [&](std::size_t k) { return &device.inputs[k].name; });
    }
    if (found.size() == 1) {
        return device.inputs[found.front()];
    }
    if (found.size() > 1) {
        throw Unknown("device \"" + device.name + "\" has several inputs " + Describe(input) + " (use #N)");
    }
    std::string have;
    for (const CInput& in : device.inputs) {
        have += (have.empty() ? "" : ", ") + ("\"" + in.name + "\"");
    }
    std::vector<std::string> names;
    for (const CInput& in : device.inputs) {
        names.push_back(in.name);
    }
    throw Unknown("device \"" + device.name + "\" has no input " + Describe(input) +
                  (have.empty() ? " (it has none)" : " (it has " + have + ")") +
                  (input.number ? "" : DidYouMean(input.name, names)));
}

// `wanted` is the kind the command takes, 0 for any. It is a preference among several matches,
// while a kind written in the segment is a condition. The caller may therefore get a control of
// another kind than `wanted` and must check it.
const CControl& ResolveControl(const CInput& input, const CSegment& control, std::int32_t wanted) {
    // Of several that match, the kind the command takes.
    auto narrow = [&](std::vector<std::size_t>& found) {
        // With a modifier and a text both named "Level", a command that wants a modifier gets it
        // without asking. A single match is left alone, whatever its kind.
        if (found.size() > 1 && wanted != 0) {
            std::erase_if(found, [&](std::size_t k) { return input.controls[k].kind != wanted; });
        }
    };
    auto ofKind = [&](std::size_t k) { return control.kind == 0 || input.controls[k].kind == control.kind; };
    std::vector<std::size_t> found;
    // Numbers are unique only together with the kind, so "#5" can match a modifier and a selector;
    // "#m5" settles it.
    if (control.number) {
        for (std::size_t k = 0; k < input.controls.size(); ++k) {
            if (ofKind(k) && input.controls[k].number == *control.number) {
                found.push_back(k);
            }
        }
        narrow(found);
    } else {
        found = qvclient::NamesMatching(
            input.controls.size(), control.name,
            [&](std::size_t k) { return ofKind(k) ? &input.controls[k].name : nullptr; }, narrow);
    }
    if (found.size() == 1) {
        return input.controls[found.front()];
    }
    if (found.size() > 1) {
        throw Unknown("input \"" + input.name + "\" has several controls " + Describe(control) +
                      " (use #mN, #sN or #tN)");
    }
    std::string have;
    for (const CControl& c : input.controls) {
        have += (have.empty() ? "" : ", ") + ("\"" + c.name + "\"");
    }
    std::vector<std::string> names;
    for (const CControl& c : input.controls) {
        names.push_back(c.name);
    }
    throw Unknown("input \"" + input.name + "\" has no control " + Describe(control) +
                  (have.empty() ? "" : " (it has " + have + ")") +
                  (control.number ? "" : DidYouMean(control.name, names)));
}

// DevicePath may give no names for an only root. The path is then INPUT/CONTROL, which ParsePath
// and ResolveDevice lead back to that root.
std::string ControlPath(const CTree& tree, std::int32_t dev, const CInput& input, const CControl& control) {
    std::vector<std::string> names = tree.DevicePath(dev);
    names.push_back(input.name);
    names.push_back(control.name);
    return JoinPath(names);
}

std::optional<CScale> NumericScale(const CControl& control) {
    // The tempo only: other modifiers keep their fractions, whatever their range texts say.
    if (control.kind != kModifier || !SameIgnoringCase(control.name, "BPM") || !control.Low() ||
        !control.High()) {
        return std::nullopt;
    }
    // Stricter than strtod, which would also take "inf", "1e3" or leading spaces. The test of
    // `end` then refuses what passes the letters but is no number, such as "1-2".
    auto number = [](const std::string& text) -> std::optional<double> {
        if (text.empty() || text.find_first_not_of("0123456789.-") != std::string::npos) {
            return std::nullopt;
        }
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return *end == '\0' && std::isfinite(value) ? std::optional(value) : std::nullopt;
    };
    auto low = number(*control.Low());
    auto high = number(*control.High());
    // The width of the scale is divided by later on, so equal or reversed ends give no scale.
    if (!low || !high || !(*high > *low)) {
        return std::nullopt;
    }
    // The host's tempo scale: raw 0 is the low end and each raw step high / 65535 BPM ("1" .. "280": raw
    // 65535 is 281 BPM though the label reads 280).
    return CScale{*low, *low + *high};
}

namespace {

// A value in the control's own units: "128", "128bpm", "+1bpm", "-2.5".
CSetValue ParseScaledValue(std::string_view text, const CControl& control, const CScale& scale) {
    // Called only with a scale from NumericScale, which has made sure that the control has a High
    // text.
    CSetValue out;
    std::string_view body = text;
    int sign = 1;
    // A sign always means a step from the current value, so "-2" is two down and not the value
    // minus two.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        out.relative = true;
        sign = body[0] == '-' ? -1 : 1;
        body.remove_prefix(1);
    }
    // The unit is the control's own name in lower case. "128 BPM" becomes "128"; the unit alone,
    // "bpm", is not stripped and fails as no number.
    const std::string unit = Lower(control.name);
    if (body.size() > unit.size() && Lower(body.substr(body.size() - unit.size())) == unit) {
        body.remove_suffix(unit.size());
        while (!body.empty() && body.back() == ' ') {
            body.remove_suffix(1);
        }
    }
    char range[96];
    std::snprintf(range, sizeof range, "%g to %s", scale.low, control.High()->c_str());
    if (body.empty() || body.find_first_not_of("0123456789.") != std::string_view::npos ||
        body.find('.') != body.rfind('.')) {
        throw Usage("bad value \"" + std::string(text) + "\" for " + control.name + ": a number from " +
                    range + " (e.g. 128 or 128" + unit + "), a relative step (+1" + unit +
                    ", -2), a percentage (50%) or #raw");
    }
    const double amount = std::strtod(std::string(body).c_str(), nullptr);
    // Raw steps per unit: for a scale from 1 to 281 this is 65535 / 280, about 234.05.
    const double perUnit = 65535.0 / (scale.high - scale.low);
    if (out.relative) {
        // A step is a difference, so the low end plays no part: "+1bpm" is 234 raw, "-2" is -468.
        // The result must fit 16 signed bits, which makes 139 the largest whole step the message
        // names for this scale.
        const double raw = std::nearbyint(sign * amount * perUnit);
        if (raw < -32768 || raw > 32767) {
            throw Usage("a relative step of " + control.name + " is at most " +
                        std::to_string(static_cast<int>(32767 / perUnit)) + " either way, not \"" +
                        std::string(text) + "\"");
        }
        out.value = static_cast<std::int32_t>(raw);
        return out;
    }
    // The label's end is checked as well, because the scale runs beyond it: with "1" to "280", 281
    // lies within the scale but is refused.
    if (amount < scale.low || amount > scale.high ||
        (amount > std::strtod(control.High()->c_str(), nullptr))) {
        throw Usage(control.name + " takes " + range + ", not \"" + std::string(text) + "\"");
    }
    // "128" gives 127 * 234.05, rounded to 29725. "280" gives 65301, so the raws above that are
    // reached only with # or %.
    out.value = static_cast<std::int32_t>(std::nearbyint((amount - scale.low) * perUnit));
    return out;
}

}  // namespace

// Without a control, or with one that has no scale of its own, a bare number is a fraction of the
// range: "1" is 65535, "1%" is 655 and "#1" is raw 1.
CSetValue ParseSetValue(std::string_view text, const CControl* control) {
    if (control != nullptr) {
        // A percentage or a raw number means the same for every control, so it passes the scale
        // by. An empty text does too, and is refused below.
        const bool numeric = !text.empty() && text.find('%') == std::string_view::npos &&
                             text.find('#') == std::string_view::npos;
        if (auto scale = NumericScale(*control); scale && numeric) {
            return ParseScaledValue(text, *control, *scale);
        }
    }
    CSetValue out;
    std::string_view body = text;
    int sign = 1;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        out.relative = true;
        sign = body[0] == '-' ? -1 : 1;
        body.remove_prefix(1);
    }
    auto bad = [&] {
        return Usage("bad value \"" + std::string(text) +
                     "\": 0.5 (of the range 0 to 1), 50%, #32768 (raw), or relative +0.1, -5%, +#100");
    };
    double raw = 0;
    if (!body.empty() && body[0] == '#') {
        auto n = ParseInteger(body.substr(1));
        if (!n) {
            throw bad();
        }
        raw = static_cast<double>(*n);
    } else {
        bool percent = !body.empty() && body.back() == '%';
        if (percent) {
            body.remove_suffix(1);
        }
        if (body.empty() || body.find_first_not_of("0123456789.") != std::string_view::npos ||
            body.find('.') != body.rfind('.')) {
            throw bad();
        }
        double f = std::strtod(std::string(body).c_str(), nullptr);
        // Halves go to the even neighbour in the default rounding mode: "50%" is 32767.5 and
        // becomes 32768.
        raw = std::nearbyint((percent ? f / 100.0 : f) * 65535.0);
    }
    // After the rounding, so that a step up and the same step down have equal size: "+5%" is 3277,
    // "-5%" is -3277.
    raw *= sign;
    if (out.relative) {
        // The range of 16 signed bits, one wider below than above: "-0.5" is -32768 and passes,
        // "+0.5" is 32768 and does not.
        if (raw < -32768 || raw > 32767) {
            throw Usage("a relative step is at most 32767 raw (about 0.5, 50%) either way, not \"" +
                        std::string(text) + "\"");
        }
    } else if (raw < 0 || raw > 65535) {
        throw Usage("value \"" + std::string(text) +
                    "\" is outside the range (0 to 1, 0% to 100%, #0 to #65535)");
    }
    out.value = static_cast<std::int32_t>(raw);
    return out;
}

// Tries "#N" first, then the items' texts, and a bare number last.
std::int32_t ResolveItem(const CControl& selector, std::string_view text) {
    if (!text.empty() && text[0] == '#') {
        auto n = ParseInteger(text.substr(1));
        if (!n || *n < 0 || *n > 65535) {
            throw Usage("bad item number \"" + std::string(text) + "\"");
        }
        // Checked against maxItem and not against the items read, so an item beyond a list that
        // was cut short can still be chosen.
        if (*n > selector.maxItem) {
            throw Unknown("\"" + selector.name + "\" has items 0 to " + std::to_string(selector.maxItem) +
                          ", not " + std::to_string(*n));
        }
        return static_cast<std::int32_t>(*n);
    }
    // Static because the lookup is handed its address, which must outlive the lambda's return.
    static const std::string kNoText;
    const std::vector<std::size_t> found =
        qvclient::NamesMatching(selector.items.size(), text, [&](std::size_t k) {
            return selector.items[k] ? &*selector.items[k] : &kNoText;  // an item without a text is ""
        });
    if (found.size() == 1) {
        return selector.ItemValue(found.front());
    }
    if (found.size() > 1) {
        throw Unknown("\"" + selector.name + "\" has several items \"" + std::string(text) + "\" (use #N)");
    }
    // Only when no item has this text: among items "8", "4" and "2", a "2" is the third item and
    // not item number 2.
    if (auto n = ParseInteger(text); n && *n >= 0 && *n <= selector.maxItem) {
        return static_cast<std::int32_t>(*n);
    }
    std::vector<std::string> names;
    std::string have;
    // The message lists number and text of each item read, and ends in "..." where the selector
    // has more, so a missing name need not mean a missing item.
    for (const CItem& item : selector.ItemList()) {
        names.push_back(item.text.value_or(""));
        have +=
            (have.empty() ? "" : ", ") + std::to_string(item.item) + " \"" + item.text.value_or("") + "\"";
    }
    throw Unknown("\"" + selector.name + "\" has no item \"" + std::string(text) + "\"" +
                  (have.empty() ? "" : " (it has " + have + (selector.itemsCut ? ", ..." : "") + ")") +
                  DidYouMean(std::string(text), names));
}

}  // namespace qvctl
