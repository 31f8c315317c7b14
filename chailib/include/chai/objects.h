// The library's objects: the instance (ICHAI), its timers, local devices and inputs.
//
// Threads and the lock. Every operation may be called from any thread. Each instance has one lock, recursive
// per thread (ICHAI::Lock); the library holds it while it delivers a callback (handlers.h). Operations that
// create, delete, register, unregister, name, start or declare take that lock for their duration, so they
// wait while a callback of the instance is in flight on another thread or another thread holds Lock. The
// value pushes (Refresh..., SendInputMessage), the answers, GetDeviceID, GetInputNumber, GetName and the
// timers' Start, Stop and IsRunning do not take it. No operation calls a handler on the caller's thread.
//
// Ownership. The instance owns everything it made; the program only asks for creation and deletion. Release
// disposes of the whole instance. A pointer must not be used after its object was deleted or released.
//
// Numbers. Request numbers, sub-device numbers, input numbers, control numbers, indices and items are 16-bit.
#pragma once

#include "chai/enums.h"
#include "chai/handlers.h"
#include "chai/types.h"

namespace CPNS {

class ILocalDevice;

// A timer of an instance, created by ICHAI::CreateTimer and bound to one handler. All timers of the process
// run on the library's timer thread from one deadline heap.
class ICHAI_Timer {
  public:
    // Arms the timer for milliseconds from now, replacing any earlier arming (a pending expiry of that one is
    // never delivered). singleShot true: one OnCHAI_Timer when due; false: one every period until Stop.
    virtual bool Start(unsigned long milliseconds, bool singleShot) = 0;
    // Disarms the timer. When called under the instance's lock (inside any callback of the instance, or
    // between Lock and Unlock) no expiry is delivered after it returns; from another thread an expiry already
    // being delivered runs to its end.
    virtual bool Stop() = 0;
    // True from Start until a single-shot expiry is delivered (it reads false inside that callback), or until
    // Stop.
    virtual bool IsRunning() = 0;

  protected:
    ~ICHAI_Timer() = default;
};

// An input of a local device: a named group of controls that controllers explore, read and change.
class IInput {
  public:
    virtual IBaseLocalDevice* GetDevice() = 0;
    // The number the library gave the input when it was created: unique within its device, never 0.
    virtual unsigned short GetInputNumber() = 0;
    virtual CPT::UTF8String GetName() = 0;
    virtual bool SetInputOption(unsigned long option) = 0;

    // Push a control's current value to the network: to every subscribed controller, or, when called inside
    // OnInput_QueryCurrentValues of this input, to the requester of that query only. Nothing is pushed while
    // the device is not declared. False only when the input was deleted.
    virtual bool RefreshModifierValue(
        unsigned short control, unsigned short index, const Value& value, const CPT::UTF8String& text,
        const CPT::UTF8String& text2,
        CPT::CombinedEnums<Enums::RefreshValueAttributes, unsigned short> attributes) = 0;
    virtual bool RefreshSelectorValue(
        unsigned short control, unsigned short index, unsigned short item, const CPT::UTF8String& text,
        CPT::CombinedEnums<Enums::RefreshValueAttributes, unsigned short> attributes) = 0;
    virtual bool RefreshTextValue(
        unsigned short control, unsigned short index, const CPT::UTF8String& text,
        CPT::CombinedEnums<Enums::RefreshValueAttributes, unsigned short> attributes) = 0;

    // One handler per input; registering another replaces it. Takes the instance's lock.
    virtual bool RegisterNotificationHandler(IInput_NotificationHandler* handler) = 0;
    // False when that handler is not the registered one. Takes the lock, so it waits for a callback in
    // flight.
    virtual bool UnregisterNotificationHandler(IInput_NotificationHandler* handler) = 0;

  protected:
    ~IInput() = default;
};

// What every local device offers, root or sub-device.
class IBaseLocalDevice {
  public:
    virtual ICHAI* GetCHAI() = 0;
    // Creates a sub-device with the given 16-bit number below this device; the new device is shown to
    // controllers from the next declaration on. Null when the number is 0 or already used by a device of the
    // instance (or by the testing hook). Takes the lock.
    virtual ILocalDevice* CreateSubDevice(
        unsigned short subDevice, CPT::CombinedEnums<Enums::DeviceCapabilitiesA, unsigned long> caps) = 0;
    // One exploration handler per device; registering another replaces it; null unregisters. Takes the lock.
    virtual bool RegisterExplorationHandler(IBaseLocalDevice_ExplorationNotificationHandler* handler) = 0;
    virtual CPT::CDeviceID GetDeviceID() = 0;
    virtual bool SetExtendedDeviceCapabilities(
        CPT::CombinedEnums<Enums::ExtendedDeviceCapabilities, unsigned short> caps) = 0;
    virtual bool SetName(const CPT::UTF8String& name) = 0;
    // Creates an input with the next input number of this device. Null only by the testing hook. Takes the
    // lock.
    virtual IInput* CreateInput(CPT::CombinedEnums<Enums::InOutCapabilities, unsigned long> caps,
                                const CPT::UTF8String& name) = 0;
    // Sends an input message (for example the learning announcement, Enums::IMC_LearningAnnouncement) to one
    // controller, or to every subscribed controller for CEndPoint::NullEndPoint. Nothing is sent while the
    // device is not declared.
    virtual bool SendInputMessage(unsigned short code, unsigned short input, unsigned short x,
                                  unsigned short control, unsigned short index, const CPT::UTF8String& text,
                                  const CPT::CEndPoint& to) = 0;

