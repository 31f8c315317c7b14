// The in-process controller: checks every request, looks its target up, and hands it to the network thread,
// which delivers it through the device's callbacks exactly as a request from the network would arrive.
#include "chai/controller.h"

#include <string>
#include <utility>

#include "chai/wire/utf8.h"
#include "context.h"
#include "controller_core.h"
#include "device.h"
#include "input.h"
#include "instance.h"
#include "network.h"

namespace CPNS::Remote {

namespace {

using chai::CDevice;
using chai::CInput;
using chai::CInstance;
using chai::CNetwork;
using Core = CController::Core;

// Changes have no reply to match, so their errors carry tag 0; an error for a request carries that
// request's tag.
CMessage Error(std::int32_t tag, std::int32_t code, std::string text) {
    CMessage message;
    message.type = CMessage::Type::Error;
    message.tag = tag;
    message.code = code;
    message.text = std::move(text);
    return message;
}

CMessage Tagged(CMessage::Type type, std::int32_t tag) {
    CMessage message;
    message.type = type;
    message.tag = tag;
    return message;
}

// The first argument outside its range, as an error text; empty when all fit.
struct CRange {
    // Both bounds are inclusive. The 64-bit fields hold any 32-bit argument unchanged, so the
    // check sees the value the caller passed.
    const char* name;
    std::int64_t value;
    std::int64_t low;
    std::int64_t high;
};

// Checks in list order and stops at the first misfit, so one call reports one error. A property of
// 70000 against 0..65535 gives "property 70000 is outside 0..65535".
std::string OutOfRange(std::initializer_list<CRange> ranges) {
    for (const auto& range : ranges) {
        if (range.value < range.low || range.value > range.high) {
            return std::string(range.name) + " " + std::to_string(range.value) + " is outside " +
                   std::to_string(range.low) + ".." + std::to_string(range.high);
        }
    }
    return {};
}

// The methods below cast their arguments to unsigned short after checking them against this limit;
// without the check, 65536 would silently become 0.
constexpr std::int64_t kMax16 = 0xFFFF;

// A declared device (and an input of it, when asked for), looked up under the network's mutex.
struct CTarget {
    // The shared pointers keep both objects alive while a job waits in the queue. They do not keep
    // the device declared, which is why each job calls StillThere before using its target.
    std::shared_ptr<CInstance> instance;
    std::shared_ptr<CDevice> device;
};

void DeliverInOrder(const std::shared_ptr<Core>& to, CMessage message);

// Looks up the device, and the input when `input` is not null. On false the refusal has already
// been sent and `target` is untouched, so callers simply return. The input number is cut to 16
// bits here, so callers must have checked its range first.
bool Find(const std::shared_ptr<Core>& from, std::int32_t tag, std::int32_t dev, const std::int32_t* input,
          CTarget& target) {
    CNetwork& network = CNetwork::Get();
    std::optional<CMessage> refusal;
    {
        std::lock_guard<std::mutex> guard(network.m_mutex);
        std::shared_ptr<CDevice> device = network.FindDeclared(dev);
        if (!device) {
            refusal = Error(tag, E_UnknownDevice, "unknown device " + std::to_string(dev));
        } else if (input != nullptr && !device->FindInput(static_cast<unsigned short>(*input))) {
            refusal = Error(tag, E_UnknownInput,
                            "unknown input " + std::to_string(*input) + " of device " + std::to_string(dev));
        } else {
            // The instance has to be read before the next line, because the move leaves `device`
            // null.
            target.instance = device->Instance().shared_from_this();
            target.device = std::move(device);
            return true;
        }
    }
    // The refusal is built under the mutex but sent after its release, so that neither a delivery
    // nor a post to the network thread happens with the mutex held.
    DeliverInOrder(from, std::move(*refusal));
    return false;
}

// Runs on the network thread under the instance's lock: is the target still there? Replies the error if not.
bool StillThere(Core& from, std::int32_t tag, const CTarget& target, const std::int32_t* input,
                std::shared_ptr<CInput>* found) {
    const CDevice& device = *target.device;
    // Time may have passed since Find: the instance can have been released, or the device deleted
    // or withdrawn. The target's shared pointers keep the objects valid, so these flags can still
    // be read.
    if (target.instance->m_released || device.m_deleted || !device.m_declared) {
        from.Deliver(Error(tag, E_UnknownDevice, "unknown device " + std::to_string(device.NetworkId())));
        return false;
    }
    if (input != nullptr) {
        // The input is looked up again by number instead of being kept from Find, so the job works
        // with whatever input bears that number at delivery.
        std::shared_ptr<CInput> in = device.FindInput(static_cast<unsigned short>(*input));
        if (!in) {
            from.Deliver(Error(tag, E_UnknownInput,
                               "unknown input " + std::to_string(*input) + " of device " +
                                   std::to_string(device.NetworkId())));
            return false;
        }
        // Request passes null for `found` because its handlers receive the input's number; Change
        // and RequestQuery need the object itself.
        if (found != nullptr) {
            *found = std::move(in);
        }
    }
    return true;
}

// Runs a request's job: at once on this thread for a transport's controller when the instance's lock is free
// and none of its earlier jobs is still queued (so that its order holds), else on the network thread. The job
// takes the lock itself; here it is only tried, so that this thread never waits for it. A null instance: the
// job needs the network's mutex only. Without a network thread, queue says what to do: busy or at once.
enum class WhenIdle { Busy, RunHere };

void Run(const std::shared_ptr<Core>& from, std::int32_t tag, CInstance* instance, std::function<void()> job,
         WhenIdle idle = WhenIdle::Busy) {
    // A non-null sink marks a transport's controller; without one, the job goes straight to the
    // post below. A count other than zero means an earlier job has not finished, and running this
    // one now would let it overtake.
    if (from->sink && from->queued.load(std::memory_order_acquire) == 0) {
        if (instance == nullptr) {
            job();
            return;
        }
        chai::CRecursiveLock& lock = instance->LibraryLock();
        // The job locks the same instance again through its own CLockScope, which works because
        // the lock is recursive. If another thread holds it, TryLock fails and the job is queued
        // instead of blocking the caller.
        if (lock.TryLock()) {
            chai::CNetwork::CLibraryThreadScope library;
            job();
            lock.Unlock();
            return;
        }
    }
    if (from->sink) {
        // Counted before the post and uncounted only after the job has run, so a later request
        // cannot slip ahead of one that is queued or still being delivered. With one job pending
        // the count is 1; a second request sees that, is queued too and makes it 2.
        from->queued.fetch_add(1, std::memory_order_acq_rel);
        // The job holds the core by shared pointer, not the CController, so it can finish and
        // reply after the controller object has been destroyed.
        job = [from, job = std::move(job)] {
            job();
            from->queued.fetch_sub(1, std::memory_order_acq_rel);
        };
    }
    if (CNetwork::Get().Post(job, true)) {
        return;
    }
    if (from->sink) {
        from->queued.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (idle == WhenIdle::RunHere) {
        job();
    } else {
        // Reached only by callers that left `idle` at Busy, which are the jobs that need an
        // instance. A change that could not be queued is reported here with tag 0.
        from->Deliver(Error(tag, E_Busy, "the network is busy; try again"));
    }
}

// A reply made before its request reached the library (a refusal, a subscription's confirmation): for a
// transport's controller it waits behind that controller's queued requests, so that answers keep their order.
void DeliverInOrder(const std::shared_ptr<Core>& to, CMessage message) {
    // A controller without a sink gets the message at once, so a refusal may arrive ahead of
    // answers to its earlier requests; the tags tell them apart.
    if (!to->sink || to->queued.load(std::memory_order_acquire) == 0) {
        to->Deliver(message);
        return;
    }
    // The null instance means no instance lock is needed, and RunHere still sends the message when
    // the network thread takes no jobs.
    Run(
        to, message.tag, nullptr, [to, message] { to->Deliver(message); }, WhenIdle::RunHere);
}

// An exploration request: delivered to the device's exploration handler; its answer, or Unanswered, goes
// back.
template <typename Call>
void Request(const std::shared_ptr<Core>& from, std::int32_t tag, std::int32_t dev, const std::int32_t* input,
             chai::CRequestContext request, Call call) {
    // The caller has filled in the category and its own arguments in `request`; the fields common
    // to all exploration requests are set in the job below.
    CTarget target;
    if (!Find(from, tag, dev, input, target)) {
        return;
    }
    // `input` points at a parameter of the calling method, which is gone by the time a queued job
    // runs. The job therefore captures the number and a flag that says whether there was one.
    const std::int32_t inputNumber = input != nullptr ? *input : 0;
    CInstance* instance = target.instance.get();
    Run(from, tag, instance,
        [from, tag, target, inputNumber, hasInput = input != nullptr, request, call]() mutable {
            CInstance& instance = *target.instance;
            chai::CLockScope lock(instance.LibraryLock());
            if (!StillThere(*from, tag, target, hasInput ? &inputNumber : nullptr, nullptr)) {
                return;
            }
            // Read at delivery, under the instance's lock, so a handler set or removed while the
            // request was queued is respected.
            auto* handler = target.device->m_explorationHandler;
            if (handler != nullptr) {
                request.device = target.device.get();
                request.request = instance.NextRequest();
                request.to = from;
                request.tag = tag;
                request.dev = target.device->NetworkId();
                request.input = inputNumber;
                // The context is published to this thread only while the handler runs; an answer
                // given during the call is matched against it. The pointer refers to the job's own
                // copy of `request`, so it must be cleared before the job ends or it would dangle.
                chai::CurrentRequest() = &request;
                instance.Invoke("exploration request",
                                [&] { call(*handler, *target.device, request.request); });
                chai::CurrentRequest() = nullptr;
            }
            // Also true when the device has no exploration handler. A requester whose target still
            // exists therefore gets either the handler's answer or Unanswered, and need not wait
            // for its time-out.
            if (!request.answered) {
                from->Deliver(Tagged(CMessage::Type::Unanswered, tag));
            }
        });
}

// A change for an input (no reply): delivered to the input's notification handler.
template <typename Call>
void Change(const std::shared_ptr<Core>& from, std::int32_t dev, std::int32_t input, Call call) {
    CTarget target;
    // Tag 0 because a change has no reply. An unknown device or input is still reported to the
    // sender as an error with that tag.
    if (!Find(from, 0, dev, &input, target)) {
        return;
    }
    CInstance* instance = target.instance.get();
    Run(from, 0, instance, [from, target, input, call] {
        CInstance& instance = *target.instance;
        chai::CLockScope lock(instance.LibraryLock());
        std::shared_ptr<CInput> in;
        // Without a notification handler the change is dropped silently. `in` keeps the input
        // alive until the handler has returned.
        if (!StillThere(*from, 0, target, &input, &in) || in->m_handler == nullptr) {
            return;
        }
        auto* handler = in->m_handler;
        instance.Invoke("input notification", [&] { call(*handler, *in); });
    });
}

}  // namespace

CController::CController() {
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    // The id is taken and the core registered under one lock, so two controllers created at the
    // same time cannot get the same id.
    m_core = std::make_shared<Core>(network.m_nextControllerId++);
    network.m_controllers[m_core->id] = m_core;
}

CController::CController(std::shared_ptr<CMessageSink> sink, std::uint64_t member) {
    CNetwork& network = CNetwork::Get();
    std::lock_guard<std::mutex> guard(network.m_mutex);
    // Passing a sink also changes how requests travel: Run may then execute them on the calling
    // thread, and DeliverInOrder holds replies back behind queued jobs.
    m_core = std::make_shared<Core>(network.m_nextControllerId++, std::move(sink), member);
    network.m_controllers[m_core->id] = m_core;
}

CController::~CController() {
    CNetwork& network = CNetwork::Get();
    std::vector<std::shared_ptr<CInstance>> toTell;
    {
        // The instances are gathered under the mutex and told after its release, here as in
        // Subscribe and Unsubscribe. The shared pointers keep them alive in between. A controller
        // that was not subscribed leaves without a notification.
        std::lock_guard<std::mutex> guard(network.m_mutex);
        if (m_core->subscribed) {
            toTell = network.VisibleInstances();
        }
        m_core->subscribed = false;
        network.m_controllers.erase(m_core->id);
    }
    for (const auto& instance : toTell) {
        instance->PostNotification(CPNS::Enums::NC_NetworkChanged);
    }
}

std::int32_t CController::GetID() const {
    return m_core->id;
}

std::int32_t CController::NewTag() {
    // Tags are counted per controller, so two controllers can use the same number without mixing
    // up their answers.
    return m_core->nextTag++;
}

void CController::ListDevices(std::int32_t tag) {
    auto answer = [from = m_core, tag] {
        CNetwork& network = CNetwork::Get();
        // Held for the whole walk, so the devices, the count and the generation in DevicesEnd
        // describe one and the same state of the network.
        std::lock_guard<std::mutex> guard(network.m_mutex);
        std::int32_t count = 0;
        // Goes depth first, so a device is reported before its sub-devices. An undeclared device
        // is left out, but its children are still visited, so `parent` can name a device that is
        // not in the list.
        std::function<void(const CDevice&)> walk = [&](const CDevice& device) {
            if (device.m_declared) {
                CMessage message = Tagged(CMessage::Type::Device, tag);
                message.dev = device.NetworkId();
                message.parent = device.Parent() != nullptr ? device.Parent()->NetworkId() : 0;
                message.sub = device.SubDevice();
                message.name = device.m_name.str();
                message.caps = static_cast<std::int64_t>(device.Caps());
                message.extcaps = device.m_extendedCaps;
                from->Deliver(message);
                ++count;
            }
            for (const CDevice* child : device.m_children) {
                walk(*child);
            }
        };
        for (const auto& instance : network.VisibleInstances()) {
            for (const auto& device : instance->m_devices) {
                // Walks start at root devices only; sub-devices are reached through m_children and
                // would otherwise be listed twice.
                if (device->Parent() == nullptr) {
                    walk(*device);
                }
            }
        }
        // Closes the list even when it is empty. A declared root with two declared sub-devices
        // gives three Device messages, then DevicesEnd with count 3.
        CMessage end = Tagged(CMessage::Type::DevicesEnd, tag);
        end.count = count;
        end.generation = network.Generation();
        from->Deliver(end);
    };
    // In order with this controller's other requests when the network thread runs; at once when nothing does.
    Run(m_core, tag, nullptr, answer, WhenIdle::RunHere);
}

void CController::ListInputs(std::int32_t tag, std::int32_t dev) {
    auto answer = [from = m_core, tag, dev] {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        // Looked up inside the job instead of through Find, so the check and the listing happen
        // under one lock and see the same device.
        std::shared_ptr<CDevice> device = network.FindDeclared(dev);
        if (!device) {
            from->Deliver(Error(tag, E_UnknownDevice, "unknown device " + std::to_string(dev)));
            return;
        }
        std::int32_t count = 0;
        for (const auto& input : device->m_inputs) {
            // Deleted inputs can still be in m_inputs; they are neither sent nor counted, so the
            // count in InputsEnd equals the number of Input messages.
            if (input->m_deleted) {
                continue;
            }
            CMessage message = Tagged(CMessage::Type::Input, tag);
            message.dev = dev;
            message.input = input->Number();
            message.name = input->NameLocked().str();
            message.caps = static_cast<std::int64_t>(input->Caps());
            message.option = static_cast<std::int64_t>(input->m_option);
            from->Deliver(message);
            ++count;
        }
        CMessage end = Tagged(CMessage::Type::InputsEnd, tag);
        end.dev = dev;
        end.count = count;
        from->Deliver(end);
    };
    Run(m_core, tag, nullptr, answer, WhenIdle::RunHere);
}

void CController::RequestProperty(std::int32_t tag, std::int32_t dev, std::int32_t property) {
    if (auto error = OutOfRange({{"property", property, 0, kMax16}}); !error.empty()) {
        return m_core->Deliver(Error(tag, E_BadArguments, error));
    }
    chai::CRequestContext request;
    request.category = chai::kPropertyRequest;
    request.property = property;
    // A property belongs to the device as a whole, so no input is passed, and the context's input
    // becomes 0.
    Request(m_core, tag, dev, nullptr, request,
            [property](CPNS::IBaseLocalDevice_ExplorationNotificationHandler& handler, CDevice& device,
                       unsigned short number) {
                handler.OnBaseLocalDevice_RequestProperty(&device, number,
                                                          static_cast<unsigned short>(property));
            });
}

void CController::RequestInfo(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t kind,
                              std::int32_t mode, std::int32_t control) {
    std::string error = OutOfRange({{"input", input, 0, kMax16},
                                    {"kind", kind, 0, 0xFFF0},
                                    {"mode", mode, 0, 15},
                                    {"control", control, 0, kMax16}});
    // Kind and mode share one 16-bit word, with the mode in the low four bits. Kind 32 with mode 3
    // packs to 35; if kind 33 were allowed, mode 2 would give 35 as well and the handler could not
    // tell them apart.
    if (error.empty() && (kind & 0xF) != 0) {
        error = "kind " + std::to_string(kind) + " is not a multiple of 16";
    }
    if (!error.empty()) {
        return m_core->Deliver(Error(tag, E_BadArguments, error));
    }
    chai::CRequestContext request;
    request.category = chai::kInfoRequest;
    request.control = control;
    const auto packed = static_cast<unsigned short>(kind | mode);
    Request(m_core, tag, dev, &input, request,
            [=](CPNS::IBaseLocalDevice_ExplorationNotificationHandler& handler, CDevice& device,
                unsigned short number) {
                handler.OnBaseLocalDevice_RequestInfo(&device, number, packed,
                                                      static_cast<unsigned short>(input),
                                                      static_cast<unsigned short>(control));
            });
}

void CController::RequestItem(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t control,
                              std::int32_t item) {
    if (auto error = OutOfRange(
            {{"input", input, 0, kMax16}, {"control", control, 0, kMax16}, {"item", item, 0, kMax16}});
        !error.empty()) {
        return m_core->Deliver(Error(tag, E_BadArguments, error));
    }
    chai::CRequestContext request;
    request.category = chai::kItemRequest;
    request.control = control;
    request.item = item;
    Request(m_core, tag, dev, &input, request,
            [=](CPNS::IBaseLocalDevice_ExplorationNotificationHandler& handler, CDevice& device,
                unsigned short number) {
                handler.OnBaseLocalDevice_RequestInputSelectorValueText(
                    &device, number, static_cast<unsigned short>(input), static_cast<unsigned short>(control),
                    static_cast<unsigned short>(item));
            });
}

void CController::RequestValue(std::int32_t tag, std::int32_t dev, std::int32_t input, std::int32_t kind,
                               std::int32_t control, std::int32_t index) {
    // Here `kind` may use all 16 bits, because no mode is packed into it as in RequestInfo.
    if (auto error = OutOfRange({{"input", input, 0, kMax16},
                                 {"kind", kind, 0, kMax16},
                                 {"control", control, 0, kMax16},
                                 {"index", index, 0, kMax16}});
        !error.empty()) {
        return m_core->Deliver(Error(tag, E_BadArguments, error));
    }
    chai::CRequestContext request;
    request.category = chai::kValueRequest;
    request.control = control;
    request.index = index;
    Request(m_core, tag, dev, &input, request,
            [=](CPNS::IBaseLocalDevice_ExplorationNotificationHandler& handler, CDevice& device,
                unsigned short number) {
                handler.OnBaseLocalDevice_RequestCurrentValue(
                    &device, number, static_cast<unsigned short>(kind), static_cast<unsigned short>(input),
                    static_cast<unsigned short>(control), static_cast<unsigned short>(index));
            });
}

void CController::RequestQuery(std::int32_t tag, std::int32_t dev, std::int32_t input) {
    if (auto error = OutOfRange({{"input", input, 0, kMax16}}); !error.empty()) {
        return m_core->Deliver(Error(tag, E_BadArguments, error));
    }
    CTarget target;
    if (!Find(m_core, tag, dev, &input, target)) {
        return;
    }
    CInstance* instance = target.instance.get();
    // Does not go through Request, since a query is answered by any number of refreshes followed
    // by QueryEnd, not by a single answer.
    Run(m_core, tag, instance, [from = m_core, tag, target, input] {
        CInstance& instance = *target.instance;
        chai::CLockScope lock(instance.LibraryLock());
        std::shared_ptr<CInput> in;
        if (!StillThere(*from, tag, target, &input, &in)) {
            return;
        }
        chai::CQueryContext query;
        query.input = in.get();
        query.to = from;
        query.tag = tag;
        if (auto* handler = in->m_handler) {
            // Refreshes made while the handler runs are matched to this query and go to its
            // requester. Once the pointer is cleared, a later refresh no longer belongs to it, so
            // QueryEnd can close the query.
            chai::CurrentQuery() = &query;
            instance.Invoke("OnInput_QueryCurrentValues",
                            [&] { handler->OnInput_QueryCurrentValues(in.get(), CPT::CEndPoint(from->id)); });
            chai::CurrentQuery() = nullptr;
        }
        // Sent even when the input has no handler; the count is then 0.
        CMessage end = Tagged(CMessage::Type::QueryEnd, tag);
        end.dev = target.device->NetworkId();
        end.input = input;
        end.count = query.count;
        from->Deliver(end);
    });
}

void CController::SendModifier(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                               std::int32_t value, bool relative) {
    // The permitted range depends on the mode: a delta is signed, an absolute value is not. Both
    // fit in 16 bits, which the cast below relies on.
    const CRange valueRange =
        relative ? CRange{"delta", value, -32768, 32767} : CRange{"value", value, 0, kMax16};
    if (auto error = OutOfRange({{"input", input, 0, kMax16},
                                 {"control", control, 0, kMax16},
                                 {"index", index, 0, kMax16},
                                 valueRange});
        !error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    chai::CInputMessage message;
    message.m_type = CPNS::Enums::IMT_Modifier;
    message.m_control = static_cast<unsigned short>(control);
    message.m_index = static_cast<unsigned short>(index);
    // A delta of -1 is stored as 65535, so the receiver must look at m_relative before reading the
    // value.
    message.m_value = static_cast<unsigned short>(value);  // a delta travels as its two's complement
    message.m_relative = relative;
    Change(m_core, dev, input, [message](CPNS::IInput_NotificationHandler& handler, CInput& in) {
        handler.OnInput_Message(&in, message);
    });
}

void CController::SendSelector(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                               std::int32_t value) {
    if (auto error = OutOfRange({{"input", input, 0, kMax16},
                                 {"control", control, 0, kMax16},
                                 {"index", index, 0, kMax16},
                                 {"value", value, 0, kMax16}});
        !error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    chai::CInputMessage message;
    message.m_type = CPNS::Enums::IMT_Selector;
    message.m_control = static_cast<unsigned short>(control);
    message.m_index = static_cast<unsigned short>(index);
    message.m_value = static_cast<unsigned short>(value);
    Change(m_core, dev, input, [message](CPNS::IInput_NotificationHandler& handler, CInput& in) {
        handler.OnInput_Message(&in, message);
    });
}

void CController::SendText(std::int32_t dev, std::int32_t input, std::int32_t control, std::int32_t index,
                           const std::string& text) {
    std::string error = OutOfRange(
        {{"input", input, 0, kMax16}, {"control", control, 0, kMax16}, {"index", index, 0, kMax16}});
    if (error.empty() && !CPNS::Osc::IsUtf8(text, CPNS::Osc::Nul::Refused)) {
        error = "text is not UTF-8";
    }
    if (!error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    chai::CInputMessage message;
    message.m_type = CPNS::Enums::IMT_Text;
    message.m_control = static_cast<unsigned short>(control);
    message.m_index = static_cast<unsigned short>(index);
    message.m_text = text;
    Change(m_core, dev, input, [message](CPNS::IInput_NotificationHandler& handler, CInput& in) {
        handler.OnInput_Message(&in, message);
    });
}

void CController::SendEvent(std::int32_t dev, std::int32_t input, std::int32_t code) {
    if (auto error = OutOfRange({{"input", input, 0, kMax16}, {"code", code, 0, kMax16}}); !error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    chai::CInputMessage message;
    message.m_type = CPNS::Enums::IMT_Event;
    // The event code travels in m_value; control and index keep their defaults.
    message.m_value = static_cast<unsigned short>(code);
    Change(m_core, dev, input, [message](CPNS::IInput_NotificationHandler& handler, CInput& in) {
        handler.OnInput_Message(&in, message);
    });
}

void CController::SendSourceLost(std::int32_t dev, std::int32_t input, std::int32_t value) {
    if (auto error = OutOfRange({{"input", input, 0, kMax16}, {"value", value, 0, kMax16}}); !error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    // A lost source reaches the handler through OnInput_SourceChange, not as an input message like
    // the other changes.
    Change(m_core, dev, input, [value](CPNS::IInput_NotificationHandler& handler, CInput& in) {
        handler.OnInput_SourceChange(&in, static_cast<unsigned short>(value), CPNS::Enums::SC_SourceLost);
    });
}

void CController::SendSignal(std::int32_t signal, std::int32_t value) {
    if (auto error = OutOfRange({{"signal", signal, 0, kMax16}, {"value", value, 0, kMax16}});
        !error.empty()) {
        return m_core->Deliver(Error(0, E_BadArguments, error));
    }
    std::vector<std::shared_ptr<CInstance>> instances;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        // A signal names no device, so it goes to every visible instance. If there is none,
        // nothing happens and no error is sent.
        instances = network.VisibleInstances();
    }
    for (const auto& instance : instances) {
        instance->PostSignal(static_cast<unsigned short>(signal), static_cast<unsigned short>(value));
    }
}

void CController::Subscribe(std::int32_t tag, std::chrono::seconds lease) {
    std::vector<std::shared_ptr<CInstance>> toTell;
    bool inOrder = true;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // A subscription whose lease has run out counts as ended. With a 60-second lease, renewing
        // after 40 seconds extends it quietly, while renewing after 70 counts as a new
        // subscription and the instances are told.
        const bool wasSubscribed = m_core->subscribed && !(m_core->leased && now >= m_core->leaseEnd);
        m_core->subscribed = true;
        // A lease of zero or less means no end; leaseEnd is still written but has no effect while
        // `leased` is false.
        m_core->leased = lease.count() > 0;
        m_core->leaseEnd = now + lease;
        if (!wasSubscribed) {
            toTell = network.VisibleInstances();
        }
        // Under the mutex, so that no push made after it arrives before it.
        inOrder = !m_core->sink || m_core->queued.load(std::memory_order_acquire) == 0;
        if (inOrder) {
            m_core->Deliver(Tagged(CMessage::Type::Subscribed, tag));
        }
    }
    // Earlier requests are still queued, so the confirmation joins them. This happens after the
    // mutex is released, because DeliverInOrder may post or run a job.
    if (!inOrder) {
        DeliverInOrder(m_core, Tagged(CMessage::Type::Subscribed, tag));
    }
    for (const auto& instance : toTell) {
        instance->PostNotification(CPNS::Enums::NC_NetworkChanged);
    }
}

void CController::Unsubscribe(std::int32_t) {
    std::vector<std::shared_ptr<CInstance>> toTell;
    {
        CNetwork& network = CNetwork::Get();
        std::lock_guard<std::mutex> guard(network.m_mutex);
        // Unsubscribing twice notifies the instances only once. The unnamed tag is unused, as no
        // confirmation is sent.
        if (m_core->subscribed) {
            toTell = network.VisibleInstances();
        }
        m_core->subscribed = false;
    }
    for (const auto& instance : toTell) {
        instance->PostNotification(CPNS::Enums::NC_NetworkChanged);
    }
}

std::optional<CMessage> CController::WaitFor(const std::function<bool(const CMessage&)>& match,
                                             std::chrono::milliseconds timeout) {
    // Fixed once, so messages that arrive but do not match cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(m_core->mutex);
    // Everything before this position has been refused by `match`, so each message is tested once.
    // This relies on a single thread taking messages at a time, since a removal by another would
    // shift the positions.
    std::size_t checked = 0;  // messages already looked at stay unmatched
    for (;;) {
        auto& inbox = m_core->inbox;
        for (; checked < inbox.size(); ++checked) {
            // Runs with the inbox mutex held, so `match` must not call back into this controller's
            // waiting or inbox methods.
            if (match(inbox[checked])) {
                CMessage found = std::move(inbox[checked]);
                inbox.erase(inbox.begin() + static_cast<std::ptrdiff_t>(checked));
                return found;
            }
        }
        // A message may arrive just as the time runs out; the second condition then sends the loop
        // round once more to test it. The inbox is also scanned before the first wait, so a
        // time-out of zero works as a poll.
        if (m_core->arrived.wait_until(guard, deadline) == std::cv_status::timeout &&
            checked == inbox.size()) {
            return std::nullopt;
        }
    }
}

std::optional<CMessage> CController::Wait(std::chrono::milliseconds timeout) {
    return WaitFor([](const CMessage&) { return true; }, timeout);
}

std::optional<CMessage> CController::WaitType(CMessage::Type type, std::chrono::milliseconds timeout) {
    return WaitFor([type](const CMessage& message) { return message.type == type; }, timeout);
}

std::optional<CMessage> CController::WaitTag(std::int32_t tag, std::chrono::milliseconds timeout) {
    return WaitFor([tag](const CMessage& message) { return message.tag == tag; }, timeout);
}

bool CController::Collect(std::int32_t tag, std::vector<CMessage>& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // One deadline covers the whole series. Past it the remaining time is clamped to 0, so
        // messages already in the inbox are still collected.
        std::optional<CMessage> message =
            WaitTag(tag, left.count() > 0 ? left : std::chrono::milliseconds(0));
        if (!message) {
            return false;
        }
        // Appends to `out` without clearing it, so after a false return it holds what arrived
        // before the time-out.
        out.push_back(std::move(*message));
        if (out.back().IsTerminal()) {
            return true;
        }
    }
}

std::vector<CMessage> CController::TakeAll() {
    std::lock_guard<std::mutex> guard(m_core->mutex);
    std::vector<CMessage> all(std::make_move_iterator(m_core->inbox.begin()),
                              std::make_move_iterator(m_core->inbox.end()));
    // Cleared under the same lock as the move, so a message delivered meanwhile is neither lost
    // nor returned twice.
    m_core->inbox.clear();
    return all;
}

std::size_t CController::Pending() const {
    // The number is only a snapshot; a delivery can change it as soon as the lock is released.
    std::lock_guard<std::mutex> guard(m_core->mutex);
    return m_core->inbox.size();
}

}  // namespace CPNS::Remote
