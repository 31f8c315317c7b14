/*
 * Keeps a tree of devices in which each node holds owned arrays of inputs and children that grow
 * on demand. AddChild links a node once the library has made its sub-device, FindDevice walks the
 * links downwards, and removal goes through the parent's array. Deleting a node tears down its
 * whole subtree through DestroyTree. Adding a child and tearing down take the engine lock here,
 * while RemoveChild relies on its caller for it.
 */
#include "devices/dyn_local_device.h"

#include <new>

#include "chai/chai_engine.h"
#include "chai/chai_lock.h"
#include "inputs/chai_input.h"

namespace {

// Grows an owned array of pointers by CDynLocalDevice::kGrowth entries; false, with nothing changed, when
// the memory or the 16-bit capacity runs out.
template <typename T>
bool Grow(T**& array, uint16_t& capacity, uint16_t count) {
    // Tested before the addition because the sum is cut to 16 bits: growing from 0 in tens, 65520
    // may still become 65530, but 65530 is refused instead of wrapping to 4.
    if (capacity > UINT16_MAX - CDynLocalDevice::kGrowth) {
        return false;
    }
    const uint16_t grown = static_cast<uint16_t>(capacity + CDynLocalDevice::kGrowth);
    T** entries = new (std::nothrow) T*[grown];
    if (entries == nullptr) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        entries[i] = array[i];
    }
    delete[] array;
    array = entries;
    capacity = grown;
    return true;
}

}  // namespace

CDynLocalDevice::~CDynLocalDevice() {
    DestroyTree();
}

void CDynLocalDevice::DestroyTree() {
    CCHAILock lock(m_engine);
    // Each child's destructor runs DestroyTree in turn, so the lock is taken again while this
    // level holds it.
    for (uint16_t i = 0; i < m_childCount; ++i) {
        delete m_children[i];
    }
    delete[] m_children;
    m_children = nullptr;
    // With null arrays and zero counts, the destructor's later pass finds nothing to delete twice.
    m_childCount = 0;
    for (uint16_t i = 0; i < m_inputCount; ++i) {
        delete m_inputs[i];
    }
    delete[] m_inputs;
    m_inputs = nullptr;
    m_inputCount = 0;
    // The library device goes while the lock is still held, so that no request reaches this object
    // between the release of the lock and its unregistration.
    ReleaseDevice();
}

bool CDynLocalDevice::RequestProperty(uint16_t /*request*/, uint16_t /*property*/) {
    return false;
}

void CDynLocalDevice::Initialize(CCHAIEngine* engine, CPNS::IBaseLocalDevice* device) {
    CCHAILocalDevice::Initialize(engine, device, m_inputs, m_inputCount);
}

bool CDynLocalDevice::AddInput(CCHAIInput* input) {
    if (m_inputCount >= m_inputCapacity && !Grow(m_inputs, m_inputCapacity, m_inputCount)) {
        return false;
    }
    m_inputs[m_inputCount] = input;
    ++m_inputCount;
    return true;
}

bool CDynLocalDevice::AddChild(CDynLocalDevice* child, uint16_t number, Capabilities capabilities) {
    if (child == nullptr || number == 0) {
        return false;
    }
    if (FindDevice(number) != nullptr) {
        return false;
    }
    // An unbound device has no library device to create a sub-device below.
    if (m_device == nullptr) {
        return false;
    }
    CCHAILock lock(m_engine);
    // Room is secured before the library is asked, so a failed allocation leaves no sub-device
    // without an owner.
    if (m_childCount >= m_childCapacity && !Grow(m_children, m_childCapacity, m_childCount)) {
        return false;
    }
    CPNS::ILocalDevice* subDevice = m_device->CreateSubDevice(number, capabilities);
    if (subDevice == nullptr) {
        return false;
    }
    // A new device starts with the root's value, so this is replaced before Initialize runs.
    child->m_extendedCapabilities = kSubDeviceExtendedCapabilities;
    child->Initialize(m_engine, subDevice);
    child->m_parent = this;
    m_children[m_childCount] = child;
    ++m_childCount;
    return true;
}

CDynLocalDevice* CDynLocalDevice::FindDevice(uint16_t number) {
    if (m_device != nullptr && m_device->GetDeviceID().GetSubDeviceNumber() == number) {
        return this;
    }
    for (uint16_t i = 0; i < m_childCount; ++i) {
        if (CDynLocalDevice* found = m_children[i]->FindDevice(number)) {
            return found;
        }
    }
    return nullptr;
}

bool CDynLocalDevice::RemoveChild(CDynLocalDevice* child, bool redeclare) {
    uint16_t at = 0;
    while (at < m_childCount && m_children[at] != child) {
        ++at;
    }
    if (at == m_childCount) {
        return false;
    }
    // Closes the gap and keeps the order: removing index 1 of 4 moves entries 2 and 3 down by one.
    for (uint16_t i = at; i + 1 < m_childCount; ++i) {
        m_children[i] = m_children[i + 1];
    }
    --m_childCount;
    // Already unlinked, so FindDevice cannot reach the child while it is destroyed, and the
    // redeclaration below comes after it has gone.
    delete child;
    if (redeclare && m_engine != nullptr && m_engine->m_chai != nullptr) {
        m_engine->m_chai->RedeclareDevices();
    }
    return true;
}

bool CDynLocalDevice::RemoveChildById(uint16_t number, bool redeclare) {
    CDynLocalDevice* device = FindDevice(number);
    if (device == nullptr || device->m_parent == nullptr) {
        return false;
    }
    // If the number is this device's own and it has a parent, this call deletes the object it was
    // made on.
    return device->m_parent->RemoveChild(device, redeclare);
}

bool CDynLocalDevice::NotifyParameterChanged(uint32_t code) {
    // Only this device's own inputs are asked; the children are not.
    for (uint16_t i = 0; i < m_inputCount; ++i) {
        if (m_inputs[i]->ParameterChanged(code)) {
            return true;
        }
    }
    return false;
}
