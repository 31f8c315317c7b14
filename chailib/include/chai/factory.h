// The library's one entry point.
#pragma once

#include "chai/export.h"
#include "chai/objects.h"

namespace CPNS {

class CHAI_API Factory {
  public:
    // Creates an instance under a UTF-8 name, or without one (null). The first instance of the process starts
    // the library's threads. Null when the instance cannot be made (or by the testing hook). Free it with
    // Release.
    static ICHAI* CreateCHAI(const char* name);
};

}  // namespace CPNS
