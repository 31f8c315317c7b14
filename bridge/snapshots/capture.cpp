/*
 * Turns a subtree of the address space into a snapshot by joining two sources: the nodes give
 * paths and roles, the mirrors give the current values. Capture checks the starting address and
 * clears the output, then Walk goes down depth first, adding a plug-in before the controls beneath
 * it. The bridge's own nodes are refused as a start and skipped on the way down.
 */
#include "capture.h"

namespace qvbridge {

namespace {

bool UnderBridge(const std::string& address) {
    // The added slash keeps out a node whose name merely begins with the same text.
    return address == kBridgeNode || address.starts_with(std::string(kBridgeNode) + "/");
}

void Walk(const CAddressSpace& space, const std::vector<const CMirror*>& mirrors, const CNode& node,
          qvsnap::CSnapshot& out, const CLoadLinks* links) {
    if (UnderBridge(node.address)) {
        return;
    }
    if (node.kind == CNode::Kind::Control) {
        if (node.sub != Sub::Own || !qvsnap::SavedRole(node.role)) {
            return;  // a control's sub-addresses are other forms of its one value
        }
        // The node's host is an index into mirrors, so the list must match the hosts the address
        // space was built from.
        mirrors[node.host]->Read([&](const CMirrorState& s) {
            const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number);
            // A control the mirror does not hold, or holds without a value, is left out of the
            // snapshot.
            if (c == nullptr || !c->hasValue) {
                return 0;
            }
            qvsnap::CSavedControl saved;
            saved.path = node.address;
            saved.role = node.role;
            saved.raw = c->raw;
            if (c->kind == kModifier) {
                saved.kind = qvsnap::Kind::Modifier;
                saved.text = c->Display();
            } else if (c->kind == kSelector) {
                saved.kind = qvsnap::Kind::Selector;
                // The raw value is an index into the items. With 3 items, raw 5 is still saved as
                // 5, but no text is set for it.
                if (c->raw >= 0 && static_cast<std::size_t>(c->raw) < c->items.size()) {
                    saved.text = c->items[c->raw].value_or("");
                }
            } else {
                saved.kind = qvsnap::Kind::Text;
                // A text control's value is its string, so the raw number copied above is replaced
                // by 0.
                saved.raw = 0;
                saved.text = c->text.value_or("");
            }
            out.controls.push_back(std::move(saved));
            return 0;
        });
        return;
    }
    if (node.role == "plugin") {
        qvsnap::CSavedPlugIn p;
        p.path = node.address;
        p.title = node.description;
        mirrors[node.host]->Read([&](const CMirrorState& s) {
            // Only the low byte of sub counts: 0x0103 gives position 2.
            if (const CMirrorDevice* d = s.Find(node.dev)) {
                p.device = d->name;
                // The module numbers a plug-in's device by its place: the low byte is the position + 1.
                p.position = (d->sub & 0xFF) - 1;
            }
            return 0;
        });
        if (links != nullptr) {
            p.load = links->Of(node.host, node.dev, p.title);
        }
        out.plugIns.push_back(std::move(p));
    }
    // A plug-in node reaches this loop too, so the controls inside it are saved as well.
    for (const std::string& child : node.children) {
        if (const CNode* c = space.Find(child)) {
            Walk(space, mirrors, *c, out, links);
        }
    }
}

}  // namespace

bool Capture(const CAddressSpace& space, const std::vector<const CMirror*>& mirrors,
             const std::string& subtree, qvsnap::CSnapshot& out, std::string& error,
             const CLoadLinks* links) {
    std::string at = subtree.empty() ? "/" : subtree;
    // "/a/" is looked up as "/a"; the size check keeps "/" from becoming empty.
    if (at.size() > 1 && at.back() == '/') {
        at.pop_back();
    }
    if (UnderBridge(at)) {
        error = "the bridge's own nodes are not saved";
        return false;
    }
    const CNode* node = space.Find(at);
    if (node == nullptr) {
        error = "no such address: " + at;
        return false;
    }
    // The failures above leave the output untouched. From here its old contents are gone, even if
    // the call ends in false.
    out.subtree = at;
    out.plugIns.clear();
    out.controls.clear();
    Walk(space, mirrors, *node, out, links);
    // Plug-ins alone do not make a snapshot: at least one control value is needed.
    if (out.controls.empty()) {
        error = "nothing to save under " + at + (at == "/" ? " (no host read yet)" : "");
        return false;
    }
    return true;
}

}  // namespace qvbridge
