/*
 * Plays the module's part towards the host at the lowest cost: it makes the requests and drops the
 * answers. The host calls Entry, which ties the most recently constructed CWalkModule to the
 * exchange block; from then on Dispatch finds the instance through the block. Initialisation runs
 * Walk over the tracks, plug-ins and parameters, and a parameter notice leads to a single request.
 * Requests go out through Call, which counts them and, when tracing is on, puts a trace line
 * before and after. An instance has to exist before Entry is called and must outlive the host's
 * use of the block.
 */
#include "walk_module.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Entry receives nothing but the block, so the instance to attach has to be found here.
CWalkModule* g_latest = nullptr;

template <typename Record>
Record* RecordAt(int64_t a) {
    return reinterpret_cast<Record*>(static_cast<intptr_t>(a));
}

// strncpy leaves a text that fills the field without an end, hence the explicit zero; longer texts
// are cut.
void Copy(char (&field)[TextFieldSize], const char* text) {
    std::strncpy(field, text, TextFieldSize - 1);
    field[TextFieldSize - 1] = '\0';
}

}  // namespace

CWalkModule::CWalkModule(bool traced) : m_traced(traced) {
    g_latest = this;
}

CWalkModule::~CWalkModule() {
    // An older instance destroyed after a newer one was built must not clear the newer one's
    // registration.
    if (g_latest == this) {
        g_latest = nullptr;
    }
}

int32_t QV_ABI_CALL CWalkModule::Entry(ExchangeBlock* block) {
    if (block == nullptr || g_latest == nullptr) {
        return 0;
    }
    // The block is set before the version request, because Call answers 0 without one.
    g_latest->m_block = block;
    block->dispatch = &CWalkModule::Dispatch;
    block->userExit = g_latest;
    g_latest->Call(OpVersion);
    return 1;
}

int64_t QV_ABI_CALL CWalkModule::Dispatch(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t /*b*/) {
    auto* module = block != nullptr ? static_cast<CWalkModule*>(block->userExit) : nullptr;
    return module != nullptr ? module->OnDispatch(opcode, a) : 0;
}

int64_t CWalkModule::OnDispatch(uint32_t opcode, int64_t a) {
    // The flag bits are masked off, so an opcode is recognised with or without them.
    switch (opcode & OpcodeNumberMask) {
        case OpUnloadUserExit:
            m_block->dispatch = nullptr;
            m_block->userExit = nullptr;
            return 1;
        case OpInitUserExit:
            Walk();
            return 1;
        case OpParameterUpdate: {
            const auto* notice = RecordAt<TripleRecord>(a);
            ParameterRecord record{};
            record.track = notice->track;
            record.position = notice->position;
            record.index = notice->third;
            return Call(OpParameterInfo | FlagGet, &record) != 0 ? 1 : 0;
        }
        default:
            return 0;
    }
}

// A null result marks the line before the call. Passing a pointer lets a result of 0 still count
// as a result.
void CWalkModule::Trace(int number, const int64_t* result) {
    TraceRecord record{};
    record.mask = 0x80002000u;
    // The same lines, and the same formatting work, as the module's own around a host call.
    if (result == nullptr) {
        std::snprintf(record.text, sizeof record.text, "UE: CCHAIUserExit::Callback(%d) start\n", number);
    } else {
        std::snprintf(record.text, sizeof record.text, "UE: CCHAIUserExit::Callback(%d)=%p\n", number,
                      reinterpret_cast<void*>(static_cast<intptr_t>(*result)));
    }
    // Goes straight to the host: through Call, a trace would trace itself without end and be
    // counted as a request.
    HostCallbackFn callback = m_block->hostCallback;
    callback(m_block, OpTrace, static_cast<int64_t>(reinterpret_cast<intptr_t>(&record)), 0);
}

int64_t CWalkModule::Call(uint32_t opcode, int64_t a) {
    HostCallbackFn callback = m_block != nullptr ? m_block->hostCallback : nullptr;
    if (callback == nullptr) {
        // Without a host callback the answer is 0, which Walk takes as no tracks.
        return 0;
    }
    const int number = static_cast<int>(opcode & OpcodeNumberMask);
    if (m_traced) {
        Trace(number, nullptr);
    }
    ++m_requests;
    int64_t result = callback(m_block, opcode, a, 0);
    if (m_traced) {
        Trace(number, &result);
    }
    return result;
}

int64_t CWalkModule::Feature(int32_t track, int32_t position, const char* token) {
    FeatureRecord record{};
    record.track = track;
    record.position = position;
    Copy(record.token, token);
    return Call(OpQueryFeature | FlagGet, &record);
}

// The parameter requests dominate: 64 tracks of 8 plug-ins with 512 parameters make 262,144 of
// them.
void CWalkModule::Walk() {
    TextRecord text{};
    for (uint32_t number : {OpProductName, OpProductDescription, OpSerialNumber, OpEngineName}) {
        Call(number | FlagGet, &text);
    }
    const auto tracks = static_cast<int32_t>(Call(OpTrackCount | FlagGet));
    for (int32_t t = 0; t < tracks; ++t) {
        TrackTextRecord name{};
        name.track = t;
        Call(OpTrackName, &name);  // the device's name
        Call(OpTrackName, &name);  // the input's name
        for (const char* token : {"TkBank", "TkPerf", "TkLoadPlg", "TkDefinePlgPos"}) {
            Feature(t, -1, token);
        }
        const auto count = static_cast<int32_t>(Call(OpPlugInCount, static_cast<int64_t>(t)));
        for (int32_t p = 0; p < count; ++p) {
            PositionTextRecord present{};
            present.track = t;
            present.position = p;
            // An empty position is skipped, not taken as the end, since later ones may be filled.
            if (Call(OpPlugInPresent, &present) == 0) {
                continue;
            }
            PositionTextRecord inputName{};
            inputName.position = p;
            Call(OpPlugInInputName | FlagGet, &inputName);
            Call(OpPlugInTitle | FlagGet, &present);
            PairRecord pair{t, p};
            Call(OpProgramCount | FlagGet, &pair);
            // Asked anew for each plug-in; only a positive answer leads to the question about the
            // plug-in itself.
            if (Feature(t, -1, "TkUnloadPlg") > 0) {
                Feature(t, p, "PlgUnload");
            }
            const auto parameters = static_cast<int32_t>(Call(OpParameterCount | FlagGet, &pair));
            for (int32_t i = 0; i < parameters; ++i) {
                // A new zeroed record for each request, so nothing from the previous answer is
                // passed back to the host.
                ParameterRecord record{};
                record.track = t;
                record.position = p;
                record.index = i;
                Call(OpParameterInfo | FlagGet, &record);
            }
        }
    }
}
