/*
 * Presents the MIDI branch of the address space: a fixed list of nodes, plus the attributes and
 * value of each, read from the MIDI service through the view. NodeAttributes takes its VALUE from
 * NodeValueOf, so the JSON and a plain value read agree. Nodes are told apart by address, and
 * nothing is stored here.
 */
#include "midi_nodes.h"

#include "midi_service.h"

namespace qvbridge::midi {

std::vector<CNode> Nodes() {
    auto node = [](const char* address, CNode::Kind kind, const char* role, const char* description) {
        CNode n;
        n.address = address;
        n.kind = kind;
        n.role = role;
        n.description = description;
        return n;
    };
    return {
        node(kMidiNode, CNode::Kind::Container, "midi", "MIDI controllers: learn, forget and the mappings"),
        node(kMidiLearnNode, CNode::Kind::Midi, "midi-learn",
             "write a control's address: the next MIDI control message maps it (an empty text: the control "
             "touched in the host's window); reads the address being learnt"),
        node(kMidiForgetNode, CNode::Kind::Midi, "midi-forget",
             "write a control's address to remove its mappings"),
        node(kMidiMappingsNode, CNode::Kind::Midi, "midi-mappings", "the MIDI map, as its file holds it"),
    };
}

std::optional<CValue> NodeValueOf(const CNamespaceView& view, const CNode& node) {
    if (view.state.midi == nullptr)
        return std::nullopt;
    // Reads as empty both when nothing is being learnt and when the touched control is awaited.
    if (node.address == kMidiLearnNode)
        return CValue{'s', 0, 0, view.state.midi->Learning().value_or("")};
    if (node.address == kMidiMappingsNode)
        return CValue{'s', 0, 0, view.state.midi->MappingsText()};
    return std::nullopt;
}

void NodeAttributes(nlohmann::ordered_json& j, const CNamespaceView& view, const CNode& node) {
    j["TYPE"] = "s";
    // Forget is write-only (2), so it leaves before a VALUE is looked for.
    if (node.address == kMidiForgetNode) {
        j["ACCESS"] = 2;
        return;
    }
    if (auto v = NodeValueOf(view, node))
        j["VALUE"] = nlohmann::ordered_json::array({v->s});
    // 3 is read and write, 1 read only.
    j["ACCESS"] = node.address == kMidiLearnNode ? 3 : 1;
}

}  // namespace qvbridge::midi
