#include "sim_host.h"

#include <thread>

CSimHost::CSimHost(CHostModel& model) : m_model(model) {
    m_block.hostCallback = &CSimHost::HostCallback;
    m_block.hostData = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
}

CSimHost::~CSimHost() {
    if (IsAttached()) {
        Dispatch(OpUnloadUserExit);
    }
}

int32_t CSimHost::Start(UserExitInitFn entry) {
    return entry(&m_block);
}

int64_t CSimHost::Dispatch(uint32_t opcode, int64_t a) {
    DispatchFn dispatch = m_block.dispatch;
    return dispatch != nullptr ? dispatch(&m_block, opcode, a, 0) : 0;
}

int64_t QV_ABI_CALL CSimHost::HostCallback(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t /*b*/) {
    auto* host = reinterpret_cast<CSimHost*>(static_cast<intptr_t>(block->hostData));
    return host->OnRequest(opcode, a);
}

int64_t CSimHost::OnRequest(uint32_t opcode, int64_t a) {
    CHostCall call;
    call.opcode = opcode;
    call.a = a;
    call.record = CopyRequestRecord(opcode & OpcodeNumberMask, a);
    call.thread = std::this_thread::get_id();
    if (call.Number() == OpTrace) {
        if (m_traceSink) {
            m_traceSink(CTranscript::LineOf(call));
        }
        m_transcript.Add(std::move(call));
        return 0;
    }
    m_transcript.Add(std::move(call));
    return m_model.Answer(CHostRequest{opcode, a});
}
