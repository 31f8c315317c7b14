#include "host/chai_user_exit.h"

#include "base/records.h"
#include "base/trace.h"
#include "chai/chai_lock.h"
#include "midi/midi_msg.h"
#include "model/in_dev_engine.h"

namespace {

// Trace lines show results the way the host's runtime prints a pointer.
void* AsPointer(int64_t value) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

int OpcodeNumber(uint32_t opcode) {
    return static_cast<int>(opcode & OpcodeNumberMask);
}

}  // namespace

CCHAIUserExit::CCHAIUserExit(ExchangeBlock* block) : CUserExit(block) {
    BindHost(&m_port);
    m_hostVersion = static_cast<int32_t>(Version());
}

CCHAIUserExit::~CCHAIUserExit() {
    // The tree goes first and whole, under the engine lock, while the library instance still exists; the
    // library's threads may still be delivering a request or notification, and none may reach a
    // half-destroyed device or object.
    m_engineDevice.DestroyTree();
    DetachHandlers();
}

int64_t CCHAIUserExit::Dispatch(uint32_t opcode, int64_t a, int64_t b) {
    int number = OpcodeNumber(opcode);
    TraceMessage(kTraceUserExit, "CCHAIUserExit::Dispatch(%d) start\n", number);
    if (opcode == OpUnloadUserExit) {
        // After the lines other threads are sending, and before none.
        CloseTraceChannel(m_block, kTraceUserExit, "Unload User Exit - no more traces\n");
    }
    // UnloadUserExit destroys this object in here; nothing below may touch it.
    int64_t result = CUserExit::Dispatch(opcode, a, b);
    TraceMessage(kTraceUserExit, "CCHAIUserExit::Dispatch(%d)=%p\n", number, AsPointer(result));
    return result;
}

int64_t CCHAIUserExit::Callback(uint32_t opcode, int64_t a, int64_t b) {
    // A trace request must not trace itself.
    bool traced = opcode != OpTrace;
    int number = OpcodeNumber(opcode);
    if (traced) {
        TraceMessage(kTraceUserExit, "CCHAIUserExit::Callback(%d) start\n", number);
    }
    int64_t result = CUserExit::Callback(opcode, a, b);
    if (traced) {
        TraceMessage(kTraceUserExit, "CCHAIUserExit::Callback(%d)=%p\n", number, AsPointer(result));
    }
    return result;
}

int32_t CCHAIUserExit::OnInitUserExit() {
    // An engine that runs is not started twice, and an instance that did not start is not made again over the
    // first one.
    if (m_engineStarted) {
        return 1;
    }
    if (m_chai != nullptr) {
        return 0;
    }
    // One buffer for all four texts, cleared once: a text the host does not write repeats the one before.
    TextRecord buffer;
    buffer.text[0] = '\0';
    ProductName(&buffer, FlagGet);
    m_productName = TextFieldToUtf8(buffer.text);
    ProductDescription(&buffer, FlagGet);
    m_productDescription = TextFieldToUtf8(buffer.text);
    SerialNumber(&buffer, FlagGet);
    m_serialNumber = TextFieldToUtf8(buffer.text);
    EngineName(&buffer, FlagGet);
    m_engineName = TextFieldToUtf8(buffer.text);

    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnInitUserExit(): initializing engine...\n");
    m_engineStarted = CCHAIEngine::Initialize(m_engineName.empty() ? nullptr : m_engineName.c_str());
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnInitUserExit()=%d\n", m_engineStarted ? 1 : 0);
    return m_engineStarted ? 1 : 0;
}

int32_t CCHAIUserExit::OnProductName(TextRecord* record) {
    WriteTextField(record->text, "Quorvantis");
    return 1;
}

// Host MIDI bytes are wrapped in a message and dropped: they have no lasting effect in this module. A
// record without bytes wraps nothing.
int32_t CCHAIUserExit::OnMidiData(MidiDataRecord* record) {
    if (record->data != nullptr && record->length > 0) {
        CMidiMsg message(record->data, static_cast<uint32_t>(record->length));
    }
    return 0;
}

int32_t CCHAIUserExit::OnQueryFeature(FeatureRecord* /*record*/) {
    return 0;
}

// The new tempo is read from the host when the control is refreshed.
int32_t CCHAIUserExit::OnTempo(double* /*record*/) {
    if (!m_engineStarted) {
        return 0;
    }
    CCHAILock lock(this);
    return m_engineDevice.NotifyParameterChanged(CInDevEngine::kTempoEvent) ? 1 : 0;
}

bool CCHAIUserExit::CreateCopperLanObjects() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::CreateCopperLanObjects() start\n");
    m_engineDevice.Initialize(this, nullptr);
    TraceMessage(kTraceUserExit, "CCHAIUserExit::CreateCopperLanObjects() end\n");
    return true;
}

void CCHAIUserExit::OnConnected() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnConnected()\n");
}

void CCHAIUserExit::OnDisconnected() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnDisconnected()\n");
}

void CCHAIUserExit::OnNetworkStable() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnNetworkStable()\n");
}

void CCHAIUserExit::OnNetworkChanged() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnNetworkChanged()\n");
}

void CCHAIUserExit::OnGroupChanged() {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnGroupChanged()\n");
}

void CCHAIUserExit::OnGlobalLearningChanged(bool state) {
    TraceMessage(kTraceUserExit, "CCHAIUserExit::OnGlobalLearningChanged(%d)\n", state ? 1 : 0);
}
