// The published tree as quorvantis-ctl explores it: the controller side's remote tree (client/), filled
// over a link one exchange at a time: devices (parents before children), their inputs, each input's
// controls found with info first/next per kind, and, when asked for, current values and selector items.
#pragma once

#include <cstdint>
#include <vector>

#include "link.h"
#include "remote_tree.h"

namespace qvctl {

using qvclient::KindName;
using qvclient::kModifier;
using qvclient::kSelector;
using qvclient::kText;

using CValue = qvclient::CValueReading;
using CItem = qvclient::CItemEntry;
using CControl = qvclient::CRemoteControl;
using CInput = qvclient::CRemoteInput;
using CDevice = qvclient::CRemoteDevice;
using CTree = qvclient::CRemoteTree;

// Explores over a link; each call is a bounded number of requests.
class CExplorer {
  public:
    explicit CExplorer(CLink& link) : m_link(link) {}

    CTree Devices();
    void Inputs(CDevice& device);
    void Controls(std::int32_t dev, CInput& input);
    // The controls of several inputs of a device, explored together: the requests of every input and kind
    // go out at once, in a few round trips however many controls there are where the host numbers them
    // closely (as it does).
    void Controls(std::int32_t dev, const std::vector<CInput*>& inputs);
    // The current value of (kind, number, index); not present when the device leaves it unanswered.
    CValue Value(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number,
                 std::int32_t index);
    // Items 0 .. min(maxItem, limit - 1).
    void Items(std::int32_t dev, std::int32_t in, CControl& control, std::int32_t limit);

  private:
    CLink& m_link;
};

}  // namespace qvctl
