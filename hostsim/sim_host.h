// The host side of the protocol: owns the exchange block, starts the module through its entry, sends it
// opcodes, records every request the module makes and answers it from a host model.
//
// The host never holds a lock of its own while it calls into the module or while the module may call it,
// so the module may call back on any thread, nested or not.
#pragma once

#include <cstdint>
#include <functional>

#include <quorvantis/userexit.h>

#include "host_model.h"
#include "transcript.h"

class CSimHost {
  public:
    using TraceSink = std::function<void(const CTraceLine&)>;

    // The block starts with this host's callback installed and `hostData` pointing at it.
    explicit CSimHost(CHostModel& model);
    // Unloads the module when it is still attached.
    ~CSimHost();
    CSimHost(const CSimHost&) = delete;
    CSimHost& operator=(const CSimHost&) = delete;

    // Calls the module's entry with the block; answers what the entry answered.
    int32_t Start(UserExitInitFn entry);
    // Sends one opcode through the block's dispatch function; 0 when none is installed.
    int64_t Dispatch(uint32_t opcode, int64_t a = 0);
    template <typename Record>
    int64_t Dispatch(uint32_t opcode, Record* record) {
        return Dispatch(opcode, static_cast<int64_t>(reinterpret_cast<intptr_t>(record)));
    }
    bool IsAttached() const { return m_block.userExit != nullptr; }

    // The block as the host owns it; tests may change fields (a null hostCallback, say) before Start.
    ExchangeBlock& Block() { return m_block; }
    CTranscript& Transcript() { return m_transcript; }
    // Called with every trace line as it arrives, on the module's thread.
    void SetTraceSink(TraceSink sink) { m_traceSink = std::move(sink); }

  private:
    static int64_t QV_ABI_CALL HostCallback(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);
    int64_t OnRequest(uint32_t opcode, int64_t a);

    ExchangeBlock m_block{};
    CHostModel& m_model;
    CTranscript m_transcript;
    TraceSink m_traceSink;
};
