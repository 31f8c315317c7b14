// The device handler of the benchmarks' own devices: it refuses every exploration request, and a benchmark's
// device overrides the few it answers.
#pragma once

#include "chai/handlers.h"

namespace qvbench {

// Answers false from each exploration callback without reading the arguments or keeping state, so
// a derived device can register itself as the handler at once, as CBareDevice does in its
// constructor while overriding none of them.
class CRefusingDevice : public CPNS::IBaseLocalDevice_ExplorationNotificationHandler {
  public:
    // The parameters are unnamed because nothing reads them; override turns any drift from the
    // interface's signature into a compile error.
    bool OnBaseLocalDevice_RequestProperty(CPNS::IBaseLocalDevice*, unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInfo(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                       unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInputModifierValueRange(CPNS::IBaseLocalDevice*, unsigned short,
                                                          unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestInputSelectorValueText(CPNS::IBaseLocalDevice*, unsigned short,
                                                         unsigned short, unsigned short,
                                                         unsigned short) override {
        return false;
    }
    // Refusing here does not keep a device from sending values itself: CBareDevice inherits this
    // answer and still echoes through RefreshModifierValue from its timer.
    bool OnBaseLocalDevice_RequestCurrentValue(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                               unsigned short, unsigned short, unsigned short) override {
        return false;
    }
    bool OnBaseLocalDevice_RequestControlMapping(CPNS::IBaseLocalDevice*, unsigned short, unsigned short,
                                                 unsigned short) override {
        return false;
    }

  protected:
    // Protected, so outside code can neither declare a bare CRefusingDevice nor delete a device
    // through a pointer to it; the derived type's owner destroys it.
    ~CRefusingDevice() = default;
};

}  // namespace qvbench
