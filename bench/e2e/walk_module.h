// The baseline the module's start-up and notice handling are measured against: a module of the benchmark's
// own that makes the same host requests the real one makes to publish a host (the texts, per track its
// name, features and chain, per plug-in its names, programs, features and every parameter's information) and,
// for a ParameterUpdate notice, the one ParameterInfo request, and does nothing else with the answers. With
// tracing on it also formats and sends the two trace lines the real module writes around every host call.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <quorvantis/userexit.h>

class CWalkModule {
  public:
    // The entry to hand to CSimHost::Start; it attaches the walk module made last.
    explicit CWalkModule(bool traced);
    ~CWalkModule();
    static int32_t QV_ABI_CALL Entry(ExchangeBlock* block);

    // Host requests made so far.
    int64_t Requests() const { return m_requests; }

  private:
    static int64_t QV_ABI_CALL Dispatch(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b);
    int64_t OnDispatch(uint32_t opcode, int64_t a);
    int64_t Call(uint32_t opcode, int64_t a = 0);
    template <typename Record>
    int64_t Call(uint32_t opcode, Record* record) {
        return Call(opcode, static_cast<int64_t>(reinterpret_cast<intptr_t>(record)));
    }
    // The start line with no result, the end line with it.
    void Trace(int number, const int64_t* result);
    int64_t Feature(int32_t track, int32_t position, const char* token);
    void Walk();

    ExchangeBlock* m_block = nullptr;
    bool m_traced;
    int64_t m_requests = 0;
};
