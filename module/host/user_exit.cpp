#include "host/user_exit.h"

#include <array>
#include <cstdint>

#include "base/exchange.h"
#include "base/text_field.h"
#include "base/trace.h"

namespace {

// The opcode list must name every opcode exactly once.
constexpr bool EveryOpcodeOnce() {
    // Numbers in range, without repeats and OpcodeCount in total leave no gap. With a count of 3,
    // the rows 0, 2, 2 fail on the repeat and the rows 0, 2 fail on the total.
    std::array<int, OpcodeCount> seen{};
    int rows = 0;
#define QV_COUNT_OPCODE(number, Name, kind, HostRecord, HandlerRecord, base, answer) \
    ++rows;                                                                          \
    if (number < 0 || number >= OpcodeCount || seen[number]++ != 0) {                \
        return false;                                                                \
    }
    QV_USER_EXIT_OPCODES(QV_COUNT_OPCODE)
#undef QV_COUNT_OPCODE
    return rows == OpcodeCount;
}
static_assert(EveryOpcodeOnce());

}  // namespace

CUserExit::~CUserExit() = default;

// ---- Host calls: each ORs its number into the flags and sends its argument as `a`.

#define QV_HOST_ARG_Nothing 0
// Brace initialization accepts widening only, so a parameter type that might lose bits would not
// compile.
#define QV_HOST_ARG_Integer \
    int64_t {               \
        value               \
    }
#define QV_HOST_ARG_Boolean \
    int64_t {               \
        value ? 1 : 0       \
    }
#define QV_HOST_ARG_Record static_cast<int64_t>(reinterpret_cast<intptr_t>(record))
// The flags must stay clear of the number's bits, because an OR can turn one opcode into another:
// 4 | 1 is 5.
#define QV_DEFINE_HOST_CALL(number, Name, kind, HostRecord, HandlerRecord, base, answer) \
    int64_t CUserExit::Name(QV_HOST_PARAMS_##kind(HostRecord) uint32_t flags) {          \
        return Callback(flags | uint32_t{number}, QV_HOST_ARG_##kind);                   \
    }
QV_USER_EXIT_OPCODES(QV_DEFINE_HOST_CALL)

int64_t CUserExit::Callback(uint32_t opcode, int64_t a, int64_t b) {
    // Callers cannot tell this 0 from a host that answered 0.
    if (m_block == nullptr || m_block->hostCallback == nullptr) {
        return 0;
    }
    return m_block->hostCallback(m_block, opcode, a, b);
}

// ---- Handlers: the plain ones answer their default and have no effect.

#define QV_HANDLER_TYPE_Nothing(Type)
#define QV_HANDLER_TYPE_Integer(Type) int32_t
#define QV_HANDLER_TYPE_Boolean(Type) bool
#define QV_HANDLER_TYPE_Record(Type) Type*
#define QV_DEFINE_HANDLER_Plain(Name, kind, Type, answer)       \
    int32_t CUserExit::On##Name(QV_HANDLER_TYPE_##kind(Type)) { \
        return answer;                                          \
    }
// Custom handlers are written out by hand below; a None row has no handler at all.
#define QV_DEFINE_HANDLER_Custom(Name, kind, Type, answer)
#define QV_DEFINE_HANDLER_None(Name, kind, Type, answer)
#define QV_DEFINE_HANDLER(number, Name, kind, HostRecord, HandlerRecord, base, answer) \
    QV_DEFINE_HANDLER_##base(Name, kind, HandlerRecord, answer)
QV_USER_EXIT_OPCODES(QV_DEFINE_HANDLER)

int32_t CUserExit::OnUnloadUserExit() {
    ExchangeBlock* block = m_block;
    SetDispatch(block, nullptr);
    // Clears the block's object, and no other thread is still tracing through it when it is deleted.
    CloseTraceChannel(block, 0, nullptr);
    delete this;
    return 1;
}

// The text handlers use the record unchecked: Dispatch does not pass them a null one.
int32_t CUserExit::OnProductName(TextRecord* record) {
    WriteTextField(record->text, nullptr);
    return 0;
}

int32_t CUserExit::OnProductDescription(TextRecord* record) {
    WriteTextField(record->text, nullptr);
    return 0;
}

int32_t CUserExit::OnSerialNumber(TextRecord* record) {
    WriteTextField(record->text, nullptr);
    return 0;
}

int32_t CUserExit::OnEngineName(TextRecord* record) {
    WriteTextField(record->text, nullptr);
    return 0;
}

// ---- Dispatch: from the opcode word to the handler, with the argument its kind takes from `a`.

// A record opcode with a null record is a host slip: it answers 0 and reaches no handler.
#define QV_CALL_HANDLER_Nothing(Name, Type) On##Name()
// Only the low 32 bits arrive: 0x100000005 becomes 5.
#define QV_CALL_HANDLER_Integer(Name, Type) On##Name(static_cast<int32_t>(a))
#define QV_CALL_HANDLER_Boolean(Name, Type) On##Name(a != 0)
#define QV_CALL_HANDLER_Record(Name, Type) (a == 0 ? 0 : On##Name(reinterpret_cast<Type*>(a)))
#define QV_DISPATCH_Plain(number, Name, kind, Type) \
    case number:                                    \
        return QV_CALL_HANDLER_##kind(Name, Type);
#define QV_DISPATCH_Custom(number, Name, kind, Type) QV_DISPATCH_Plain(number, Name, kind, Type)
// A None row yields no case, which leaves its number free for a handwritten label; two labels with
// one number would not compile.
#define QV_DISPATCH_None(number, Name, kind, Type)
#define QV_DISPATCH_CASE(number, Name, kind, HostRecord, HandlerRecord, base, answer) \
    QV_DISPATCH_##base(number, Name, kind, HandlerRecord)

int64_t CUserExit::Dispatch(uint32_t opcode, int64_t a, int64_t /*b*/) {
    switch (opcode & OpcodeNumberMask) {
        case OpInterfaceVersion:
            return 4;
            QV_USER_EXIT_OPCODES(QV_DISPATCH_CASE)
        default:
            return 0;
    }
}
