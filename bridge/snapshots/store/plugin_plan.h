// What a recall with plug-ins does to each track's chain: which plug-ins go, which load items come at which
// place, and what cannot be done, decided from the snapshot's plug-ins and the chains as they stand. A plan,
// not the doing of it: the bridge and quorvantis-ctl each carry it out over their own links to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "snapshot.h"

namespace qvsnap {

// A track's chain as it stands now.
struct CChainNow {
    std::string track;  // its readable address: "/Keys"
    // The snapshot holds the whole track (it was saved at the track or above): a plug-in it did not have
    // goes. Otherwise only the places of the snapshot's own plug-ins are looked at.
    bool whole = false;
    bool canLoad = false;            // the track has a load list
    std::vector<std::string> items;  // the load list by item number (item 0 the prompt)
    struct CPlaced {
        int position = 0;
        std::string title;
        std::string path;  // its readable address
        bool canUnload = false;
    };
    std::vector<CPlaced> plugIns;
};

struct CPlugInPlan {
    struct CUnload {
        std::size_t chain = 0;   // in the chains given
        std::size_t placed = 0;  // in that chain's plugIns
    };
    struct CLoad {
        std::size_t chain = 0;
        std::size_t saved = 0;  // in the snapshot's plugIns
        std::int32_t item = 0;  // the load list's item
        int position = 0;       // where the snapshot had it
    };
    std::vector<CUnload> unloads;
    std::vector<CLoad> loads;         // each chain's in the order of their places
    std::vector<std::string> cannot;  // "/Keys/EQ: not loaded: …"
    bool Empty() const { return unloads.empty() && loads.empty(); }
};

// The snapshot's plug-in belongs to the chain whose track address is its parent's.
CPlugInPlan PlanPlugIns(const std::vector<CSavedPlugIn>& saved, const std::vector<CChainNow>& chains);

// "/Keys/Synth" -> "/Keys"; "/Keys" -> "/".
std::string ParentAddress(const std::string& address);

}  // namespace qvsnap
