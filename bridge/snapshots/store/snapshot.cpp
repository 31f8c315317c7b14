/*
 * Turns a snapshot into JSON text and back, and settles small questions about roles, kinds and
 * chain places. Reading has two ways in: FromJson parses the whole document and checks it field by
 * field, while PlugInsFromJson runs an event parser that stops once the plug-in list is complete.
 * Both hand the list to ParsePlugIns, so an entry is held to the same rules either way. ToJson
 * writes its text by hand, so a field added or renamed there has to be matched in the readers.
 * Failures come back as false with a text that names the field.
 */
#include "snapshot.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace qvsnap {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kFormat = "quorvantis-snapshot";
// Version 1 throughout: the plug-ins' `position` and `load` came later as optional fields, which readers that
// do not know them pass over, so that files stay readable both ways.
constexpr int kVersion = 1;
// A chain position the module can number (its device numbers hold positions 0 to 254).
constexpr std::int64_t kMaxPosition = 254;

// Compares against KindName, the same words ToJson writes, so writer and reader cannot drift
// apart. `out` stays untouched when nothing matches.
bool ParseKind(const std::string& name, Kind& out) {
    for (Kind k : {Kind::Modifier, Kind::Selector, Kind::Text}) {
        if (name == KindName(k)) {
            out = k;
            return true;
        }
    }
    return false;
}

