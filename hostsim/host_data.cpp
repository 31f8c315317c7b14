/*
 * Linear searches over the plug-in list; the first match wins, and the pointers returned point
 * into that list, so they last only until it changes.
 */
#include "host_data.h"

const CHostPlugIn* CHostData::FindPlugIn(std::string_view key) const {
    for (const CHostPlugIn& plugIn : plugIns) {
        if (plugIn.key == key) {
            return &plugIn;
        }
    }
    return nullptr;
}

const CHostPlugIn* CHostData::FindPlugIn(uint32_t id) const {
    for (const CHostPlugIn& plugIn : plugIns) {
        if (plugIn.id == id) {
            return &plugIn;
        }
    }
    return nullptr;
}

const CHostPlugIn* CHostData::Loadable(int64_t index) const {
    if (index < 0) {
        return nullptr;
    }
    for (const CHostPlugIn& plugIn : plugIns) {
        // The index counts down only on loadable entries, so hidden plug-ins take no number.
        if (plugIn.loadable && index-- == 0) {
            return &plugIn;
        }
    }
    return nullptr;
}

int32_t CHostData::LoadableCount() const {
    int32_t count = 0;
    for (const CHostPlugIn& plugIn : plugIns) {
        count += plugIn.loadable ? 1 : 0;
    }
    return count;
}
