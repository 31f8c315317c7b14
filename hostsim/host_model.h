// What a host answers to the module's requests. The simulated host asks its model for every request except
// the trace lines it records itself; a model may be asked from several threads at once.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

struct CHostRequest {
    uint32_t opcode = 0;  // the whole opcode word
    int64_t a = 0;

    uint32_t Number() const { return opcode & OpcodeNumberMask; }
    // The record at `a` as the type the opcode carries; null for a null `a`.
    template <typename Record>
    Record* As() const {
        return reinterpret_cast<Record*>(static_cast<intptr_t>(a));
    }
};

class CHostModel {
  public:
    virtual ~CHostModel() = default;
    // The host's answer; it may fill the request's record.
    virtual int64_t Answer(const CHostRequest& request) = 0;
};
