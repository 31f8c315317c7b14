#include "address.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qvctl {

namespace {

CCtlError Usage(std::string text) {
    return {CCtlError::Kind::Usage, std::move(text)};
}

CCtlError Unknown(std::string text) {
    return {CCtlError::Kind::Unknown, std::move(text)};
}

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

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(a[k])) !=
            std::tolower(static_cast<unsigned char>(b[k]))) {
            return false;
        }
    }
    return true;
}

CSegment ParseSegment(const std::string& text, bool control, std::int32_t& index) {
    std::string body = text;
    if (control && !body.empty() && body.back() == ']') {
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

}  // namespace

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
    if (segments.size() < 2) {
        throw Usage("\"" + std::string(text) + "\" is not a path INPUT/CONTROL or DEVICE/.../INPUT/CONTROL");
    }
    CPath path;
    std::int32_t ignored = 0;
    for (std::size_t k = 0; k + 2 < segments.size(); ++k) {
        path.device.push_back(ParseSegment(segments[k], false, ignored));
    }
    path.input = ParseSegment(segments[segments.size() - 2], false, ignored);
    path.control = ParseSegment(segments.back(), true, path.index);
    return path;
}

std::vector<CSegment> ParseDevicePath(std::string_view text) {
    std::vector<CSegment> device;
    std::int32_t ignored = 0;
    for (const std::string& segment : SplitPath(text)) {
        device.push_back(ParseSegment(segment, false, ignored));
    }
    return device;
}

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
        throw Unknown("no device \"" + names + "\"");
    }
    std::string which;
    for (const CDevice* d : found) {
        which += " #" + std::to_string(d->dev);
    }
    throw Unknown("\"" + names + "\" names several devices:" + which + " (use #N)");
}

const CInput& ResolveInput(const CDevice& device, const CSegment& input) {
    for (bool ignoringCase : {false, true}) {
        const CInput* found = nullptr;
        int count = 0;
        for (const CInput& in : device.inputs) {
            if (Matches(input, in.number, in.name, ignoringCase)) {
                found = &in;
                ++count;
            }
        }
        if (count == 1) {
            return *found;
        }
        if (count > 1) {
            throw Unknown("device \"" + device.name + "\" has several inputs " + Describe(input) +
                          " (use #N)");
        }
    }
    std::string have;
    for (const CInput& in : device.inputs) {
        have += (have.empty() ? "" : ", ") + ("\"" + in.name + "\"");
    }
    throw Unknown("device \"" + device.name + "\" has no input " + Describe(input) +
                  (have.empty() ? " (it has none)" : " (it has " + have + ")"));
}

const CControl& ResolveControl(const CInput& input, const CSegment& control, std::int32_t wanted) {
    for (bool ignoringCase : {false, true}) {
        std::vector<const CControl*> found;
        for (const CControl& c : input.controls) {
            if (control.kind != 0 && c.kind != control.kind) {
                continue;
            }
            if (Matches(control, c.number, c.name, ignoringCase)) {
                found.push_back(&c);
            }
        }
        if (found.size() > 1 && wanted != 0) {
            std::erase_if(found, [&](const CControl* c) { return c->kind != wanted; });
        }
        if (found.size() == 1) {
            return *found.front();
        }
        if (found.size() > 1) {
            throw Unknown("input \"" + input.name + "\" has several controls " + Describe(control) +
                          " (use #mN, #sN or #tN)");
        }
    }
    std::string have;
    for (const CControl& c : input.controls) {
        have += (have.empty() ? "" : ", ") + ("\"" + c.name + "\"");
    }
    throw Unknown("input \"" + input.name + "\" has no control " + Describe(control) +
                  (have.empty() ? "" : " (it has " + have + ")"));
}

std::string ControlPath(const CTree& tree, std::int32_t dev, const CInput& input, const CControl& control) {
    std::vector<std::string> names = tree.DevicePath(dev);
    names.push_back(input.name);
    names.push_back(control.name);
    return JoinPath(names);
}

CSetValue ParseSetValue(std::string_view text) {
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
        raw = std::nearbyint((percent ? f / 100.0 : f) * 65535.0);
    }
    raw *= sign;
    if (out.relative) {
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

std::int32_t ResolveItem(const CControl& selector, std::string_view text) {
    if (!text.empty() && text[0] == '#') {
        auto n = ParseInteger(text.substr(1));
        if (!n || *n < 0 || *n > 65535) {
            throw Usage("bad item number \"" + std::string(text) + "\"");
        }
        if (*n > selector.maxItem) {
            throw Unknown("\"" + selector.name + "\" has items 0 to " + std::to_string(selector.maxItem) +
                          ", not " + std::to_string(*n));
        }
        return static_cast<std::int32_t>(*n);
    }
    for (bool ignoringCase : {false, true}) {
        std::vector<const CItem*> found;
        for (const CItem& item : selector.items) {
            std::string itemText = item.text.value_or("");
            if (ignoringCase ? SameIgnoringCase(itemText, text) : itemText == text) {
                found.push_back(&item);
            }
        }
        if (found.size() == 1) {
            return found.front()->value;
        }
        if (found.size() > 1) {
            throw Unknown("\"" + selector.name + "\" has several items \"" + std::string(text) +
                          "\" (use #N)");
        }
    }
    if (auto n = ParseInteger(text); n && *n >= 0 && *n <= selector.maxItem) {
        return static_cast<std::int32_t>(*n);
    }
    throw Unknown("\"" + selector.name + "\" has no item \"" + std::string(text) + "\"");
}

}  // namespace qvctl
