/*
 * Gives the nodes of a device tree their readable addresses and looks them up both ways. The
 * constructor lays out the whole tree once; Find then goes from an address to its node, and the Of
 * methods go from numbers to an address through two maps. Later changes to the tree do not reach
 * these addresses.
 */
#include "readable.h"

#include "address.h"
#include "layout.h"
#include "name_lookup.h"

namespace qvctl {

CReadableTree::CReadableTree(const CTree& tree) {
    // The bridge's reserved top segments are left free here too, so that the addresses are the bridge's.
    m_nodes = qvnaming::Layout({qvclient::LayoutOf(tree, false)}, qvclient::ReservedTop());
    for (const qvnaming::CPlacedNode& n : m_nodes) {
        if (n.kind != 0) {
            m_controls.emplace(std::tuple(n.dev, n.in, n.kind, n.number), n.address);
        } else {
            // The flag in the key keeps a device apart from its own input 0: device 7 is (7,
            // false, 0), that input (7, true, 0).
            const bool input = n.role == qvnaming::Role::Input;
            m_holders.emplace(std::tuple(n.dev, input, input ? n.in : 0),
                              n.address.empty() ? "/" : n.address);
        }
    }
}

const qvnaming::CPlacedNode& CReadableTree::Find(const std::string& address) const {
    // One trailing slash is dropped, so "/Keys/" finds "/Keys"; a lone "/" is kept for the next
    // step.
    const std::string wanted =
        address.size() > 1 && address.back() == '/' ? address.substr(0, address.size() - 1) : address;
    // The root's address is stored as an empty string in m_nodes, so "/" is turned into that
    // before the search.
    const std::string top = wanted == "/" ? std::string() : wanted;
    if (std::optional<std::size_t> k =
            qvclient::FindName(m_nodes.size(), top, [&](std::size_t at) { return &m_nodes[at].address; })) {
        return m_nodes[*k];
    }
    std::vector<std::string> addresses;
    for (const qvnaming::CPlacedNode& n : m_nodes) {
        // The root's empty address would be no use as a suggestion.
        if (!n.address.empty()) {
            addresses.push_back(n.address);
        }
    }
    std::string hint;
    for (const std::string& c : CloseNames(wanted, addresses)) {
        hint += (hint.empty() ? "; did you mean \"" : ", \"") + c + "\"";
    }
    throw CCtlError{CCtlError::Kind::Unknown,
                    "nothing is published at \"" + address + "\"" +
                        (hint.empty() ? " (find or ls show the paths)" : hint + "?")};
}

std::string CReadableTree::OfDevice(std::int32_t dev) const {
    // An empty result means the device has no node, since the constructor stores the root as "/".
    auto it = m_holders.find(std::tuple(dev, false, 0));
    return it == m_holders.end() ? std::string() : it->second;
}

std::string CReadableTree::OfInput(std::int32_t dev, std::int32_t in) const {
    auto it = m_holders.find(std::tuple(dev, true, in));
    return it == m_holders.end() ? std::string() : it->second;
}

std::string CReadableTree::OfControl(std::int32_t dev, std::int32_t in, std::int32_t kind,
                                     std::int32_t number) const {
    auto it = m_controls.find(std::tuple(dev, in, kind, number));
    return it == m_controls.end() ? std::string() : it->second;
}

}  // namespace qvctl
