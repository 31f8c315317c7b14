/*
 * Makes an instance with the next id, counting from 1, and returns a borrowed pointer: the
 * network's list holds the reference that keeps it alive.
 */
#include "chai/factory.h"

#include <atomic>
#include <memory>

#include "faults.h"
#include "instance.h"
#include "network.h"

namespace CPNS {

ICHAI* Factory::CreateCHAI(const char* name) {
    if (chai::ShouldFail(Testing::Fault::CreateCHAI)) {
        return nullptr;
    }
    static std::atomic<std::int32_t> nextId{1};
    auto instance = std::make_shared<chai::CInstance>(nextId++, name);
    chai::CNetwork::Get().AddInstance(instance);
    return instance.get();
}

}  // namespace CPNS
