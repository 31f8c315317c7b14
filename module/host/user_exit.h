// CUserExit: the module's side of the opcode protocol, both directions.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

#include "base/trace_sink.h"
#include "host/opcodes.h"

// How each argument kind appears in a host call (followed by the flags) and in a handler.
#define QV_HOST_PARAMS_Nothing(Type)
#define QV_HOST_PARAMS_Integer(Type) int32_t value,
#define QV_HOST_PARAMS_Boolean(Type) bool value,
#define QV_HOST_PARAMS_Record(Type) Type *record,
#define QV_HANDLER_PARAMS_Nothing(Type)
#define QV_HANDLER_PARAMS_Integer(Type) int32_t value
#define QV_HANDLER_PARAMS_Boolean(Type) bool value
#define QV_HANDLER_PARAMS_Record(Type) Type* record

// One host call and one handler per row of the opcode list, in its order (the order of the virtual table).
#define QV_DECLARE_HANDLER_Plain(Name, kind, Type) virtual int32_t On##Name(QV_HANDLER_PARAMS_##kind(Type));
#define QV_DECLARE_HANDLER_Custom(Name, kind, Type) virtual int32_t On##Name(QV_HANDLER_PARAMS_##kind(Type));
#define QV_DECLARE_HANDLER_None(Name, kind, Type)
#define QV_DECLARE_OPCODE(number, Name, kind, HostRecord, HandlerRecord, base, answer) \
  public:                                                                              \
    virtual int64_t Name(QV_HOST_PARAMS_##kind(HostRecord) uint32_t flags = 0);        \
                                                                                       \
  protected:                                                                           \
    QV_DECLARE_HANDLER_##base(Name, kind, HandlerRecord)

// Host calls (named after their opcode) send one request to the host through Callback and answer the host's
// 64-bit result; callers use its low 32 bits. Handlers (On + the opcode's name) answer what the host sent
// through Dispatch; the base handlers answer the protocol's defaults and have no effect.
//
// No lock: host calls run on the calling thread and may nest inside a handler.
class CUserExit : public CTraceSink {
  public:
    explicit CUserExit(ExchangeBlock* block) : m_block(block) {}
    CUserExit(const CUserExit&) = delete;
    CUserExit& operator=(const CUserExit&) = delete;

    virtual ~CUserExit();

    // Routes an opcode word from the host to its handler. Flags and `b` are ignored; numbers above 84
    // answer 0, opcode 0 answers 4, and a record opcode with a null record answers 0 without its handler.
    virtual int64_t Dispatch(uint32_t opcode, int64_t a, int64_t b);

    // Sends one request to the host's callback in the block; 0 when there is no block or no callback.
    virtual int64_t Callback(uint32_t opcode, int64_t a, int64_t b = 0);

    ExchangeBlock* Block() const { return m_block; }

    // Host calls are public, handlers protected.
    QV_USER_EXIT_OPCODES(QV_DECLARE_OPCODE)

  protected:
    ExchangeBlock* m_block;
};
