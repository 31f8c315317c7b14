// The handler interfaces that a program implements and registers with the library.
//
// Delivery rules, common to every handler:
// - Callbacks come on a library thread. Network notifications, declarations, deletions, errors, warnings
//   and signals come on the network thread; timer expiries on the timer thread. What a controller sends to
//   a device (exploration requests, input messages, source changes, full queries) comes on the thread that
//   sent it when the controller was made with a sink (chai/controller.h: the OSC transport's, whose receive
//   thread sends), the instance's lock is free and none of that controller's earlier requests is still
//   queued; otherwise, and always for a controller without a sink, on the network thread. A program must
//   expect them while its own threads are inside the library or busy elsewhere.
// - Each callback is delivered while the library thread holds the lock of the instance concerned
//   (ICHAI::Lock), one at a time per instance, and only after the library has checked, under that lock,
//   that the handler is still registered and its object still exists. A handler that was unregistered, or
//   whose object was deleted or whose instance was released, is never called again; an unregistration or
//   deletion from another thread waits for a callback in flight to return. The receive thread only tries
//   that lock: while a program thread holds it, the request waits for the network thread instead.
// - A handler may call any library operation from inside its callback (the lock is recursive).
// - An exception that escapes a handler is caught by the library, which reports it with OnCHAI_Warning
//   (WC_CallbackException) and goes on; for a request it counts as no answer.
// - The source argument is the object whose event it is.
// Each callback below is tagged with its thread and the lock held while it runs; see docs/threads.md.
#pragma once

#include "chai/enums.h"
#include "chai/messages.h"
#include "chai/types.h"

namespace CPNS {

class ICHAI;
class ICHAI_Timer;
class IBaseLocalDevice;
class IInput;

// Network notifications of an instance (ICHAI::RegisterNotificationHandler).
class ICHAI_NotificationHandler {
  public:
    // Enums::NotificationCodes. The in-process network sends NC_Connected when Start joins the instance to
    // the network, then NC_NetworkStable once its first declaration is out; NC_NetworkChanged when a
    // controller subscribes or unsubscribes; NC_Disconnected when the instance loses the network (testing
    // hook), followed by NC_Connected and NC_NetworkStable when it is back. Other codes come only from the
    // testing hook.
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_Notification(ICHAI* source, int code) = 0;
    // After each declaration of the instance's devices: Enums::DeclarationCodes (DC_Declared for Start,
    // DC_Redeclared for RedeclareDevices and for the declaration after a reconnection).
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_DeviceDeclaration(ICHAI* source, int code) = 0;
    // After a declared device of the instance left the network (deleted, or the instance disconnected).
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_DeviceDeletion(ICHAI* source, CPT::CDeviceID device) = 0;
    // A fault of the instance's network connection (the transport), with a library-defined code.
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_Error(ICHAI* source, int code) = 0;
    // Something the library noticed and dropped or mended; detail says what.
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_Warning(ICHAI* source, const CPT::UTF8String& detail,
                                CPT::CombinedEnums<Enums::WarningCodes> codes) = 0;
    virtual ~ICHAI_NotificationHandler() = default;
};

// Expiry of a timer (ICHAI::CreateTimer).
class ICHAI_Timer_NotificationHandler {
  public:
    // [thread: timer] [lock: the instance's, held by the library]
    virtual void OnCHAI_Timer(ICHAI* source, ICHAI_Timer* timer) = 0;

  protected:
    ~ICHAI_Timer_NotificationHandler() = default;
};

// Network signals (ICHAI::RegisterSignalHandler): a 16-bit signal number with a 16-bit value, sent by a
// controller to every signal handler of every started instance. Global learning is Enums::SIG_GlobalLearning
// (0x3030).
class ICHAI_SignalNotificationHandler {
  public:
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnCHAI_Signal(ICHAI* source, unsigned short signal, unsigned short value) = 0;

  protected:
    ~ICHAI_SignalNotificationHandler() = default;
};

// Traffic of one input (IInput::RegisterNotificationHandler).
class IInput_NotificationHandler {
  public:
    // A controller's event, modifier, selector or text message.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual void OnInput_Message(IInput* source, const IInput_Message& message) = 0;
    // A change of the input's sources; kind Enums::SC_SourceLost (1) when a source went away, x its 16-bit
    // value.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual void OnInput_SourceChange(IInput* source, unsigned short x, int kind) = 0;
    // A controller asks for every current value. The handler pushes them with the Refresh operations of the
    // input from inside this callback; those pushes go to the requester only and the library then ends the
    // query.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual void OnInput_QueryCurrentValues(IInput* source, const CPT::CEndPoint& requester) = 0;
    virtual ~IInput_NotificationHandler() = default;
};

// Notifications of one local device (IBaseLocalDevice::RegisterNotificationHandler).
class IBaseLocalDevice_NotificationHandler {
  public:
    // Enums::DeviceNotificationCodes: DN_Activated (2) after the declaration that first shows the device to
    // controllers (and again after a reconnection), DN_Deactivated (3) when its instance loses the network
    // (testing hook). Other codes (0 to 7 and above) come only from the testing hook.
    // [thread: network] [lock: the instance's, held by the library]
    virtual void OnBaseLocalDevice_Notification(IBaseLocalDevice* source, int code) = 0;
    virtual ~IBaseLocalDevice_NotificationHandler() = default;
};

// Exploration requests to one local device (IBaseLocalDevice::RegisterExplorationHandler). Each request
// carries a request number that the answer must repeat. Answer with the device's Answer operations from
// inside the callback and return true; return false to leave the request unanswered (the controller is told
// so). An answer given after the callback returned is dropped (WC_LateAnswer).
class IBaseLocalDevice_ExplorationNotificationHandler {
  public:
    // Answer: AnswerProperty.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestProperty(IBaseLocalDevice* source, unsigned short request,
                                                   unsigned short property) = 0;
    // packed: control kind (Enums::ControlKinds) in the upper twelve bits, navigation mode
    // (Enums::NavigationModes) in the lowest four. Answer: AnswerModifierInfo, AnswerSelectorInfo or
    // AnswerTextInfo.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestInfo(IBaseLocalDevice* source, unsigned short request,
                                               unsigned short packed, unsigned short input,
                                               unsigned short control) = 0;
    // A modifier's value range (input, control). Not sent by the in-process network.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestInputModifierValueRange(IBaseLocalDevice* source,
                                                                  unsigned short request,
                                                                  unsigned short input,
                                                                  unsigned short control) = 0;
    // One item of a selector. Answer: AnswerSelectorValueText.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestInputSelectorValueText(IBaseLocalDevice* source,
                                                                 unsigned short request, unsigned short input,
                                                                 unsigned short control,
                                                                 unsigned short item) = 0;
    // One current value; kind is Enums::ControlKinds. Answer: AnswerModifierValue, AnswerSelectorValue or
    // AnswerTextValue.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestCurrentValue(IBaseLocalDevice* source, unsigned short request,
                                                       unsigned short kind, unsigned short input,
                                                       unsigned short control, unsigned short index) = 0;
    // A control's mapping data (input, control). Not sent by the in-process network.
    // [thread: network, or the sender's for a controller with a sink] [lock: the instance's, held by the library]
    virtual bool OnBaseLocalDevice_RequestControlMapping(IBaseLocalDevice* source, unsigned short request,
                                                         unsigned short input, unsigned short control) = 0;

  protected:
    ~IBaseLocalDevice_ExplorationNotificationHandler() = default;
};

}  // namespace CPNS
