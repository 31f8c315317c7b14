// The host's tree as quorvantis-ctl snapshot reads it on its own: every device's controls with their values
// and items, by readable address, its tracks and plug-ins, and the link it reads them over.
#include <algorithm>

#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "readable.h"
#include "snapshot_parts.h"

namespace qvctl::snapshot {

using CPNS::Osc::Encode;
using CPNS::Osc::Entry;
using CPNS::Osc::MessageId;

// Reads the host into one CReadTree, and holds the helpers that save, recall and chain making
// share. Devices, inputs, controls and values are read over the link first; the readable addresses
// are worked out from them afterwards and become the keys of the maps. Each CPlaced points at a
// control inside the tree of the same result, so the CReadTree must outlive every use of its
// entries.
CReadTree ReadTree(CLink& link, const COptions& o) {
    CExplorer ex(link);
    CReadTree r;
    r.tree = ex.Devices();
    for (CDevice& d : r.tree.devices) {
        ex.Inputs(d);
        std::vector<CInput*> inputs;
        for (CInput& in : d.inputs) {
            inputs.push_back(&in);
        }
        ex.Controls(d.dev, inputs);
        for (CInput& in : d.inputs) {
            for (CControl& c : in.controls) {
                c.SetValue(ex.Value(d.dev, in.number, c.kind, c.number, 0));
                if (c.kind == kSelector) {
                    // The option can raise the limit but not lower it: 200 still asks for 1024,
                    // 5000 asks for 5000.
                    ex.Items(d.dev, in.number, c, std::max(o.items, 1024));
                }
            }
        }
    }
    // Must follow the loop above: the addresses depend on text values, as a caption names its
    // plug-in.
    CReadableTree readable(r.tree);
    for (const CDevice& d : r.tree.devices) {
        std::string at = readable.OfDevice(d.dev);
        if (!at.empty() && readable.Find(at).role == qvnaming::Role::PlugIn) {
            r.plugIns[at] = readable.Find(at).description;
            r.plugInDevices[at] = d.dev;
        }
        if (!at.empty() && readable.Find(at).role == qvnaming::Role::Track) {
            r.tracks[at] = d.dev;
        }
        for (const CInput& in : d.inputs) {
            for (const CControl& c : in.controls) {
                std::string address = readable.OfControl(d.dev, in.number, c.kind, c.number);
                // A control without an address stays out of the map, so it is neither saved nor
                // found by a recall.
                if (!address.empty()) {
                    r.controls[address] = {d.dev,  in.number,
                                           c.kind, c.number,
                                           &c,     qvnaming::RoleName(readable.Find(address).role)};
                }
            }
        }
    }
    return r;
}

// An empty result means either that no item has this number or that the item has no text.
std::string ItemTextOf(const CControl& c, std::int32_t item) {
    for (const CItem& i : c.ItemList()) {
        if (i.item == item) {
            return i.text.value_or("");
        }
    }
    return {};
}

// The character after the prefix must be a slash: "/Keys" covers "/Keys/Synth" but not "/Keys2".
// The subtree must therefore come without a trailing slash, except for "/" itself.
bool Under(const std::string& address, const std::string& subtree) {
    return subtree == "/" || address == subtree ||
           (address.starts_with(subtree) && address[subtree.size()] == '/');
}

std::unique_ptr<CLink> Connect(const COptions& o) {
    CLinkSettings s;
    s.host = o.host;
    s.replyTimeout = o.replyTimeout;
    s.attempts = o.attempts;
    auto link = std::make_unique<CLink>(s);
    if (!o.token.empty()) {
        link->Authenticate(o.token);
    }
    return link;
}

// Only sends; whether it took effect has to be seen in a later read of the host.
void SendSelector(CLink& link, const CPlaced& p, std::int32_t item) {
    link.Send(Encode(Entry(MessageId::Selector), {p.dev, p.in, p.number, 0, item}));
}

}  // namespace qvctl::snapshot
