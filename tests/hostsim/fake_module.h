// A module of the tests' own, started through CSimHost like the real one: it records every opcode the host
// dispatches to it (with the thread and whether it came from inside one of its own host calls) and makes
// the host calls a test asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <quorvantis/userexit.h>

#include "host_notice.h"

struct CReceived {
    CHostNotice notice;  // the opcode number and the arguments its record or integer carried
    std::thread::id thread;
    bool insideHostCall = false;  // dispatched while this thread was inside one of the module's host calls
};

class CFakeModule {
  public:
    using Reaction = std::function<void(CFakeModule&, const CReceived&)>;

    // The entry to hand to CSimHost::Start; it attaches the fake made last.
    CFakeModule();
    ~CFakeModule();
    static int32_t QV_ABI_CALL Entry(ExchangeBlock* block);

    // A host call as the module makes one, on the calling thread.
    int64_t Call(uint32_t opcode, int64_t a = 0);
    template <typename Record>
    int64_t Call(uint32_t opcode, Record* record) {
        return Call(opcode, static_cast<int64_t>(reinterpret_cast<intptr_t>(record)));
    }

    // Runs inside the dispatch of every notice, after it was recorded.
    void SetReaction(Reaction reaction);
    std::vector<CReceived> Received() const;
    std::vector<CHostNotice> Notices() const;
    // Waits until `count` notices have arrived; false after the timeout.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void Clear();

  private:
    static int64_t QV_ABI_CALL Dispatch(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);
    int64_t OnDispatch(uint32_t opcode, int64_t a);

    ExchangeBlock* m_block = nullptr;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<CReceived> m_received;
    Reaction m_reaction;
};
