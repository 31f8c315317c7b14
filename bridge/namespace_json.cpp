#include "namespace_json.h"

#include <algorithm>

#include "midi/midi_nodes.h"

namespace qvbridge {

using json = nlohmann::ordered_json;

json ValueJson(const CValue& value) {
    switch (value.type) {
        case 'f':
            return value.f;
        case 'i':
            return value.i;
        default:
            return value.s;
    }
}

namespace {

const char* KindName(std::int32_t kind) {
    return kind == kModifier ? "modifier" : kind == kSelector ? "selector" : "text";
}

std::string Segment(const std::string& address) {
    return address.substr(address.rfind('/') + 1);
}

json Items(const CMirrorControl& c, std::int32_t from) {
    json items = json::array();
    const std::int32_t count =
        std::max<std::int32_t>(c.maxItem + 1, static_cast<std::int32_t>(c.items.size()));
    for (std::int32_t k = from; k < count; ++k) {
        items.push_back(ItemText(c, k));
    }
    return items;
}

void ControlAttributes(json& j, const CNode& node, const CMirrorControl& c) {
    const Action action = ActionOf(node);
    j["QV_KIND"] = KindName(c.kind);
    j["QV_ID"] = json::array({node.dev, node.in, c.kind, c.number});
    if (c.hasValue) {
        j["QV_DISPLAY"] = c.Display();
    }
    if (c.kind == kSelector && (node.sub == Sub::Own || node.sub == Sub::Text)) {
        j["QV_ITEMS"] = Items(c, 0);
    }
    switch (action) {
        case Action::None:
            // Takes no change and carries no value: nothing to set, nothing to read.
            j["ACCESS"] = 0;
            return;
        case Action::Trigger:
            // Every write acts: an impulse without a value, so that no client sends a value back to it.
            j["TYPE"] = "I";
            j["ACCESS"] = 2;
            return;
        case Action::Choice:
            // Every write of an item acts (item 0 is the prompt): write-only, offered by name.
            j["TYPE"] = "s";
            j["RANGE"] = json::array({{{"VALS", Items(c, 1)}}});
            j["ACCESS"] = 2;
            return;
        case Action::Value:
            break;
    }
    j["TYPE"] = TypeOf(c, node.sub);
    if (auto v = ValueOf(c, node.sub)) {
        j["VALUE"] = json::array({ValueJson(*v)});
    }
    switch (node.sub) {
        case Sub::Own:
            if (c.kind == kModifier) {
                j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 1.0}}});
                j["CLIPMODE"] = json::array({"both"});
            } else if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"VALS", Items(c, 0)}}});
                j["QV_INDEX"] = c.raw;
            }
            j["ACCESS"] = c.hasValue ? 3 : 2;
            break;
        case Sub::Raw:
            if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", std::max(c.maxItem, 0)}}});
            } else {
                j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", 65535}}});
            }
            j["CLIPMODE"] = json::array({"both"});
            j["ACCESS"] = 3;
            break;
        case Sub::Bpm:
            j["RANGE"] = json::array({{{"MIN", kMinBpm}, {"MAX", kMaxBpm}}});
            j["CLIPMODE"] = json::array({"both"});
            j["UNIT"] = json::array({"time.bpm"});
            j["ACCESS"] = 3;
            break;
        case Sub::Step:
            j["RANGE"] = json::array({{{"MIN", -1.0}, {"MAX", 1.0}}});
            j["ACCESS"] = 2;
            break;
        case Sub::Text:
            if (c.kind == kSelector) {
                j["RANGE"] = json::array({{{"VALS", Items(c, 0)}}});
            }
            j["ACCESS"] = 1;
            break;
    }
}

