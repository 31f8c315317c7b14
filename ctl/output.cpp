/*
 * Renders the device tree, single values and pushes as text for people or as JSON for scripts.
 * Both forms walk device, input and control in the same order and pass each control's value to
 * ReadableValue or JsonValue, which choose the layout by kind. A push is told apart by its
 * address, and PushPath then looks its numbers up in the tree to name what it concerns. Nothing is
 * kept between calls, so names are only as current as the tree passed in. ReadablePush and
 * JsonPush read fields by position, so a push should have passed WellFormedPush first.
 */
#include "output.h"

#include <cstdio>

#include "address.h"
#include "replies.h"

namespace qvctl {

namespace {

using CPNS::Osc::MessageId;
using nlohmann::json;
namespace F = CPNS::Osc::Field;

// An absent text becomes null while an empty one stays "", so a script can tell the two apart.
json OptionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The number alone does not identify a control, since a modifier and a text of one input may share
// it; the kind completes the key. The result points into input.controls and lasts only as long as
// that vector is left unchanged.
const CControl* FindControl(const CInput& input, std::int32_t kind, std::int32_t number) {
    for (const CControl& c : input.controls) {
        if (c.kind == kind && c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

// Matches the input's own number, not its position in the vector; nullptr when the device has no
// such input.
const CInput* FindInput(const CDevice& device, std::int32_t number) {
    for (const CInput& in : device.inputs) {
        if (in.number == number) {
            return &in;
        }
    }
    return nullptr;
}

// A push's place: the control's path when the tree knows it, else its numbers.
std::string Place(const CTree& tree, std::int32_t dev, std::int32_t in, std::int32_t kind,
                  std::int32_t number) {
    // A miss at any of the three levels falls through to the numeric form below, so a push about
    // something unknown still gets a place.
    if (const CDevice* d = tree.Find(dev)) {
        if (const CInput* input = FindInput(*d, in)) {
            if (const CControl* c = FindControl(*input, kind, number)) {
                return ControlPath(tree, dev, *input, *c);
            }
        }
    }
    // The letter keeps the kind visible without a name: modifier 5 on input 0 of an unknown device
    // 3 gives "#3/#0/#m5". Kinds other than modifier and selector get t.
    const char letter = kind == kModifier ? 'm' : kind == kSelector ? 's' : 't';
    return "#" + std::to_string(dev) + "/#" + std::to_string(in) + "/#" + letter + std::to_string(number);
}

// The control a message names: /chai/message carries no kind. A learning announcement comes from a
// modifier, so that one of the number (the tempo, not the caption that shares its number); else the first.
std::string MessagePlace(const CTree& tree, std::int32_t dev, std::int32_t in, std::int32_t number,
                         bool learning) {
    if (const CDevice* d = tree.Find(dev)) {
        if (const CInput* input = FindInput(*d, in)) {
            // The search goes on after the first match, because the modifier may come later. With
            // a text 4 listed before a modifier 4, a learning announcement names the modifier and
            // any other message the text.
            const CControl* first = nullptr;
            for (const CControl& c : input->controls) {
                if (c.number == number && learning && c.kind == kModifier) {
                    return ControlPath(tree, dev, *input, c);
                }
                if (c.number == number && first == nullptr) {
                    first = &c;
                }
            }
            if (first != nullptr) {
                return ControlPath(tree, dev, *input, *first);
            }
        }
    }
    return "#" + std::to_string(dev) + "/#" + std::to_string(in) + "/#" + std::to_string(number);
}

// Appends the device with its inputs and controls, then its children depth first, two blanks
// further in per level. The recursion ends at devices without children, so the parent links must
// form no cycle.
void AppendDevice(const CTree& tree, const CDevice& d, int depth, std::string& out) {
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    out += pad + "device #" + std::to_string(d.dev) + " " + Quoted(d.name) + " (sub " +
           std::to_string(d.sub) + ")\n";
    for (const CInput& in : d.inputs) {
        out += pad + "  input #" + std::to_string(in.number) + " " + Quoted(in.name) + "\n";
        for (const CControl& c : in.controls) {
            char head[64];
            std::snprintf(head, sizeof head, "%-8s #%d ", KindName(c.kind), c.number);
            std::string line = pad + "    " + head + Quoted(c.name);
            if (c.indexCount > 0) {
                line += " [" + std::to_string(c.indexCount) + " indices]";
            }
            // One limit is enough to print the range; the missing one is left blank, as in " ( ..
            // 20 kHz)".
            if (c.kind == kModifier && (c.Low() || c.High())) {
                line += " (" + c.Low().value_or("") + " .. " + c.High().value_or("") + ")";
            }
            if (c.kind == kSelector) {
                line += " (items 0 to " + std::to_string(c.maxItem) + ")";
            }
            // A value that was never read adds nothing to the line. Once read, a text without a
            // value is still left out, while a modifier or selector keeps its colon and lets
            // ReadableValue say what is there.
            if (c.valueRead && (c.hasValue || c.kind != kText)) {
                line += ": " + ReadableValue(c.kind, c.Value());
            }
            out += line + "\n";
            for (const CItem& item : c.ItemList()) {
                // Without hasValue no item gets the star, even if raw happens to equal the value
                // of one.
                bool current = c.hasValue && item.value == c.raw;
                out += pad + "      " + (current ? "* " : "- ") + std::to_string(item.item) + " " +
                       Quoted(item.text) + "\n";
            }
            if (c.itemsCut) {
                // Items count from 0, so there are maxItem + 1 of them: with maxItem 99 and 32
                // items held, this prints "... 68 more".
                out += pad + "      ... " +
                       std::to_string(c.maxItem + 1 - static_cast<std::int32_t>(c.items.size())) + " more\n";
            }
        }
    }
    // Children come out whether or not the caller listed them, which is why ReadableTree skips a
    // device whose parent is listed.
    for (const CDevice* child : tree.Children(d.dev)) {
        AppendDevice(tree, *child, depth + 1, out);
    }
}

bool Shown(const std::vector<std::int32_t>& shown, std::int32_t dev) {
    for (std::int32_t s : shown) {
        if (s == dev) {
            return true;
        }
    }
    return false;
}

}  // namespace

// An absent text gives (none) without quotes, so it cannot be confused with a text that reads
// "(none)".
std::string Quoted(const std::optional<std::string>& text) {
    if (!text) {
        return "(none)";
    }
    std::string out = "\"";
    // The bytes are taken as unsigned: where char is signed, the bytes of a UTF-8 character would
    // be negative, pass the test for control characters and come out escaped.
    for (unsigned char c : *text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // A backslash, x, two hex digits and the terminator need five bytes; a tab becomes
            // \x09.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string ReadableValue(std::int32_t kind, const CValue& value) {
    if (!value.present) {
        return "(no value)";
    }
    if (kind == kModifier) {
        char numbers[64];
        // Full scale is 65535, so raw 16384 shows as 25.0%. The 100.0 makes the calculation
        // floating point; integers would lose the decimal.
        std::snprintf(numbers, sizeof numbers, " (raw %d, %.1f%%)", value.raw, value.raw * 100.0 / 65535.0);
        std::string out = Quoted(value.text) + numbers;
        // An empty second text is dropped here, whereas JsonValue passes it on as "".
        if (value.text2 && !value.text2->empty()) {
            out += " / " + Quoted(value.text2);
        }
        return out;
    }
    if (kind == kSelector) {
        return "item " + std::to_string(value.raw) + " " + Quoted(value.text);
    }
    return Quoted(value.text);
}

// No value gives null for the whole, which differs from an object whose text is null: there a
// value exists but has no text. The raw number of a selector goes out under the key "item", and
// kinds other than modifier and selector carry only their text.
json JsonValue(std::int32_t kind, const CValue& value) {
    if (!value.present) {
        return nullptr;
    }
    if (kind == kModifier) {
        return {{"raw", value.raw}, {"text", OptionalText(value.text)}, {"text2", OptionalText(value.text2)}};
    }
    if (kind == kSelector) {
        return {{"item", value.raw}, {"text", OptionalText(value.text)}};
    }
    return {{"text", OptionalText(value.text)}};
}

std::string ReadableTree(const CTree& tree, const std::vector<std::int32_t>& shown) {
    std::string out;
    for (std::int32_t dev : shown) {
        // Numbers the tree does not know are passed over silently.
        const CDevice* d = tree.Find(dev);
        // A device below one already shown comes out with it.
        if (d != nullptr && !(d->parent != 0 && Shown(shown, d->parent))) {
            AppendDevice(tree, *d, 0, out);
        }
    }
    // The notice depends on the tree, not on the output: a tree with devices, none of them asked
    // for, gives an empty string.
    if (tree.devices.empty()) {
        out += "(no devices published)\n";
    }
    return out;
}

// The list is flat, unlike the readable form: a child appears only if shown contains it, and
// "parent" lets a script rebuild the hierarchy.
json JsonTree(const CTree& tree, const std::vector<std::int32_t>& shown) {
    // A default json is null, so this and the inner lists start as arrays to come out as [] when
    // empty.
    json devices = json::array();
    for (std::int32_t dev : shown) {
        const CDevice* d = tree.Find(dev);
        if (d == nullptr) {
            continue;
        }
        json inputs = json::array();
        for (const CInput& in : d->inputs) {
            json controls = json::array();
            for (const CControl& c : in.controls) {
                json control = {{"kind", KindName(c.kind)},
                                {"number", c.number},
                                {"name", c.name},
                                {"path", ControlPath(tree, d->dev, in, c)},
                                {"indexCount", c.indexCount},
                                {"position", c.position},
                                {"profile", c.profile},
                                {"value", JsonValue(c.kind, c.Value())}};
                // The limits, and the items below, are keys of their own kind only; other controls
                // lack them rather than holding null.
                if (c.kind == kModifier) {
                    control["low"] = OptionalText(c.Low());
                    control["mid"] = OptionalText(c.Mid());
                    control["high"] = OptionalText(c.High());
                }
                if (c.kind == kSelector) {
                    control["maxItem"] = c.maxItem;
                    json items = json::array();
                    for (const CItem& item : c.ItemList()) {
                        items.push_back(
                            {{"item", item.item}, {"value", item.value}, {"text", OptionalText(item.text)}});
                    }
                    control["items"] = items;
                    control["itemsComplete"] = !c.itemsCut;
                }
                controls.push_back(control);
            }
            inputs.push_back({{"in", in.number},
                              {"name", in.name},
                              {"caps", in.caps},
                              {"option", in.option},
                              {"controls", controls}});
        }
        devices.push_back({{"dev", d->dev},
                           {"parent", d->parent},
                           {"sub", d->sub},
                           {"name", d->name},
                           {"path", JoinPath(tree.DevicePath(d->dev))},
                           {"caps", d->caps},
                           {"extcaps", d->extcaps},
                           {"inputs", inputs}});
    }
    return {{"generation", tree.generation}, {"devices", devices}};
}

bool WellFormedPush(const CReply& push) {
    // An address without an entry among the pushes gives null, so that test must come first: the
    // other two use the entry.
    const CPNS::Osc::CProtocolEntry* entry = push.Entry(CPNS::Osc::Direction::Push);
    // The count of pushes is the link's own business, not something to show.
    return entry != nullptr && entry->id != MessageId::Pushes && push.Is(*entry);
}

std::string PushPath(const CTree& tree, const CReply& push) {
    // Positions count from 0, so a count above the position of the index field proves that field
    // present. A shorter push ends at the empty path.
    if (push.HasAddress(MessageId::RefreshText) && push.Count() > F::Refresh::index) {
        return Place(tree, push.Int(F::Refresh::dev), push.Int(F::Refresh::in), push.Int(F::Refresh::kind),
                     push.Int(F::Refresh::number));
    }
    if (push.HasAddress(MessageId::InputMessage) && push.Count() > F::InputMessage::index) {
        return MessagePlace(tree, push.Int(F::InputMessage::dev), push.Int(F::InputMessage::in),
                            push.Int(F::InputMessage::number),
                            push.Int(F::InputMessage::code) == CPNS::Osc::kMessageLearnAnnouncement);
    }
    if (push.HasAddress(MessageId::Deleted) && push.Count() >= F::Deleted::kFields) {
        // The name is found only while the tree passed in still holds the device; after its
        // removal, device 7 is just "#7".
        const CDevice* d = tree.Find(push.Int(F::Deleted::dev));
        return d != nullptr ? JoinPath(tree.DevicePath(d->dev))
                            : "#" + std::to_string(push.Int(F::Deleted::dev));
    }
    return "";
}

CValue RefreshValue(const CReply& push) {
    return qvclient::RefreshReading(push);
}

std::string ReadablePush(const CTree& tree, const CReply& push) {
    if (push.HasAddress(MessageId::RefreshText)) {
        const std::int32_t index = push.Int(F::Refresh::index);
        // Index 0 is left unmarked; index 3 adds "[3]" after the path.
        std::string shown = index != 0 ? "[" + std::to_string(index) + "]" : "";
        return "refresh " + PushPath(tree, push) + shown + " = " +
               ReadableValue(push.Int(F::Refresh::kind), RefreshValue(push));
    }
    if (push.HasAddress(MessageId::InputMessage)) {
        const std::int32_t number = push.Int(F::InputMessage::code);
        char code[32];
        // Only the low 16 bits are shown, so a code of -1 prints as 0xFFFF and not with eight
        // digits.
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(number) & 0xFFFFu);
        std::string what =
            number == CPNS::Osc::kMessageLearnAnnouncement ? "learn " : std::string("message ") + code + " ";
        return what + PushPath(tree, push) + " " + Quoted(push.Text(F::InputMessage::text));
    }
    if (push.HasAddress(MessageId::Declared)) {
        return "declared generation " + std::to_string(push.Int(F::Declared::generation)) + ", " +
               std::to_string(push.Int(F::Declared::count)) + " devices";
    }
    if (push.HasAddress(MessageId::Deleted)) {
        // The number is printed beside the path because the path may be names only; for an unknown
        // device 7 the line is "deleted #7 #7".
        return "deleted #" + std::to_string(push.Int(F::Deleted::dev)) + " " + PushPath(tree, push);
    }
    return push.address;
}

// Each form sets "push", so a script can branch on that key before reading the others.
json JsonPush(const CTree& tree, const CReply& push) {
    if (push.HasAddress(MessageId::RefreshText)) {
        const std::int32_t kind = push.Int(F::Refresh::kind);
        json out = {{"push", "refresh"},
                    {"path", PushPath(tree, push)},
                    {"dev", push.Int(F::Refresh::dev)},
                    {"in", push.Int(F::Refresh::in)},
                    {"kind", KindName(kind)},
                    {"number", push.Int(F::Refresh::number)},
                    {"index", push.Int(F::Refresh::index)},
                    {"value", JsonValue(kind, RefreshValue(push))}};
        out["attr"] = push.Int(push.Count() - 1);  // the last field, whatever the form
        return out;
    }
    if (push.HasAddress(MessageId::InputMessage)) {
        namespace M = F::InputMessage;
        // The code goes out as the whole signed number, not cut to 16 bits as in the readable
        // form.
        return {{"push", push.Int(M::code) == CPNS::Osc::kMessageLearnAnnouncement ? "learn" : "message"},
                {"path", PushPath(tree, push)},
                {"dev", push.Int(M::dev)},
                {"in", push.Int(M::in)},
                {"code", push.Int(M::code)},
                {"x", push.Int(M::x)},
                {"number", push.Int(M::number)},
                {"index", push.Int(M::index)},
                {"text", OptionalText(push.Text(M::text))}};
    }
    if (push.HasAddress(MessageId::Declared)) {
        return {{"push", "declared"},
                {"generation", push.Int(F::Declared::generation)},
                {"count", push.Int(F::Declared::count)}};
    }
    if (push.HasAddress(MessageId::Deleted)) {
        return {{"push", "deleted"}, {"dev", push.Int(F::Deleted::dev)}, {"path", PushPath(tree, push)}};
    }
    // A push of another type is named by its address, with none of its arguments.
    return {{"push", push.address}};
}

}  // namespace qvctl
