#include "namespace_json.h"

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

void ControlAttributes(json& j, const CNode& node, const CMirrorControl& c) {
    j["TYPE"] = TypeOf(c, node.sub);
    if (auto v = ValueOf(c, node.sub)) {
        j["VALUE"] = json::array({ValueJson(*v)});
    }
    j["QV_KIND"] = KindName(c.kind);
    j["QV_ID"] = json::array({node.dev, node.in, c.kind, c.number});
    if (c.hasValue) {
        j["QV_DISPLAY"] = c.Display();
    }
    switch (node.sub) {
        case Sub::Own:
            if (c.kind == kModifier) {
                j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 1.0}}});
                j["CLIPMODE"] = "both";
                j["ACCESS"] = 3;
            } else if (c.kind == kSelector) {
                json vals = json::array();
                for (std::int32_t k = 0; k <= c.maxItem && k < static_cast<std::int32_t>(c.items.size());
                     ++k) {
                    vals.push_back(k);
                }
                j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", std::max(c.maxItem, 0)}, {"VALS", vals}}});
                j["CLIPMODE"] = "both";
                j["ACCESS"] = 3;
            } else {
                j["ACCESS"] = 3;
            }
            break;
        case Sub::Raw:
            j["RANGE"] = json::array({{{"MIN", 0}, {"MAX", 65535}}});
            j["CLIPMODE"] = "both";
            j["ACCESS"] = 3;
            break;
        case Sub::Bpm:
            j["RANGE"] = json::array({{{"MIN", 1.0}, {"MAX", 281.0}}});
            j["CLIPMODE"] = "both";
            j["UNIT"] = "time.bpm";
            j["ACCESS"] = 3;
            break;
        case Sub::Step:
            j["RANGE"] = json::array({{{"MIN", -1.0}, {"MAX", 1.0}}});
            j["ACCESS"] = 2;
            break;
        case Sub::Text:
            j["ACCESS"] = 1;
            break;
    }
    if (c.kind == kSelector && (node.sub == Sub::Own || node.sub == Sub::Text)) {
        json items = json::array();
        for (const auto& item : c.items) {
            items.push_back(item.value_or(""));
        }
        j["QV_ITEMS"] = items;
        if (node.sub == Sub::Text) {
            j["RANGE"] = json::array({{{"VALS", items}}});
        }
    }
}

void SnapshotAttributes(json& j, const CNode& node, const CBridgeState& state) {
    if (node.role == "snapshot-current") {
        j["TYPE"] = "s";
        j["VALUE"] = json::array({state.snapshot});
        j["ACCESS"] = 1;
    } else if (node.role == "recall") {
        // A trigger: writing it recalls; its value, when one is sent, is the fade's length.
        j["TYPE"] = "f";
        j["RANGE"] = json::array({{{"MIN", 0.0}, {"MAX", 3600.0}}});
        j["UNIT"] = "time.s";
        j["ACCESS"] = 2;
    } else {
        j["TYPE"] = "s";
        j["ACCESS"] = 2;
    }
}

}  // namespace

json NodeJson(const CNamespaceView& view, const CNode& node, bool contents, int depth) {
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
    if (contents && !node.children.empty()) {
        if (depth == 0) {
            j["QV_CUT"] = node.children.size();
            return j;
        }
        json c = json::object();
        for (const std::string& child : node.children) {
            if (const CNode* n = view.space.Find(child)) {
                c[Segment(child)] = NodeJson(view, *n, true, depth == kAllLevels ? kAllLevels : depth - 1);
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
    return view.mirrors[node.host]->Read([&](const CMirrorState& s) -> std::optional<CValue> {
        const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number);
        return c != nullptr ? ValueOf(*c, node.sub) : std::nullopt;
    });
}

}  // namespace qvbridge
