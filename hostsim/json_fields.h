// Checked reading of a JSON document's fields: each reader throws a CFieldError that names the field's path
// ("tracks[1].banks[0]") and what is wrong, so that a bad file gets one clear error and loads nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jsonfields {

using json = nlohmann::json;

// A bad field: where it is and what is wrong.
struct CFieldError {
    std::string path;
    std::string what;
};

// Throws the CFieldError of the field at path (the document itself when path is empty).
[[noreturn]] void Fail(const std::string& path, std::string what);

// The path of an object's member and of an array's element.
std::string Member(const std::string& path, const char* name);
std::string Element(const std::string& path, std::size_t index);

const char* TypeName(const json& value);
void RequireObject(const json& value, const std::string& path);
void RequireArray(const json& value, const std::string& path);
// Every field of the object must be one of `known`: a misspelt field is an error, not a silent default.
void CheckFields(const json& object, const std::string& path, std::initializer_list<const char*> known);
// The member, or null.
const json* Find(const json& object, const char* name);

// A text in the host's code page (Windows-1252), from UTF-8 without a zero character.
std::string Text(const json& value, const std::string& path);
std::string Text(const json& object, const char* name, const std::string& path, const std::string& fallback);
// A number from min to max.
double Number(const json& value, const std::string& path, double min, double max);
double Number(const json& object, const char* name, const std::string& path, double min, double max,
              double fallback);
// A whole number from min to max.
int64_t Integer(const json& value, const std::string& path, int64_t min, int64_t max);

inline constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// An index into a list of `count` items: 0 when the list is empty and nothing was given.
int32_t IndexInto(const json& object, const char* name, const std::string& path, std::size_t count,
                  const char* what);
// A list of texts; empty when the member is absent.
std::vector<std::string> Texts(const json& object, const char* name, const std::string& path);

}  // namespace jsonfields
