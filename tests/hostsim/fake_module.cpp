/*
 * Plays the module's side of the exchange block for the host tests. Entry attaches the newest
 * CFakeModule to the block, so one must exist before the host starts. Notices from the host then
 * come through Dispatch to OnDispatch, which copies them into a list under m_mutex, wakes WaitFor
 * and runs the test's reaction. Call goes the other way, through the host's callback, and marks
 * its thread so that a notice arriving during the call can be recognised.
 */
#include "fake_module.h"

namespace {

// Entry receives nothing but the block, so this is how it finds the object to attach. The pointer
// does not own it.
CFakeModule* g_latest = nullptr;
// Counts instead of using a flag because a reaction may call the host again from inside a call:
// the depth goes from 1 to 2 and back to 1, and the outer call still counts as open.
thread_local int t_hostCallDepth = 0;

template <typename Record>
Record* RecordAt(int64_t a) {
    return reinterpret_cast<Record*>(static_cast<intptr_t>(a));
}

}  // namespace

CFakeModule::CFakeModule() {
    g_latest = this;
}

CFakeModule::~CFakeModule() {
    // A newer object may have taken the place in the meantime, and its entry must stay.
    if (g_latest == this) {
        g_latest = nullptr;
    }
}

int32_t QV_ABI_CALL CFakeModule::Entry(ExchangeBlock* block) {
    if (block == nullptr || g_latest == nullptr) {
        return 0;
    }
    g_latest->m_block = block;
    block->dispatch = &CFakeModule::Dispatch;
    block->userExit = g_latest;
    return 1;
}

int64_t CFakeModule::Call(uint32_t opcode, int64_t a) {
    HostCallbackFn callback = m_block != nullptr ? m_block->hostCallback : nullptr;
    if (callback == nullptr) {
        return 0;
    }
    ++t_hostCallDepth;
    int64_t result = callback(m_block, opcode, a, 0);
    --t_hostCallDepth;
    return result;
}

int64_t QV_ABI_CALL CFakeModule::Dispatch(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t /*b*/) {
    auto* module = block != nullptr ? static_cast<CFakeModule*>(block->userExit) : nullptr;
    return module != nullptr ? module->OnDispatch(opcode, a) : 0;
}

int64_t CFakeModule::OnDispatch(uint32_t opcode, int64_t a) {
    uint32_t number = opcode & OpcodeNumberMask;
    // Once both entries are null, a later Dispatch finds no module and answers 0. The unload is
    // not recorded as a notice.
    if (number == OpUnloadUserExit) {
        m_block->dispatch = nullptr;
        m_block->userExit = nullptr;
        return 1;
    }
    CReceived received;
    received.notice.opcode = number;
    received.thread = std::this_thread::get_id();
    received.insideHostCall = t_hostCallDepth > 0;
    switch (number) {
        case OpTempo:
            // The value is copied out at once, because the received entry outlives this call and
            // the host's record may not.
            received.notice.tempo = *RecordAt<double>(a);
            break;
        case OpCurrentPerformance:
        case OpPlugInCount:
        case OpCurrentBank:
            received.notice.track = static_cast<int32_t>(a);
            break;
        case OpParameterUpdate: {
            const TripleRecord* r = RecordAt<TripleRecord>(a);
            received.notice = CHostNotice::ParameterUpdate(r->track, r->position, r->third);
            break;
        }
        case OpSelectPerformance:
        case OpLoadPlugIn:
        case OpUnloadPlugIn:
        case OpCurrentProgram: {
            const PairRecord* r = RecordAt<PairRecord>(a);
            received.notice = CHostNotice::Pair(number, r->track, r->second);
            break;
        }
        default:
            break;
    }
    Reaction reaction;
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back(received);
        // The reaction is copied under the lock and run after it is released, since it may call
        // Received, Clear or SetReaction, which take the same lock.
        reaction = m_reaction;
    }
    m_arrived.notify_all();
    if (reaction) {
        reaction(*this, received);
    }
    return 7;  // an answer the host records
}

void CFakeModule::SetReaction(Reaction reaction) {
    std::lock_guard lock(m_mutex);
    m_reaction = std::move(reaction);
}

std::vector<CReceived> CFakeModule::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<CHostNotice> CFakeModule::Notices() const {
    std::vector<CHostNotice> notices;
    for (const CReceived& received : Received()) {
        notices.push_back(received.notice);
    }
    return notices;
}

bool CFakeModule::WaitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The condition is checked before waiting, so notices that are already there count. The count
    // starts again at Clear, and a timeout gives false.
    return m_arrived.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

void CFakeModule::Clear() {
    std::lock_guard lock(m_mutex);
    m_received.clear();
}
