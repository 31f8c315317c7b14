/*
 * Turns JSON values into checked host values and throws a CFieldError at the first one that does
 * not fit. The readers that take an object and a name look the member up with Find, answer a
 * default when it is absent, and otherwise check the value under a path lengthened by Member. The
 * path serves only the error text: callers pass it down as they descend, so nothing is shared
 * between calls. Texts leave here already converted to the host's code page.
 */
#include "json_fields.h"

#include <optional>
#include <sstream>

#include "host_codepage.h"

namespace jsonfields {

void Fail(const std::string& path, std::string what) {
    throw CFieldError{path.empty() ? "(top)" : path, std::move(what)};
}

// No dot goes before a field of the document itself: "" and "tempo" give "tempo", while
// "tracks[1]" and "banks" give "tracks[1].banks".
std::string Member(const std::string& path, const char* name) {
    return path.empty() ? name : path + "." + name;
}

std::string Element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const char* TypeName(const json& value) {
    return value.type_name();
}

void RequireObject(const json& value, const std::string& path) {
    if (!value.is_object()) {
        Fail(path, std::string("expected an object, found ") + TypeName(value));
    }
}

void RequireArray(const json& value, const std::string& path) {
    if (!value.is_array()) {
        Fail(path, std::string("expected an array, found ") + TypeName(value));
    }
}

// Needs an object, since it.key() is an error on other JSON types; RequireObject has to come
// first.
void CheckFields(const json& object, const std::string& path, std::initializer_list<const char*> known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool found = false;
        for (const char* name : known) {
            found = found || it.key() == name;
        }
        if (!found) {
            Fail(Member(path, it.key().c_str()), "unknown field");
        }
    }
}

// The pointer leads into `object` and holds only while that stays alive and unchanged. A member
// written as null is present, so it gets a type error, not the default.
const json* Find(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

std::string Text(const json& value, const std::string& path) {
    if (!value.is_string()) {
        Fail(path, std::string("expected a text, found ") + TypeName(value));
    }
    const std::string& utf8 = value.get_ref<const std::string&>();
    if (utf8.find('\0') != std::string::npos) {
        Fail(path, "a text may not hold a zero character");
    }
    std::optional<std::string> text = Utf8ToHostText(utf8);
    if (!text) {
        Fail(path, "the text has a character that the host's code page (Windows-1252) lacks");
    }
    return *text;
}

std::string Text(const json& object, const char* name, const std::string& path, const std::string& fallback) {
    const json* value = Find(object, name);
    return value != nullptr ? Text(*value, Member(path, name)) : fallback;
}

double Number(const json& value, const std::string& path, double min, double max) {
    if (!value.is_number()) {
        Fail(path, std::string("expected a number, found ") + TypeName(value));
    }
    double number = value.get<double>();
    // Both limits are allowed. The test is written as a negation so that a NaN, for which both
    // comparisons are false, is refused too.
    if (!(number >= min && number <= max)) {
        std::ostringstream what;
        what << "the number " << number << " is outside " << min << " to " << max;
        Fail(path, what.str());
    }
    return number;
}

double Number(const json& object, const char* name, const std::string& path, double min, double max,
              double fallback) {
    const json* value = Find(object, name);
    return value != nullptr ? Number(*value, Member(path, name), min, max) : fallback;
}

int64_t Integer(const json& value, const std::string& path, int64_t min, int64_t max) {
    // The test is on the JSON type, not the value: 2.0 is stored as a floating-point number and is
    // refused as a fraction.
    if (!value.is_number_integer()) {
        Fail(path, std::string("expected a whole number, found ") +
                       (value.is_number() ? "a fraction" : TypeName(value)));
    }
    // Has to come before the conversion to int64_t: 18446744073709551615 would turn into -1 there
    // and pass a range that starts at kInt32Min.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(max)) {
        Fail(path, "the number " + value.dump() + " is outside " + std::to_string(min) + " to " +
                       std::to_string(max));
    }
    int64_t number = value.get<int64_t>();
    if (number < min || number > max) {
        Fail(path, "the number " + std::to_string(number) + " is outside " + std::to_string(min) + " to " +
                       std::to_string(max));
    }
    return number;
}

int32_t IndexInto(const json& object, const char* name, const std::string& path, std::size_t count,
                  const char* what) {
    const json* value = Find(object, name);
    if (value == nullptr) {
        return 0;
    }
    // Without this the range below would run from 0 to -1 and the error would make no sense. With
    // three items, 0 to 2 are taken.
    if (count == 0) {
        Fail(Member(path, name), std::string("there are no ") + what + " to choose from");
    }
    return static_cast<int32_t>(Integer(*value, Member(path, name), 0, static_cast<int64_t>(count) - 1));
}

std::vector<std::string> Texts(const json& object, const char* name, const std::string& path) {
    std::vector<std::string> texts;
    const json* value = Find(object, name);
    if (value == nullptr) {
        return texts;
    }
    std::string here = Member(path, name);
    RequireArray(*value, here);
    for (std::size_t i = 0; i < value->size(); ++i) {
        texts.push_back(Text((*value)[i], Element(here, i)));
    }
    return texts;
}

}  // namespace jsonfields
