// What the network thread is delivering right now: a request whose answer is awaited, or a full query whose
// refreshes go to its requester. Answers and refreshes are matched against these, on the same thread.
#pragma once

#include <cstdint>
#include <memory>

#include "controller_core.h"

namespace chai {

class CDevice;
class CInput;

enum RequestCategory : int { kPropertyRequest, kInfoRequest, kItemRequest, kValueRequest };

struct CRequestContext {
    const CDevice* device = nullptr;
    unsigned short request = 0;
    int category = kPropertyRequest;
    bool answered = false;
    std::shared_ptr<CPNS::Remote::CController::Core> to;
    std::int32_t tag = 0;
    std::int32_t dev = 0;
    std::int32_t input = 0;
    std::int32_t property = 0;
    std::int32_t control = 0;
    std::int32_t index = 0;
    std::int32_t item = 0;
};

struct CQueryContext {
    const CInput* input = nullptr;
    std::shared_ptr<CPNS::Remote::CController::Core> to;
    std::int32_t tag = 0;
    std::int32_t count = 0;
};

inline CRequestContext*& CurrentRequest() {
    thread_local CRequestContext* current = nullptr;
    return current;
}

inline CQueryContext*& CurrentQuery() {
    thread_local CQueryContext* current = nullptr;
    return current;
}

}  // namespace chai
