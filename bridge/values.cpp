/*
 * Translates between mirrored host controls and OSC values, in both directions. For reading,
 * SubsOf lists a control's sub-addresses, TypeOf names their types, ValueOf builds the value and
 * EncodeValue packs it into a message. For writing, ParseSet turns one received argument into a
 * command or a reason for refusing it, and sends nothing itself. No state is kept between calls:
 * results follow from the control passed in, and ItemText returns a view into that control, which
 * must stay unchanged while the view is in use.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "name_lookup.h"

namespace qvbridge {

const char* SubName(Sub sub) {
    switch (sub) {
        case Sub::Own:
            return "";
        case Sub::Raw:
            return "raw";
        case Sub::Bpm:
            return "bpm";
        case Sub::Step:
            return "step";
        case Sub::Text:
            return "text";
    }
    return "";
}

std::vector<Sub> SubsOf(const CMirrorControl& control, bool tempo) {
    std::vector<Sub> subs;
    if (!control.hasValue) {
        return subs;  // nothing to read, and nothing that a change would move (a track's Position)
    }
    if (control.kind == kModifier) {
        subs = {Sub::Raw, Sub::Step};
        if (tempo) {
            subs.push_back(Sub::Bpm);
        }
    } else if (control.kind == kSelector) {
        subs = {Sub::Raw};  // the item number, beside the item text at the control's own address
    }
    // A text control's own address already reports its text, so it gets no sub-address at all.
    if (control.kind != kText) {
        subs.push_back(Sub::Text);
    }
    return subs;
}

double RawToBpm(std::int32_t raw) {
    return std::nearbyint((raw / 65535.0 * 280.0 + 1.0) * 10.0) / 10.0;
}

// The inverse of RawToBpm, except that it stops at 280 BPM: 120 gives 119 / 280 * 65535 = 27852.4,
// so 27852, which reads back as 120.0. 280 gives 65301, not 65535.
std::int32_t BpmToRaw(double bpm) {
    double raw = std::nearbyint((std::clamp(bpm, kMinBpm, kMaxBpm) - kMinBpm) / 280.0 * 65535.0);
    return static_cast<std::int32_t>(std::clamp(raw, 0.0, 65535.0));
}

std::string_view ItemText(const CMirrorControl& control, std::int32_t item) {
    if (item >= 0 && item < static_cast<std::int32_t>(control.items.size()) && control.items[item]) {
        return *control.items[item];
    }
    // Items beyond those read: the current one is known by its display text.
    return item == control.raw && control.hasValue && control.text ? std::string_view(*control.text)
                                                                   : std::string_view();
}

// The type set here must agree with TypeOf for the same control and sub-address; change both
// together.
std::optional<CValue> ValueOf(const CMirrorControl& control, Sub sub) {
    if (!control.hasValue || sub == Sub::Step) {
        return std::nullopt;
    }
    CValue v;
    switch (sub) {
        case Sub::Own:
            if (control.kind == kModifier) {
                v.type = 'f';
                v.f = static_cast<float>(control.raw / 65535.0);
            } else if (control.kind == kSelector) {
                v.type = 's';
                v.s = ItemText(control, control.raw);
            } else {
                v.type = 's';
                v.s = control.text.value_or("");
            }
            break;
        case Sub::Raw:
            v.type = 'i';
            v.i = control.raw;
            break;
        case Sub::Bpm:
            v.type = 'f';
            v.f = static_cast<float>(RawToBpm(control.raw));
            break;
        case Sub::Text:
            v.type = 's';
            v.s = control.Display();
            break;
        // Step has already returned above; the case is here to keep the switch complete.
        case Sub::Step:
            break;
    }
    return v;
}

const char* TypeOf(const CMirrorControl& control, Sub sub) {
    switch (sub) {
        case Sub::Own:
            return control.kind == kModifier ? "f" : "s";
        case Sub::Raw:
            return "i";
        case Sub::Bpm:
        case Sub::Step:
            return "f";
        case Sub::Text:
            return "s";
    }
    return "s";
}

namespace {

// A number from an argument: ints, floats, doubles, booleans, and strings that hold a number.
std::optional<double> Number(const CArg& arg) {
    switch (arg.type) {
        case 'i':
        case 'h':
        case 'T':
        case 'F':
            return static_cast<double>(arg.i);
        case 'f':
        case 'd':
            return std::isfinite(arg.f) ? std::optional<double>(arg.f) : std::nullopt;
        case 's': {
            double v = 0;
            const char* begin = arg.s.data();
            const char* end = begin + arg.s.size();
            // from_chars takes no leading blank or plus sign, and the whole string must be used
            // up, so "12 " is refused. It does accept "inf" and "nan", hence the finite test.
            auto [p, ec] = std::from_chars(begin, end, v);
            if (ec != std::errc() || p != end || !std::isfinite(v)) {
                return std::nullopt;
            }
            return v;
        }
        default:
            return std::nullopt;
    }
}

bool IsInteger(const CArg& arg) {
    return arg.type == 'i' || arg.type == 'h';
}

CSetResult Fail(std::string why) {
    return CSetResult{std::nullopt, std::move(why)};
}

CSetResult Modifier(std::int32_t value, bool relative) {
    CCommand c;
    c.kind = CCommand::Kind::Modifier;
    c.value = value;
    c.relative = relative;
    return CSetResult{c, {}};
}

std::optional<std::int32_t> ItemByText(const CMirrorControl& control, const std::string& text) {
    // Two items of one text: the current one is the one meant, so that a value sent back changes nothing.
    if (control.hasValue && ItemText(control, control.raw) == text) {
        return control.raw;
    }
    // Items that were not read are passed as null, and the index found is the item number itself.
    std::optional<std::size_t> k = qvclient::FindName(control.items.size(), text, [&](std::size_t at) {
        return control.items[at] ? &*control.items[at] : nullptr;
    });
    return k ? std::optional(static_cast<std::int32_t>(*k)) : std::nullopt;
}

}  // namespace

// Text and selector controls are settled first, so the switch at the end deals with modifiers
// alone. In the result either the command is set or the error says why not.
CSetResult ParseSet(const CMirrorControl& control, Sub sub, const CArg& arg) {
    if (sub == Sub::Text) {
        return Fail("the display text is read-only");
    }
    if (control.kind == kText) {
        if (arg.type != 's') {
            return Fail("a text control takes a string");
        }
        CCommand c;
        c.kind = CCommand::Kind::Text;
        c.text = arg.s;
        return CSetResult{c, {}};
    }
    if (control.kind == kSelector) {
        // Text is tried before number: an item called "3" wins over item number 3, and a string
        // that names no item may still hold a number.
        if (arg.type == 's') {
            if (auto item = ItemByText(control, arg.s)) {
                CCommand c;
                c.kind = CCommand::Kind::Selector;
                c.value = *item;
                return CSetResult{c, {}};
            }
        }
        std::optional<double> n = Number(arg);
        // Item numbers may arrive as floats, but must be whole: 2.0 passes, 2.5 does not.
        if (!n || *n != std::floor(*n)) {
            return Fail(arg.type == 's' ? "no item \"" + arg.s + "\"" : "an item number or an item text");
        }
        if (*n < 0 || *n > control.maxItem) {
            return Fail("no item " + std::to_string(static_cast<long long>(*n)) + " (items 0 to " +
                        std::to_string(control.maxItem) + ")");
        }
        CCommand c;
        c.kind = CCommand::Kind::Selector;
        // The number is whole and within 0 to maxItem by now, so the cast loses nothing.
        c.value = static_cast<std::int32_t>(*n);
        return CSetResult{c, {}};
    }
    std::optional<double> n = Number(arg);
    if (!n) {
        return Fail("a number");
    }
    switch (sub) {
        case Sub::Own:
            // The own address takes a fraction of the full range: 0.5 gives 32767.5, which rounds
            // to 32768. Anything above 1 is clamped, so an integer 2 sent here also means 65535.
            return Modifier(static_cast<std::int32_t>(std::nearbyint(std::clamp(*n, 0.0, 1.0) * 65535.0)),
                            false);
        case Sub::Raw:
            return Modifier(static_cast<std::int32_t>(std::clamp(std::nearbyint(*n), 0.0, 65535.0)), false);
        case Sub::Bpm:
            // The tempo as it reads (to one decimal) is the tempo it is: the raw value stays.
            if (control.hasValue &&
                std::nearbyint(*n * 10.0) == std::nearbyint(RawToBpm(control.raw) * 10.0)) {
                // With raw 27860, which reads as 120.0, a client that sends 120.0 back would
                // otherwise move the control to 27852. Comparing rounded tenths also absorbs the
                // error of a 32-bit float such as 120.1.
                return Modifier(control.raw, false);
            }
            return Modifier(BpmToRaw(*n), false);
        case Sub::Step: {
            // An integer is a delta in raw units, any other type a fraction of the full range:
            // integer 1 moves by 1, float 0.01 by 655. The string "1" counts as a fraction too.
            // The clamp keeps the delta within 16 signed bits, so 0.5 ends at 32767.
            double delta = IsInteger(arg) ? *n : *n * 65535.0;
            return Modifier(static_cast<std::int32_t>(std::clamp(std::nearbyint(delta), -32768.0, 32767.0)),
                            true);
        }
        case Sub::Text:
            break;
    }
    return Fail("read-only");
}

// Types other than 'f' and 'i' are written as strings.
std::vector<std::uint8_t> EncodeValue(const std::string& address, const CValue& value) {
    CPNS::Osc::COscWriter m(address);
    if (value.type == 'f') {
        m.Float(value.f);
    } else if (value.type == 'i') {
        m.Int(value.i);
    } else {
        m.String(value.s);
    }
    return m.Finish();
}

}  // namespace qvbridge
