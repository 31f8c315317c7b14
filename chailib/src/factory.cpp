// Placeholder until the instance lands: the interface compiles and links.
#include "chai/chai.h"
#include "chai/controller.h"
#include "chai/testing.h"

namespace CPNS {

ICHAI* Factory::CreateCHAI(const char*) {
    return nullptr;
}

}  // namespace CPNS
