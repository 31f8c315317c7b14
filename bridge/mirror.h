// The mirror of one host: the controller side's remote tree (client/remote_tree.h) as the host session has
// read it and its pushes have kept it, behind one lock, held only to read or to apply a change, never while
// anything is sent. The bridge's names for the tree's parts are those of the tree.
#pragma once

#include <mutex>

#include "remote_tree.h"

namespace qvbridge {

using qvclient::kModifier;
using qvclient::kSelector;
using qvclient::kText;

using CRangeTexts = qvclient::CRangeTexts;
using CMirrorControl = qvclient::CRemoteControl;
using CMirrorInput = qvclient::CRemoteInput;
using CMirrorDevice = qvclient::CRemoteDevice;
using CMirrorState = qvclient::CRemoteTree;

class CMirror {
  public:
    // Runs f(const CMirrorState&) under the lock and returns what it returns.
    template <typename F>
    auto Read(F&& f) const {
        std::lock_guard lock(m_mutex);
        return f(static_cast<const CMirrorState&>(m_state));
    }
    // Runs f(CMirrorState&) under the lock.
    template <typename F>
    auto Apply(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_state);
    }

  private:
    mutable std::mutex m_mutex;
    CMirrorState m_state;
};

}  // namespace qvbridge
