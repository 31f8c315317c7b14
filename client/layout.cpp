/*
 * Copies a controller's tree into the plain structures that the address layout reads. List order
 * is kept throughout, because siblings with the same name are numbered in that order.
 */
#include "layout.h"

namespace qvclient {

const std::set<std::string>& ReservedTop() {
    static const std::set<std::string> reserved = {"bridge"};
    return reserved;
}

qvnaming::CLayoutDevice LayoutOf(const CRemoteDevice& d) {
    qvnaming::CLayoutDevice ld;
    ld.dev = d.dev;
    ld.parent = d.parent;
    ld.name = d.name;
    ld.inputs.reserve(d.inputs.size());
    for (const CRemoteInput& i : d.inputs) {
        qvnaming::CLayoutInput li;
        li.number = i.number;
        li.name = i.name;
        li.controls.reserve(i.controls.size());
        for (const CRemoteControl& c : i.controls) {
            li.controls.push_back({c.kind, c.number, c.name, c.Caption()});
        }
        ld.inputs.push_back(std::move(li));
    }
    return ld;
}

// A complete child of a skipped device is still copied here. Layout walks down from the devices
// with parent 0, so it does not reach such a child.
qvnaming::CLayoutHost LayoutOf(const CRemoteTree& tree, bool completeOnly) {
    qvnaming::CLayoutHost host;
    host.devices.reserve(tree.devices.size());
    for (const CRemoteDevice& d : tree.devices) {
        if (completeOnly && !d.complete) {
            continue;
        }
        host.devices.push_back(LayoutOf(d));
    }
    return host;
}

}  // namespace qvclient
