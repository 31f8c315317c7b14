// The controller side: a remote controller inside the process, for tests, tools and the network transport.
//
// It speaks the same requests, replies and pushes as the wire protocol, one CMessage per OSC message, with
// the same tags, numbers and error codes, so that a transport maps one to the other field by field:
// - A request that expects an answer carries a tag of the caller's choosing; every reply to it repeats the
//   tag.
// - Numbers are passed as 32-bit integers, as they travel. A number outside its 16-bit range (a relative
//   delta outside -32768..32767), an unknown device or an unknown input gets an Error message and never
//   reaches a device.
// - Devices are named by their network id (`dev`, CPT::CDeviceID::GetNetworkID), inputs by (dev, input
//   number). Only declared devices are known (the last declaration of their instance, less the devices
//   deleted since).
// - Requests and changes reach the devices through the same callbacks a network request would use, in the
//   order this controller sent them: on the library's network thread, or, for a controller with a sink (the
//   transport's), on the calling thread when the instance's lock is free and none of its earlier requests
//   is still queued. A request the device leaves unanswered gets an Unanswered message.
// - Pushes (refreshes, input messages, declarations, deletions) arrive while the controller is subscribed,
//   in the order the library produced them. The replies of a full query arrive to the requester whether
//   subscribed or not.
//
// Every message lands in the controller's inbox; Wait and its variants take messages out with a time-out. A
// controller may be used from several threads; its messages are delivered to it from library threads.
//
// Each member function below is tagged with its thread and locks (docs/threads.md). "The network mutex" is
// the library's own (CNetwork::m_mutex), taken briefly; a caller may hold an instance's lock (ICHAI::Lock)
// but must not call from inside a sink's Deliver or Push, which may run under the network mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chai/export.h"

namespace CPNS::Remote {

// Error codes of Error messages.
enum ErrorCode : std::int32_t {
    E_UnknownAddress = 1,
    E_BadArguments = 2,
    E_UnknownDevice = 3,
    E_UnknownInput = 4,
    E_NotAuthorised = 5,
    E_Busy = 6,
};

// One message to the controller. `type` says which; the comment of each type lists the fields it fills, in
// the order of the wire message. Unused fields keep their defaults. Texts that may be absent are optional
// (nil).
struct CMessage {
    enum class Type {
        Device,         // /chai/device: tag dev parent sub name caps extcaps
        DevicesEnd,     // /chai/devices/end: tag count generation
        Input,          // /chai/input: tag dev input name caps option
        InputsEnd,      // /chai/inputs/end: tag dev count
        PropertyReply,  // /chai/property/reply: tag dev property text
        InfoReply,      // /chai/info/reply: tag dev input kind control indexCount name position profile, then
                        //   modifier: low mid high c16 c32; selector: maxItem; text: nothing more
        ItemReply,      // /chai/item/reply: tag dev input control value text
        ValueReply,     // /chai/value/reply: tag dev input kind control index, then modifier: value(raw) text
                        // text2;
                        //   selector: value(item) text; text: text
        QueryEnd,       // /chai/query/end: tag dev input count
        Error,          // /chai/error: tag code text
        Unanswered,     // /chai/unanswered: tag
        Subscribed,     // /chai/subscribed: tag
        Refresh,  // /chai/refresh: dev input kind control index, then modifier: value(raw) text text2 attr;
                  //   selector: value(item) text attr; text: text attr. tag = the query's tag inside a full
                  //   query, 0 otherwise (the wire carries no tag here)
        InputMessage,  // /chai/message: dev input code x control index text
        Declared,      // /chai/declared: generation count
        Deleted,       // /chai/deleted: dev
    };

    Type type = Type::Error;
    std::int32_t tag = 0;
    std::int32_t dev = 0;
    std::int32_t input = 0;
    std::int32_t parent = 0;
    std::int32_t sub = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int32_t extcaps = 0;
    std::int64_t option = 0;
    std::int32_t count = 0;
    std::int32_t generation = 0;
    std::int32_t property = 0;
    std::int32_t kind = 0;  // control kind: 16 modifier, 32 selector, 48 text
    std::int32_t control = 0;
    std::int32_t indexCount = 0;
    std::int32_t position = 0;
    std::int32_t profile = 0;
    std::optional<std::string> low, mid, high;
    std::int32_t c16 = 0;
    std::int64_t c32 = 0;
    std::int32_t maxItem = 0;
    std::int32_t index = 0;
    std::int32_t item = 0;
    std::int32_t value = 0;  // raw modifier value, selector item, or item value of an ItemReply
    std::optional<std::string> text, text2;
    std::int32_t attr = 0;
    std::int32_t code = 0;  // error code, or input message code
    std::int32_t x = 0;