void SnapshotAttributes(json& j, const CNode& node, const CBridgeState& state) {
    if (node.role == "snapshot-current") {
        j["TYPE"] = "s";
        j["VALUE"] = json::array({state.snapshot});
        j["ACCESS"] = 1;
    } else if (node.role == "snapshot-select") {
        // A choice of the snapshots, by name or by number (a program change picks the one of its number).
        // Every write recalls: write-only, so that no client sends a value back to it (the one recalled last
        // is at /bridge/snapshot/current).
        const std::vector<std::string> none;
        const std::vector<std::string>& names = state.snapshots != nullptr ? *state.snapshots : none;
        j["TYPE"] = "s";
        j["RANGE"] = json::array({{{"VALS", names}}});
        j["QV_ITEMS"] = names;
        j["ACCESS"] = 2;
    } else if (node.role == "recall") {
        // A trigger: writing it recalls; its value, when one is sent, is the fade's length.
        j["TYPE"] = "f";
        j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 3600.0}}});
        j["UNIT"] = json::array({"time.s"});
        j["ACCESS"] = 2;
    } else {
        j["TYPE"] = "s";
        j["ACCESS"] = 2;
    }
}

}  // namespace

Action ActionOf(const CNode& node) {
    if (node.kind != CNode::Kind::Control || node.sub != Sub::Own) {
        return Action::Value;
    }
    if (node.role == "unload") {
        return Action::Trigger;
    }
    if (node.role == "load") {
        return Action::Choice;
    }
    if (node.role == "position") {
        return Action::None;
    }
    return Action::Value;
}

json NodeJson(const CNamespaceView& view, const CNode& node, bool contents, int depth, bool subs) {
    json j = json::object();
    j["FULL_PATH"] = node.address;
    j["DESCRIPTION"] = node.description;
    j["QV_ROLE"] = node.role;
    switch (node.kind) {
        case CNode::Kind::Container:
            j["ACCESS"] = 0;
            if (node.role == "host" && node.shape == "stale") {
                j["QV_STALE"] = true;  // the host does not answer now: what is shown may be out of date
            }
            break;
        case CNode::Kind::Control:
            view.mirrors[node.host]->Read([&](const CMirrorState& s) {
                if (const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number)) {
                    ControlAttributes(j, node, *c);
                }
                return 0;
            });
            break;
        case CNode::Kind::Learning:
            j["TYPE"] = "i";
            j["VALUE"] = json::array({view.state.learning ? 1 : 0});
            j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", 1}, {"VALS", {0, 1}}}});
            j["CLIPMODE"] = json::array({"both"});
            j["ACCESS"] = 3;
            break;
        case CNode::Kind::Learn:
            j["TYPE"] = "s";
            j["VALUE"] = json::array({view.state.learn});
            j["ACCESS"] = 1;
            break;
        case CNode::Kind::Midi:
            midi::NodeAttributes(j, view, node);
            break;
        case CNode::Kind::Snapshot:
            SnapshotAttributes(j, node, view.state);
            break;
    }
    // A control's children are its value sub-addresses: shown only to a client that asks for them, so that
    // every method is a leaf.
    const bool shown = !node.children.empty() && (subs || node.kind != CNode::Kind::Control);
    if (contents && shown) {
        if (depth == 0) {
            j["QV_CUT"] = node.children.size();
            return j;
        }
        json c = json::object();
        for (const std::string& child : node.children) {
            if (const CNode* n = view.space.Find(child)) {
                c[Segment(child)] =
                    NodeJson(view, *n, true, depth == kAllLevels ? kAllLevels : depth - 1, subs);
            }
        }
        j["CONTENTS"] = std::move(c);
    }
    return j;
}

std::optional<CValue> NodeValue(const CNamespaceView& view, const CNode& node) {
    switch (node.kind) {
        case CNode::Kind::Container:
            return std::nullopt;
        case CNode::Kind::Learning:
            return CValue{'i', 0, view.state.learning ? 1 : 0, {}};
        case CNode::Kind::Learn:
            return CValue{'s', 0, 0, view.state.learn};
        case CNode::Kind::Midi:
            return midi::NodeValueOf(view, node);
        case CNode::Kind::Snapshot:
            return node.role == "snapshot-current"
                       ? std::optional<CValue>(CValue{'s', 0, 0, view.state.snapshot})
                       : std::nullopt;
        case CNode::Kind::Control:
            break;
    }
    if (ActionOf(node) != Action::Value) {
        return std::nullopt;
    }
    return view.mirrors[node.host]->Read([&](const CMirrorState& s) -> std::optional<CValue> {
        const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number);
        return c != nullptr ? ValueOf(*c, node.sub) : std::nullopt;
    });
}

}  // namespace qvbridge
