// What a host answers to the module's requests. The simulated host asks its model for every request except
// the trace lines it records itself; a model may be asked from several threads at once.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

#include "host_notice.h"

struct CHostRequest {
    uint32_t opcode = 0;  // the whole opcode word
    int64_t a = 0;
    // Where a model puts the notices of an order it carried out; the host sends them after the answer has
    // been made, under no lock of the model's. Null: the caller sends none.
    CNoticeBatch* notices = nullptr;

    uint32_t Number() const { return opcode & OpcodeNumberMask; }
    // The integer argument: the low 32 bits of `a`.
    int32_t Integer() const { return static_cast<int32_t>(a); }
    // The record at `a` as the type the opcode carries; null for a null `a`.
    template <typename Record>
    Record* As() const {
        return reinterpret_cast<Record*>(static_cast<intptr_t>(a));
    }
    void Notify(const CHostNotice& notice) const {
        if (notices != nullptr) {
            notices->Add(notice);
        }
    }
};

class CHostModel {
  public:
    virtual ~CHostModel() = default;
    // The host's answer; it may fill the request's record and add notices.
    virtual int64_t Answer(const CHostRequest& request) = 0;
};
