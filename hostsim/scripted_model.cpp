/*
 * Answers a request by running the handler stored for its opcode number, or with 0 when that slot
 * is empty. Fixed results and texts are stored as handlers too, so each change of the table passes
 * the range check and lock in SetHandler.
 */
#include "scripted_model.h"

#include <stdexcept>

#include "host_records.h"

void CScriptedModel::SetResult(uint32_t number, int64_t result) {
    SetHandler(number, [result](const CHostRequest&) { return result; });
}

void CScriptedModel::SetText(uint32_t number, std::string text) {
    if (number < OpProductName || number > OpEngineName) {
        throw std::invalid_argument("SetText takes a text opcode");
    }
    SetHandler(number, [text = std::move(text)](const CHostRequest& request) -> int64_t {
        if (TextRecord* record = request.As<TextRecord>()) {
            WriteFieldText(record->text, text);
        }
        return 1;
    });
}

void CScriptedModel::SetHandler(uint32_t number, Handler handler) {
    if (number >= OpcodeCount) {
        throw std::out_of_range("no such opcode");
    }
    std::lock_guard lock(m_mutex);
    m_handlers[number] = std::move(handler);
}

void CScriptedModel::Reset(uint32_t number) {
    SetHandler(number, nullptr);
}

int64_t CScriptedModel::Answer(const CHostRequest& request) {
    uint32_t number = request.Number();
    if (number >= OpcodeCount) {
        return 0;
    }
    // The handler is copied under the lock and run after its release, so it may change the table
    // or cause another request without a deadlock.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handlers[number];
    }
    return handler ? handler(request) : 0;
}