    // Answers to the exploration requests of IBaseLocalDevice_ExplorationNotificationHandler. Each is
    // accepted only on the thread of the request's callback, while it runs, with the request's number, once
    // per request and of the request's kind; then it returns true. Anything else is dropped with a warning
    // and returns false.
    virtual bool AnswerProperty(unsigned short request, const CPT::UTF8String& text) = 0;
    virtual bool AnswerModifierInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                                    const CPT::UTF8String& name, unsigned short c16,
                                    const CPT::UTF8String& lowText, const CPT::UTF8String& midText,
                                    const CPT::UTF8String& highText, unsigned long c32,
                                    unsigned short position,
                                    CPT::CombinedEnums<Enums::ModifierProfiles, unsigned short> profile) = 0;
    virtual bool AnswerSelectorInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                                    const CPT::UTF8String& name, unsigned short maxItem,
                                    unsigned short position,
                                    CPT::CombinedEnums<Enums::SelectorProfiles, unsigned short> profile) = 0;
    virtual bool AnswerTextInfo(unsigned short request, unsigned short control, unsigned short indexCount,
                                const CPT::UTF8String& name, unsigned short position,
                                CPT::CombinedEnums<Enums::TextProfiles, unsigned short> profile) = 0;
    virtual bool AnswerSelectorValueText(unsigned short request, unsigned short itemValue,
                                         const CPT::UTF8String& text) = 0;
    virtual bool AnswerModifierValue(unsigned short request, const Value& value, const CPT::UTF8String& text,
                                     const CPT::UTF8String& text2) = 0;
    virtual bool AnswerSelectorValue(unsigned short request, unsigned short item,
                                     const CPT::UTF8String& text) = 0;
    virtual bool AnswerTextValue(unsigned short request, const CPT::UTF8String& text) = 0;

    // One notification handler per device; registering another replaces it. Takes the lock.
    virtual bool RegisterNotificationHandler(IBaseLocalDevice_NotificationHandler* handler) = 0;
    // False when that handler is not the registered one. Takes the lock, so it waits for a callback in
    // flight.
    virtual bool UnregisterNotificationHandler(IBaseLocalDevice_NotificationHandler* handler) = 0;

  protected:
    ~IBaseLocalDevice() = default;
};

// A local device as CreateLocalDevice and CreateSubDevice return it.
class ILocalDevice : public IBaseLocalDevice {
  public:
    // The device this one is a sub-device of; null for a root device.
    virtual IBaseLocalDevice* GetParentDevice() = 0;

  protected:
    ~ILocalDevice() = default;
};

// One instance of the library.
class ICHAI {
  public:
    // Disposes of the instance and of everything it made (devices, inputs, timers, registrations); its
    // declared devices leave the network. Takes the lock, so it waits for a callback in flight on another
    // thread; after it returns no handler of the instance is called again. The last Release of the process
    // stops the library's threads. The pointer is invalid afterwards.
    virtual void Release() = 0;

    // The instance's lock, recursive per thread. While a thread holds it no callback of the instance is
    // delivered on another thread. Pair every Lock with one Unlock on the same thread.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Declares the instance's devices again, so that controllers see the tree as it is now: the devices
    // created since the last declaration appear (each gets DN_Activated), and every subscribed controller
    // receives a declaration push. Then OnCHAI_DeviceDeclaration (DC_Redeclared). Before Start there is
    // nothing to redeclare: false, nothing changes (Start declares). Takes the lock.
    virtual bool RedeclareDevices() = 0;

    // Creates a root device (sub-device number 0). Null only by the testing hook. Takes the lock.
    virtual ILocalDevice* CreateLocalDevice(
        CPT::CombinedEnums<Enums::DeviceCapabilitiesA, unsigned long> caps) = 0;
    // Deletes a device of this instance, with its inputs and, first, any sub-devices still below it. Declared
    // devices leave the network (a deletion push each, then OnCHAI_DeviceDeletion). False for a device that
    // is not this instance's. Takes the lock, so it waits for a callback in flight.
    virtual bool DeleteLocalDevice(IBaseLocalDevice* device) = 0;

    // Joins the network and makes the first declaration: NC_Connected, the devices' DN_Activated,
    // OnCHAI_DeviceDeclaration (DC_Declared), NC_NetworkStable. A second Start is refused (false). Takes the
    // lock.
    virtual bool Start() = 0;

    // Creates a timer bound to the handler; disarmed. Null for a null handler or by the testing hook.
    virtual ICHAI_Timer* CreateTimer(ICHAI_Timer_NotificationHandler* handler) = 0;
    // Deletes a timer of this instance. Takes the lock: it waits for an expiry in flight on another thread,
    // and no expiry is delivered after it returns. False for a timer that is not this instance's.
    virtual bool DeleteTimer(ICHAI_Timer* timer) = 0;

    // Any number of signal handlers; registering one twice counts once. Take the lock.
    virtual bool RegisterSignalHandler(ICHAI_SignalNotificationHandler* handler) = 0;
    virtual bool UnregisterSignalHandler(ICHAI_SignalNotificationHandler* handler) = 0;

    // One notification handler per instance; registering another replaces it. Take the lock.
    virtual bool RegisterNotificationHandler(ICHAI_NotificationHandler* handler) = 0;
    virtual bool UnregisterNotificationHandler(ICHAI_NotificationHandler* handler) = 0;

  protected:
    ~ICHAI() = default;
};

}  // namespace CPNS
