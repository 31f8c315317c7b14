// What the snapshot command's files share: its errors, the report of what a recall did to the tracks' chains,
// and, on its own, the host's tree as a snapshot reads it and the sets sent to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "link.h"
#include "options.h"
#include "snapshot.h"
#include "store.h"
#include "tree.h"

namespace qvctl::snapshot {

using Clock = std::chrono::steady_clock;

inline CCtlError Failed(CCtlError::Kind kind, std::string text) {
    return CCtlError{kind, std::move(text)};
}

// What a recall with plug-ins did to the chains.
struct CChains {
    std::vector<std::string> loaded, unloaded, couldNot;

    void AddTo(nlohmann::json& report) const {
        report["loaded"] = loaded;
        report["unloaded"] = unloaded;
        report["couldNot"] = couldNot;
    }
    void Print(std::ostream& out) const {
        for (const std::string& p : unloaded) {
            out << "  unloaded " << p << "\n";
        }
        for (const std::string& p : loaded) {
            out << "  loaded " << p << "\n";
        }
        for (const std::string& p : couldNot) {
            out << "  " << p << "\n";
        }
    }
};

// Through the bridge: each command one message to its plain OSC port, and its answer.
int ThroughBridge(const COptions& o, std::ostream& out);

// ---- On its own: the tree read from the host, sets sent to it.

struct CPlaced {
    std::int32_t dev = 0, in = 0, kind = 0, number = 0;
    const CControl* control = nullptr;
    std::string role;
};

struct CReadTree {
    CTree tree;
    std::map<std::string, CPlaced> controls;            // by readable address
    std::map<std::string, std::string> plugIns;         // address -> title
    std::map<std::string, std::int32_t> tracks;         // address -> device
    std::map<std::string, std::int32_t> plugInDevices;  // address -> device
};

// The host's devices, inputs, controls, values and items, and their readable addresses.
CReadTree ReadTree(CLink& link, const COptions& o);
std::string ItemTextOf(const CControl& c, std::int32_t item);
bool Under(const std::string& address, const std::string& subtree);
std::unique_ptr<CLink> Connect(const COptions& o);
void SendSelector(CLink& link, const CPlaced& p, std::int32_t item);

// Saves the host's controls under the subtree as a snapshot file; recalls one, stage by stage.
int Save(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out);
int Recall(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out);

// Makes the chains under the snapshot's subtree the snapshot's: unloads, then loads one at a time (the host
// picks the place of a load), each waited for in the host's device list.
CChains MakeChains(CLink& link, const COptions& o, const qvsnap::CSnapshot& s);

}  // namespace qvctl::snapshot
