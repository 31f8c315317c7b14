// The host side of the protocol: owns the exchange block, starts the module through its entry, sends it
// opcodes, records every request the module makes and answers it from a host model. The notices of an order
// the model carried out go out in one of two ways: posted to the host's own main thread (the default, as a
// GUI host does it) or at once on the calling thread, from inside the module's own host call. The changes
// of the host's user are made on the host thread, which then sends their notices.
//
// The host never holds a lock of its own while it calls into the module or while the module may call it,
// so the module may call back on any thread, nested or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <quorvantis/userexit.h>

#include "host_model.h"
#include "host_thread.h"
#include "transcript.h"

enum class CReportMode {
    Posted,     // notices of orders go to the host thread's queue
    Immediate,  // notices of orders are sent on the calling thread before the order answers
};

class CSimHost {
  public:
    using TraceSink = std::function<void(const CTraceLine&)>;
    using NoticeSink = std::function<void(const CSentNotice&)>;
    // A change of the host's own: answers null when it was made, with its notices added, or why not.
    using Change = std::function<const char*(CNoticeBatch&)>;

    // The block starts with this host's callback installed and `hostData` pointing at it.
    explicit CSimHost(CHostModel& model, CReportMode mode = CReportMode::Posted);
    // Unloads the module on the host thread when it is still attached, then ends the host thread.
    ~CSimHost();
    CSimHost(const CSimHost&) = delete;
    CSimHost& operator=(const CSimHost&) = delete;

    // Calls the module's entry with the block on the calling thread; answers what the entry answered.
    int32_t Start(UserExitInitFn entry);
    // Sends one opcode through the block's dispatch function on the calling thread; 0 when none is
    // installed.
    int64_t Dispatch(uint32_t opcode, int64_t a = 0);
    template <typename Record>
    int64_t Dispatch(uint32_t opcode, Record* record) {
        return Dispatch(opcode, static_cast<int64_t>(reinterpret_cast<intptr_t>(record)));
    }
    // UnloadUserExit sent on the host thread, after every notice queued before it.
    int64_t Unload();
    bool IsAttached() const { return m_block.userExit != nullptr; }

    void SetReportMode(CReportMode mode) { m_mode.store(mode); }
    CReportMode ReportMode() const { return m_mode.load(); }

    // Makes a change of the host's user on the host thread and sends its notices from there; waits for
    // both. Answers what the change answered.
    const char* Act(const Change& change);
    // Sends notices to the module on the calling thread, in order.
    void SendNotices(const CNoticeBatch& notices);

    // The host's main thread: run something there and wait, queue something, wait until all is done.
    void RunOnHostThread(const CHostThread::Task& task) { m_hostThread.Run(task); }
    void Post(CHostThread::Task task) { m_hostThread.Post(std::move(task)); }
    void WaitIdle() { m_hostThread.WaitIdle(); }
    std::thread::id HostThreadId() const { return m_hostThread.Id(); }

    // The block as the host owns it; tests may change fields (a null hostCallback, say) before Start.
    ExchangeBlock& Block() { return m_block; }
    CTranscript& Transcript() { return m_transcript; }
    // Called with every trace line as it arrives, on the module's thread. Set before Start.
    void SetTraceSink(TraceSink sink) { m_traceSink = std::move(sink); }
    // Called with every notice once the module has answered it, on the thread that sent it. Set before
    // Start.
    void SetNoticeSink(NoticeSink sink) { m_noticeSink = std::move(sink); }

  private:
    static int64_t QV_ABI_CALL HostCallback(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);
    int64_t OnRequest(uint32_t opcode, int64_t a);
    int64_t SendNotice(const CHostNotice& notice);

    ExchangeBlock m_block{};
    CHostModel& m_model;
    std::atomic<CReportMode> m_mode;
    CTranscript m_transcript;
    TraceSink m_traceSink;
    NoticeSink m_noticeSink;
    CHostThread m_hostThread;  // last: it ends first, while everything its tasks use is still there
};
