// What quorvantis-ctl prints: the readable form for people and the JSON form for scripts, of the tree, a
// value and a push.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tree.h"

namespace qvctl {

// A control's value as people read it: "1.26 kHz" (raw 39321, 60.0%); item 1 "Warm Pad"; (no value).
std::string ReadableValue(std::int32_t kind, const CValue& value);
nlohmann::json JsonValue(std::int32_t kind, const CValue& value);

std::string ReadableTree(const CTree& tree, const std::vector<std::int32_t>& shown);
nlohmann::json JsonTree(const CTree& tree, const std::vector<std::int32_t>& shown);

// A push with the arguments its address carries (the host is checked like any peer).
bool WellFormedPush(const CReply& push);

// One push; the tree gives the names (a push for something it does not know shows numbers).
std::string ReadablePush(const CTree& tree, const CReply& push);
nlohmann::json JsonPush(const CTree& tree, const CReply& push);
// The value a refresh carries, in the form of its kind.
CValue RefreshValue(const CReply& push);
// The path a push concerns, "" when it has none (declarations).
std::string PushPath(const CTree& tree, const CReply& push);

// Texts quoted as C strings, so that blanks and control characters show.
std::string Quoted(const std::optional<std::string>& text);

}  // namespace qvctl
