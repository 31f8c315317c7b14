/*
 * Gives the tree's nodes slash-separated addresses and looks them up in both directions. The
 * constructor copies the tree into the naming library's types, lets Layout place everything and
 * indexes the result; Find then goes from address to node, and the Of methods go from numbers to
 * address. The addresses do not follow later changes of the tree, so a new object is needed after
 * exploring again.
 */
#include "readable.h"

#include <cctype>

#include "address.h"

namespace qvctl {

namespace {

// Top-level segments the bridge keeps for itself; left free here too, so that the addresses are the bridge's.
const std::set<std::string> kReservedTop = {"bridge"};

// Compares byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(a[k])) !=
            std::tolower(static_cast<unsigned char>(b[k]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

CReadableTree::CReadableTree(const CTree& tree) {
    qvnaming::CLayoutHost host;
    for (const CDevice& d : tree.devices) {
        qvnaming::CLayoutDevice ld;
        ld.dev = d.dev;
        ld.parent = d.parent;
        ld.name = d.name;
        for (const CInput& in : d.inputs) {
            qvnaming::CLayoutInput li;
            li.number = in.number;
            li.name = in.name;
            for (const CControl& c : in.controls) {
                // Text values must be read before this object is built, since an unread text
                // control is not taken for a caption.
                const bool caption = c.kind == kText && c.value.read && !c.value.present;
                li.controls.push_back({c.kind, c.number, c.name, caption});
            }
            ld.inputs.push_back(std::move(li));
        }
        host.devices.push_back(std::move(ld));
    }
    m_nodes = qvnaming::Layout({host}, kReservedTop);
    for (const qvnaming::CPlacedNode& n : m_nodes) {
        if (n.kind != 0) {
            m_controls.emplace(std::tuple(n.dev, n.in, n.kind, n.number), n.address);
        } else {
            // The flag in the key keeps input 0 of a device apart from the device itself: (5,
            // true, 0) against (5, false, 0). An empty address is stored as "/" because the
            // lookups return "" for not found.
            const bool input = n.role == qvnaming::Role::Input;
            m_holders.emplace(std::tuple(n.dev, input, input ? n.in : 0),
                              n.address.empty() ? "/" : n.address);
        }
    }
}

const qvnaming::CPlacedNode& CReadableTree::Find(const std::string& address) const {
    // One trailing slash is dropped, so "/Keys/" finds "/Keys". A lone "/" is kept here and then
    // becomes the empty address that stands for the top.
    const std::string wanted =
        address.size() > 1 && address.back() == '/' ? address.substr(0, address.size() - 1) : address;
    const std::string top = wanted == "/" ? std::string() : wanted;
    for (const qvnaming::CPlacedNode& n : m_nodes) {
        if (n.address == top) {
            return n;
        }
    }
    const qvnaming::CPlacedNode* loose = nullptr;
    int count = 0;
    for (const qvnaming::CPlacedNode& n : m_nodes) {
        if (SameIgnoringCase(n.address, top)) {
            loose = &n;
            ++count;
        }
    }
    // If "/Pad" and "/pad" both exist, "/PAD" matches two nodes and leads to the error instead of
    // a guess.
    if (count == 1) {
        return *loose;
    }
    std::vector<std::string> addresses;
    for (const qvnaming::CPlacedNode& n : m_nodes) {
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