// The field `name` of `j` as a text; false with the reason.
bool TextField(const json& j, const char* name, const std::string& where, std::string& out,
               std::string& error, bool required = true) {
    auto it = j.find(name);
    if (it == j.end()) {
        if (required) {
            error = where + "." + name + ": missing";
        }
        // An absent optional field is a success that leaves `out` as it was, so the default in the
        // caller's struct stands.
        return !required;
    }
    // Optional means it may be absent, not that it may have another type: a null or a number here
    // fails even when `required` is false.
    if (!it->is_string()) {
        error = where + "." + name + ": expected a text, found " + it->type_name();
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool IsAddress(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// Appends to `out` and stops at the first bad entry, with the entries before it already added; the
// list counts only when the result is true.
bool ParsePlugIns(const json& plugIns, std::vector<CSavedPlugIn>& out, std::string& error) {
    if (!plugIns.is_array()) {
        error = "snapshot.plugIns: expected a list";
        return false;
    }
    for (std::size_t k = 0; k < plugIns.size(); ++k) {
        const json& e = plugIns[k];
        std::string where = "plugIns[" + std::to_string(k) + "]";
        if (!e.is_object()) {
            error = where + ": expected an object";
            return false;
        }
        CSavedPlugIn p;
        if (!TextField(e, "path", where, p.path, error) || !TextField(e, "title", where, p.title, error) ||
            !TextField(e, "device", where, p.device, error, false) ||
            !TextField(e, "load", where, p.load, error, false)) {
            return false;
        }
        if (auto position = e.find("position"); position != e.end()) {
            // The range is tested on 64 bits before the value is narrowed to int below. An
            // unsigned number too large for int64 turns negative in the conversion and is refused
            // by the same test; 3.0 is a float to the parser and is refused as well.
            if (!position->is_number_integer() || position->get<std::int64_t>() < 0 ||
                position->get<std::int64_t>() > kMaxPosition) {
                error = where + ".position: expected a whole number 0.." + std::to_string(kMaxPosition);
                return false;
            }
            p.position = position->get<int>();
        }
        if (!IsAddress(p.path)) {
            error = where + ".path: \"" + p.path + "\" is not an address";
            return false;
        }
        out.push_back(std::move(p));
    }
    return true;
}

// Builds the document's "plugIns" value alone and stops the parse when it ends: a large snapshot's controls
// come after it and are not read.
class CPlugInsOnly : public nlohmann::json_sax<json> {
  public:
    // m_stack holds pointers into this value, so the object must stay where it is while the parse
    // runs.
    json value;
    // Set only when the value is complete. A text that breaks off inside the list leaves it false,
    // and the half-built list is not used.
    bool found = false;

    bool null() override { return Value(nullptr); }
    bool boolean(bool v) override { return Value(v); }
    bool number_integer(number_integer_t v) override { return Value(v); }
    bool number_unsigned(number_unsigned_t v) override { return Value(v); }
    bool number_float(number_float_t v, const string_t&) override { return Value(v); }
    bool string(string_t& v) override { return Value(v); }
    // JSON text has no binary values; the interface demands the method all the same.
    bool binary(binary_t&) override { return Value(nullptr); }
    bool start_object(std::size_t) override { return Open(json::object()); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool key(string_t& k) override {
        // Depth 1 is the document's own object, so a "plugIns" key nested deeper does not start
        // the capture.
        if (m_depth == 1) {
            m_capturing = k == "plugIns";
        } else if (m_capturing) {
            // One remembered key is enough without a stack: a value follows its key directly, and
            // Put and Open use it before another key can arrive.
            m_key = k;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Takes a scalar. Returning false from an event ends the parse, which is how the capture stops
    // early without an error.
    bool Value(json v) {
        if (!m_capturing) {
            return true;
        }
        if (m_stack.empty()) {  // a plugIns that is not a list: kept as it is, for the reason
            value = std::move(v);
            found = true;
            return false;
        }
        Put(std::move(v));
        return true;
    }
    void Put(json v) {
        json& top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
        } else {
            top[m_key] = std::move(v);
        }
    }
    // For {"plugIns":[{"path":"/Keys/EQ"}]} the root object makes the depth 1 and the key starts
    // the capture. The list makes it 2 and becomes `value`, with its address on the stack. The
    // entry makes it 3, is appended to the list and goes on the stack too, so the path lands in
    // it. Its end pops it, and the list's end empties the stack and stops the parse.
    bool Open(json empty) {
        ++m_depth;
        if (!m_capturing || m_depth < 2) {
            return true;
        }
        if (m_stack.empty()) {
            value = std::move(empty);
            m_stack.push_back(&value);
        } else {
            Put(std::move(empty));
            json& top = *m_stack.back();
            // The pointer must be to the element inside its parent, not to the copy passed in. It
            // stays valid because a container grows only while it is on top of the stack, when
            // pointers to its earlier children are already popped.
            m_stack.push_back(top.is_array() ? &top.back() : &top[m_key]);
        }
        return true;
    }
    bool Close() {
        // Counted outside the capture too, since key() relies on the depth to recognise the
        // document's own fields.
        --m_depth;
        if (!m_capturing || m_stack.empty()) {
            return true;
        }
        m_stack.pop_back();
        if (m_stack.empty()) {
            found = true;
            return false;  // its end: nothing after it is needed
        }
        return true;
    }

    int m_depth = 0;
    bool m_capturing = false;
    std::string m_key;
    std::vector<json*> m_stack;
};

}  // namespace

bool PlugInsFromJson(std::string_view text, std::vector<CSavedPlugIn>& out, std::string& error) {
    CPlugInsOnly sax;
    // The parser's own result is left aside: it is false both for a broken text and for the
    // deliberate stop, so `found` decides.
    json::sax_parse(text, &sax);
    // ParsePlugIns only appends, so entries from an earlier call have to go first, also when the
    // file turns out to have none.
    out.clear();
    if (!sax.found) {
        return true;  // none, or a file that does not read: it has nothing to give
    }
    // Only the list is judged here; the format and version fields are not looked at, as they are
    // in FromJson.
    return ParsePlugIns(sax.value, out, error);
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Modifier:
            return "modifier";
        case Kind::Selector:
            return "selector";
        case Kind::Text:
            return "text";
    }
    // Reached only by a value outside the enum. With no default case, a compiler can warn when a
    // new Kind has no word here.
    return "text";
}

int PositionOf(const CSavedPlugIn& plugIn) {
    if (plugIn.position >= 0) {
        return plugIn.position;
    }
    const std::string_view prefix = "PlugIn ";
    std::string_view rest = plugIn.device;
    // The prefix is 7 characters and one to three digits may follow, so `n` cannot pass 999 or
    // overflow. "PlugIn 12" gives 12; "PlugIn ", "PlugIn 1a" and "PlugIn 255" give -1.
    if (!rest.starts_with(prefix) || rest.size() == prefix.size() || rest.size() > prefix.size() + 3) {
        return -1;
    }
    int n = 0;
    for (char c : rest.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n <= kMaxPosition ? n : -1;
}

void CarryLoadItems(CSnapshot& now, const std::vector<CSavedPlugIn>& before) {
    for (CSavedPlugIn& p : now.plugIns) {
        for (const CSavedPlugIn& b : before) {
            // The load test sits in the inner loop so that the first match with a known item wins,
            // while a match without one lets the search go on. Two plug-ins whose place is
            // unknown, both -1, count as standing in the same place.
            if (p.load.empty() && b.path == p.path && b.title == p.title && PositionOf(b) == PositionOf(p)) {
                p.load = b.load;
            }
        }
    }
}

// A list of what is kept, not of what is left out: a role not named here is dropped.
bool SavedRole(const std::string& role) {
    return role == "tempo" || role == "bank" || role == "performance" || role == "program" ||
           role == "parameter" || role == "control";
}

int SelectorStage(const std::string& role) {
    if (role == "bank") {
        return 0;
    }
    if (role == "performance") {
        return 1;
    }
    if (role == "program") {
        return 2;
    }
    // -1 sorts ahead of the bank's 0, so a caller that orders by stage has to set these controls
    // apart first.
    return -1;
}

std::string ToJson(const CSnapshot& s) {
    // One entry a line: a file that people may read and mend by hand, without the size of full indenting. Made
    // as text, not as a document first: a large host's snapshot is tens of thousands of entries.
    auto text = [](const std::string& t) {
        // -1 keeps the text on one line and `false` leaves non-ASCII characters as they are. With
        // `replace`, bytes that are not UTF-8 become the replacement character; the default
        // handler would throw and lose the whole snapshot.
        return json(t).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    std::string out;
    // An estimate to spare repeated regrowth, not a limit: 10,000 controls reserve 960,128 bytes,
    // and the string still grows if the paths are longer.
    out.reserve(128 + s.controls.size() * 96);
    out += "{\n  \"format\": \"" + std::string(kFormat) + "\",\n  \"version\": " + std::to_string(kVersion) +
           ",\n  \"name\": " + text(s.name) + ",\n  \"subtree\": " + text(s.subtree) +
           ",\n  \"saved\": " + text(s.saved) + ",\n  \"plugIns\": [";
    for (std::size_t k = 0; k < s.plugIns.size(); ++k) {
        const CSavedPlugIn& p = s.plugIns[k];
        out += k == 0 ? "\n    " : ",\n    ";
        out += "{\"path\":" + text(p.path) + ",\"title\":" + text(p.title) + ",\"device\":" + text(p.device);
        // An unknown place is left out, not written as -1, which ParsePlugIns would refuse; on
        // reading, the absent field gives -1 again.
        if (p.position >= 0) {
            out += ",\"position\":" + std::to_string(p.position);
        }
        if (!p.load.empty()) {
            out += ",\"load\":" + text(p.load);
        }
        out += "}";
    }
    out += s.plugIns.empty() ? "],\n  \"controls\": [" : "\n  ],\n  \"controls\": [";
    for (std::size_t k = 0; k < s.controls.size(); ++k) {
        const CSavedControl& c = s.controls[k];
        out += k == 0 ? "\n    " : ",\n    ";
        out += "{\"path\":";
        out += text(c.path);
        out += ",\"role\":";
        out += text(c.role);
        out += ",\"kind\":\"";
        out += KindName(c.kind);
        out += '"';
        // A text control has no raw value in the file, and FromJson does not look for one: it
        // comes back as 0.
        if (c.kind != Kind::Text) {
            out += ",\"raw\":";
            out += std::to_string(c.raw);
        }
        out += ",\"text\":";
        out += text(c.text);
        out += '}';
    }
    out += s.controls.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

bool FromJson(std::string_view text, CSnapshot& out, std::string& error) {
    json j;
    try {
        // Parsing may throw, so it is caught here and turned into the same false-with-reason as
        // the other failures.
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." -> from "line" on.
        std::string what = e.what();
        std::size_t at = what.find("line ");
        error = "not JSON: " + (at != std::string::npos ? what.substr(at) : what);
        return false;
    }
    if (!j.is_object()) {
        error = std::string("expected an object, found ") + j.type_name();
        return false;
    }
    std::string format;
    if (!TextField(j, "format", "snapshot", format, error)) {
        return false;
    }
    // Checked before the rest, so that some other JSON file is reported as such and not as a
    // snapshot with a missing field.
    if (format != kFormat) {
        error = "snapshot.format: \"" + format + "\" is not " + kFormat;
        return false;
    }
    auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer()) {
        error = "snapshot.version: expected a number";
        return false;
    }
    if (version->get<std::int64_t>() != kVersion) {
        error = "snapshot.version: " + version->dump() + " is newer than this program reads (" +
                std::to_string(kVersion) + ")";
        return false;
    }
    // Filled apart from `out` and moved there only at the end, so a failed read leaves the
    // caller's snapshot as it was.
    CSnapshot s;
    if (!TextField(j, "name", "snapshot", s.name, error, false) ||
        !TextField(j, "subtree", "snapshot", s.subtree, error) ||
        !TextField(j, "saved", "snapshot", s.saved, error, false)) {
        return false;
    }
    if (!IsAddress(s.subtree)) {
        error = "snapshot.subtree: \"" + s.subtree + "\" is not an address";
        return false;
    }
    if (auto plugIns = j.find("plugIns"); plugIns != j.end() && !ParsePlugIns(*plugIns, s.plugIns, error)) {
        return false;
    }
    auto controls = j.find("controls");
    // Unlike plugIns, the list must be there, though it may be empty.
    if (controls == j.end() || !controls->is_array()) {
        error = "snapshot.controls: expected a list";
        return false;
    }
    s.controls.reserve(controls->size());
    for (std::size_t k = 0; k < controls->size(); ++k) {
        const json& e = (*controls)[k];
        std::string where = "controls[" + std::to_string(k) + "]";
        if (!e.is_object()) {
            error = where + ": expected an object";
            return false;
        }
        CSavedControl c;
        std::string kind;
        // The role is taken as it stands, without asking SavedRole.
        if (!TextField(e, "path", where, c.path, error) || !TextField(e, "role", where, c.role, error) ||
            !TextField(e, "kind", where, kind, error) || !TextField(e, "text", where, c.text, error, false)) {
            return false;
        }
        if (!IsAddress(c.path)) {
            error = where + ".path: \"" + c.path + "\" is not an address";
            return false;
        }
        if (!ParseKind(kind, c.kind)) {
            error = where + ".kind: \"" + kind + "\" is none of modifier, selector, text";
            return false;
        }
        if (c.kind != Kind::Text) {
            auto raw = e.find("raw");
            if (raw == e.end() || !raw->is_number_integer()) {
                error = where + ".raw: expected a whole number";
                return false;
            }
            std::int64_t v = raw->get<std::int64_t>();
            // Both limits fit an int32, so the cast below loses nothing. A raw value of 70000 is
            // refused for a modifier and accepted for a selector.
            std::int64_t high = c.kind == Kind::Modifier ? 65535 : 0x7FFFFFFF;
            if (v < 0 || v > high) {
                error = where + ".raw: " + std::to_string(v) + " is outside 0.." + std::to_string(high);
                return false;
            }
            c.raw = static_cast<std::int32_t>(v);
        }
        s.controls.push_back(std::move(c));
    }
    out = std::move(s);
    return true;
}

std::string UtcNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order. Both forms fill the caller's own
    // struct, where plain gmtime would share one buffer between threads.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // "2027-01-03T09:12:00Z" takes 20 characters and the closing zero.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace qvsnap