    // A reply that ends its request: every type but Device, Input and the pushes.
    bool IsTerminal() const {
        switch (type) {
            case Type::Device:
            case Type::Input:
            case Type::Refresh:
            case Type::InputMessage:
            case Type::Declared:
            case Type::Deleted:
                return false;
            default:
                return true;
        }
    }
};

// Where a controller made for a transport gets its messages instead of its inbox. member is the number the
// controller was made with.
// [thread: whichever thread answered or pushed: the network thread, the timer thread, the thread that sent
// the request (the transport's receive thread), or a program thread that refreshes a value under an
// instance's lock] [lock: the network mutex and an instance's lock possibly held: Deliver and Push must not
// call back into the library]
class CHAI_API CMessageSink {
  public:
    virtual ~CMessageSink() = default;
    // One message for one controller: a reply, an error, or a push.
    virtual void Deliver(std::uint64_t member, const CMessage& message) = 0;
    // One push for several subscribed controllers of this sink, in the order of members.
    virtual void Push(const CMessage& message, std::span<const std::uint64_t> members) {
        for (std::uint64_t member : members) {
            Deliver(member, message);
        }
    }
};

class CHAI_API CController {
  public:
    // [thread: any] [lock: takes the network mutex]
    CController();
    // A controller whose messages go to sink rather than to the inbox (Wait and the like then find nothing).
    // Its requests and changes run at once on the calling thread, under the library lock, when that lock is
    // free and none of its earlier ones is still queued; otherwise they queue for the network thread, in
    // order.
    // [thread: any] [lock: takes the network mutex]
    CController(std::shared_ptr<CMessageSink> sink, std::uint64_t member);
    // A subscribed controller's instances are told NC_NetworkChanged (on the network thread).
    // [thread: any] [lock: takes the network mutex]
    ~CController();
    CController(const CController&) = delete;
    CController& operator=(const CController&) = delete;

    // The controller's end point, as device code sees it in OnInput_QueryCurrentValues and may pass to
    // SendInputMessage.
    // [thread: any] [lock: none]
    std::int32_t GetID() const;
    // A fresh tag, unique for this controller (1, 2, ...).
    // [thread: any, several at once] [lock: none]
    std::int32_t NewTag();

    // Discovery, answered by the library itself from its table of declared devices.
    // [thread: any; the answer is made on the network thread, or at once on this one for a controller with a
    // sink that has nothing queued (or when no network thread runs)] [lock: the network mutex while the
    // answer is made]
    void ListDevices(std::int32_t tag);
    void ListInputs(std::int32_t tag, std::int32_t dev);

    // Exploration, answered by the device. mode: 1 first, 2 next, 3 previous, 4 exact.
    // [thread: any; the device's handler runs as the rules above say] [lock: the network mutex to look the
    // device up; the instance's lock is only tried here, never waited for, and taken by the thread that runs
    // the handler]
    void RequestProperty(std::int32_t tag, std::int32_t dev, std::int32_t property);
    void RequestInfo(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t kind,
                     std::int32_t mode, std::int32_t control);
    void RequestItem(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t control,
                     std::int32_t item);
    void RequestValue(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t kind,
                      std::int32_t control, std::int32_t index);
    void RequestQuery(std::int32_t tag, std::int32_t dev, std::int32_t input);

    // Changes, no reply (an Error with tag 0 when refused).
    // [thread: any; the input's handler runs as the rules above say] [lock: as for exploration]
    void SendModifier(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                      std::int32_t value, bool relative);
    void SendSelector(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                      std::int32_t value);
    void SendText(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                  const std::string& text);
    void SendEvent(std::int32_t dev, std::int32_t input, std::int32_t code);
    void SendSourceLost(std::int32_t dev, std::int32_t input, std::int32_t value);
    // To every started instance's signal handlers, always on the network thread.
    // [thread: any] [lock: the network mutex to list the instances]
    void SendSignal(std::int32_t signal, std::int32_t value);

    // Pushes. lease 0 keeps the subscription until Unsubscribe; otherwise it lapses after lease unless
    // renewed. Subscribed is delivered from the calling thread, or behind the requests still queued.
    // [thread: any] [lock: takes the network mutex]
    void Subscribe(std::int32_t tag, std::chrono::seconds lease = std::chrono::seconds(0));
    void Unsubscribe(std::int32_t tag);

    // The inbox. Wait takes the oldest message; WaitFor the oldest one that matches, leaving the others
    // queued in order. Both give nothing when the time-out passes first.
    // [thread: any, several at once; they block up to the time-out] [lock: the controller's inbox mutex;
    // never wait while holding an instance's lock: the answer waited for needs it]
    std::optional<CMessage> Wait(std::chrono::milliseconds timeout);
    std::optional<CMessage> WaitFor(const std::function<bool(const CMessage&)>& match,
                                    std::chrono::milliseconds timeout);
    // The oldest message of one type, or with one tag.
    // [thread and lock: as Wait]
    std::optional<CMessage> WaitType(CMessage::Type type, std::chrono::milliseconds timeout);
    std::optional<CMessage> WaitTag(std::int32_t tag, std::chrono::milliseconds timeout);
    // Every message with the tag up to and including its terminal reply; false when the time-out passes first
    // (out then holds what came).
    // [thread and lock: as Wait]
    bool Collect(std::int32_t tag, std::vector<CMessage>& out, std::chrono::milliseconds timeout);
    // Everything queued now, without waiting.
    // [thread: any, several at once] [lock: the controller's inbox mutex, briefly]
    std::vector<CMessage> TakeAll();
    std::size_t Pending() const;

    struct Core;

  private:
    std::shared_ptr<Core> m_core;
};

}  // namespace CPNS::Remote
