/*
 * Carries traffic both ways between the module and the host model. A request enters through
 * HostCallback, which finds the host from the block, is recorded and then answered by the model;
 * the notices this leaves are sent back through Dispatch, at once or from the host thread. Changes
 * of the host's user take the same way out through SendNotices.
 */
#include "sim_host.h"

#include <thread>

CSimHost::CSimHost(CHostModel& model, CReportMode mode) : m_model(model), m_mode(mode) {
    m_block.hostCallback = &CSimHost::HostCallback;
    m_block.hostData = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
}

CSimHost::~CSimHost() {
    m_hostThread.Run([this] {
        // Tested inside the task, after the work queued earlier, which may already have detached
        // the module.
        if (IsAttached()) {
            Dispatch(OpUnloadUserExit);
        }
    });
}

int32_t CSimHost::Start(UserExitInitFn entry) {
    return entry(&m_block);
}

int64_t CSimHost::Dispatch(uint32_t opcode, int64_t a) {
    DispatchFn dispatch = m_block.dispatch;
    return dispatch != nullptr ? dispatch(&m_block, opcode, a, 0) : 0;
}

int64_t CSimHost::Unload() {
    int64_t result = 0;
    m_hostThread.Run([this, &result] { result = Dispatch(OpUnloadUserExit); });
    return result;
}

const char* CSimHost::Act(const Change& change) {
    const char* error = nullptr;
    m_hostThread.Run([&] {
        // The task may use this frame by reference because Run waits for it. A refused change
        // sends nothing, even if it had added notices.
        CNoticeBatch notices;
        error = change(notices);
        if (error == nullptr) {
            SendNotices(notices);
        }
    });
    return error;
}

void CSimHost::SendNotices(const CNoticeBatch& notices) {
    for (const CHostNotice& notice : notices) {
        int64_t result = SendNotice(notice);
        CSentNotice sent{notice, result, std::this_thread::get_id()};
        if (m_noticeSink) {
            m_noticeSink(sent);
        }
        m_transcript.AddNotice(sent);
    }
}

int64_t CSimHost::SendNotice(const CHostNotice& notice) {
    // The record lives on this frame for the one call.
    switch (notice.opcode) {
        case OpTempo: {
            // The module gets the address of a copy, so writing to it can't alter the notice that
            // is recorded afterwards.
            double bpm = notice.tempo;
            return Dispatch(notice.opcode, &bpm);
        }
        case OpCurrentPerformance:
        case OpPlugInCount:
        case OpCurrentBank:
            return Dispatch(notice.opcode, static_cast<int64_t>(notice.track));
        case OpParameterUpdate: {
            TripleRecord record{notice.track, notice.second, notice.third};
            return Dispatch(notice.opcode, &record);
        }
        default: {
            PairRecord record{notice.track, notice.second};
            return Dispatch(notice.opcode, &record);
        }
    }
}

int64_t QV_ABI_CALL CSimHost::HostCallback(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t /*b*/) {
    auto* host = reinterpret_cast<CSimHost*>(static_cast<intptr_t>(block->hostData));
    return host->OnRequest(opcode, a);
}

int64_t CSimHost::OnRequest(uint32_t opcode, int64_t a) {
    uint32_t number = opcode & OpcodeNumberMask;
    // Trace lines never reach the model, and their record is copied only when a sink or the
    // transcript will take it.
    if (number == OpTrace) {
        if (m_traceSink || m_transcript.IsRecording()) {
            CHostCall call{opcode, a, CopyRequestRecord(number, a), std::this_thread::get_id()};
            if (m_traceSink) {
                m_traceSink(CTranscript::LineOf(call));
            }
            m_transcript.Add(std::move(call));
        }
        return 0;
    }
    if (m_transcript.IsRecording()) {
        m_transcript.Add(CHostCall{opcode, a, CopyRequestRecord(number, a), std::this_thread::get_id()});
    }
    CNoticeBatch notices;
    // Notices are only collected during Answer and sent once it has returned, when the model has
    // released its lock. The module may therefore ask the model again while it handles one.
    int64_t result = m_model.Answer(CHostRequest{opcode, a, &notices});
    if (!notices.Empty()) {
        if (m_mode.load() == CReportMode::Immediate) {
            SendNotices(notices);
        } else {
            // The batch is captured by value because this frame is gone when the host thread gets
            // to it.
            m_hostThread.Post([this, notices] { SendNotices(notices); });
        }
    }
    return result;
}
