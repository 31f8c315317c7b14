/*
 * Applies decoded events to the host's controls through CTarget, learns new bindings, and turns
 * control values back into MIDI bytes. OnEvents passes each event to OnEvent, which either changes
 * the bindings (returning true) or calls Drive for those with the same key. Drive works out a
 * value and Send sets it and records it; Current and OnHostValue read that record to cope with a
 * host that reports late. Time comes in as an argument, so the caller supplies the clock for all
 * the timeouts.
 */
#include "midi_mapper.h"

#include <algorithm>
#include <cmath>

namespace qvbridge::midi {

namespace {

// A relative move is based on the value last sent until the host has had time to show it.
constexpr auto kSentValid = std::chrono::milliseconds(300);
// Limits the sent values that OnHostValue can recognise as echoes; the oldest is dropped first.
constexpr std::size_t kRecentKept = 32;
// The LSB of a 14-bit controller follows its MSB within this time.
constexpr auto kLsbFollows = std::chrono::milliseconds(100);
constexpr std::int32_t kRawMax = 65535;

// The highest value of a control, whose range starts at 0: 65535 for a modifier, otherwise its
// last item. A negative maxItem counts as 0.
std::int32_t Top(const CControlView& control) {
    return control.kind == CControlView::Kind::Modifier ? kRawMax : std::max(control.maxItem, 0);
}

// How close a knob's value must come to the control's to take it over: one step of the message.
std::int32_t Tolerance(const CBinding& binding, const CControlView& control) {
    // Items have to match exactly. For a modifier one step is 65535 / 127 = 516 with a 7-bit
    // message and 65535 / 16383 = 4 with a 14-bit one.
    if (control.kind != CControlView::Kind::Modifier)
        return 0;
    return std::max<std::int32_t>(kRawMax / binding.key.MaxValue(), 1);
}

}  // namespace

// A cc value of 64 becomes 64 / 127 * 65535 = 33026 on a modifier, and item 2 on a selector whose
// last item is 4. A program number is passed on unscaled and may lie above the last item, which
// Drive checks.
std::int32_t ScaleOnto(const CBinding& binding, int value, const CControlView& control) {
    // Program change picks the item of its number; elsewhere the message's range maps onto the control's.
    if (binding.key.type == MessageType::Program && control.kind == CControlView::Kind::Selector)
        return value;
    double part = static_cast<double>(value) / binding.key.MaxValue();
    return static_cast<std::int32_t>(std::lround(part * Top(control)));
}

// The way back, for Feedback: 33026 on a modifier gives 64 again for a cc.
int ScaleFrom(const CBinding& binding, const CControlView& control) {
    int max = binding.key.MaxValue();
    if (binding.key.type == MessageType::Program && control.kind == CControlView::Kind::Selector)
        return std::clamp(control.value, 0, max);
    std::int32_t top = Top(control);
    // A toggle shows only on or off, and on starts above the middle: 32768 of 65535 gives the full
    // value, 32767 gives 0.
    if (binding.mode == Mode::Toggle)
        return control.value * 2 > top && top > 0 ? max : 0;
    // Guards the division below; a control with a single item has a top of 0.
    if (top <= 0)
        return 0;
    return static_cast<int>(std::lround(static_cast<double>(control.value) / top * max));
}

int Delta(Mode mode, int value) {
    value &= 127;
    switch (mode) {
        case Mode::Relative:  // two's complement: 1 = +1, 127 = -1
            return value < 64 ? value : value - 128;
        case Mode::RelativeBinaryOffset:  // 65 = +1, 63 = -1
            // The seven bits give -64 to 63, with 64 meaning no move.
            return value - 64;
        case Mode::RelativeSignedBit:  // 1 = +1, 65 = -1
            // Bit 6 is the sign and the lower six bits are the size: 70 = 64 + 6 means -6.
            return value & 64 ? -(value & 63) : value;
        default:
            return 0;
    }
}

CMapper::CMapper(std::vector<CBinding> bindings, Warn warn)
    : m_bindings(std::move(bindings)), m_warn(std::move(warn)) {}

bool CMapper::Maps(const std::string& path) const {
    return std::any_of(m_bindings.begin(), m_bindings.end(),
                       [&](const CBinding& b) { return b.path == path; });
}

// The key is remembered even when no warning callback is set. Since most callers pass the bare
// path, a path that has warned once stays quiet about other reasons as well.
void CMapper::WarnOnce(const std::string& path, const std::string& why) {
    if (m_warned.insert(path).second && m_warn)
        m_warn(why);
}

// Reports unknown paths ahead of any event. The bindings stay, since Drive looks the control up
// anew each time.
void CMapper::CheckPaths(const CTarget& target) {
    for (const CBinding& b : m_bindings)
        if (!target.Control(b.path))
            WarnOnce(b.path, "MIDI map: " + b.path + " (" + FormatKey(b.key) +
                                 ") is not a control of the hosts (yet); kept, it works once it appears");
}

// Without this, two quick encoder ticks would both start from the host's old value and the second
// would undo part of the move. After 300 ms the host's value counts again.
std::int32_t CMapper::Current(const std::string& path, const CControlView& control,
                              Clock::time_point now) const {
    auto it = m_sent.find(path);
    if (it != m_sent.end() && now - it->second.at < kSentValid)
        return it->second.value;
    return control.value;
}

// A value is recorded only when the target accepted it (an empty reason), so a refused one never
// becomes the base of a relative move.
void CMapper::Send(const std::string& path, std::int32_t value, CTarget& target, Clock::time_point now) {
    std::string why = target.Set(path, value);
    if (!why.empty()) {
        WarnOnce(path, "MIDI map: " + path + ": " + why);
        return;
    }
    CSent& sent = m_sent[path];
    sent.value = value;
    sent.at = now;
    sent.recent.push_back(value);
    if (sent.recent.size() > kRecentKept)
        sent.recent.pop_front();
}

void CMapper::Drive(const CBinding& binding, const CMidiEvent& event, CTarget& target,
                    Clock::time_point now) {
    std::optional<CControlView> control = target.Control(binding.path);
    if (!control) {
        WarnOnce(binding.path, "MIDI map: " + binding.path + " (" + FormatKey(binding.key) +
                                   ") is not a control of the hosts (yet); kept, it works once it appears");
        return;
    }
    if (control->kind == CControlView::Kind::Text) {
        WarnOnce(binding.path, "MIDI map: " + binding.path + " is a text control, which MIDI cannot set");
        return;
    }
    std::int32_t top = Top(*control);
    std::int32_t current = Current(binding.path, *control, now);
    bool modifier = control->kind == CControlView::Kind::Modifier;
    // Distance of one tick. Without a step a modifier moves 65535 / 128, rounded to 512; a step of
    // 0.01 moves 655. The minimum of 1 keeps a tiny step from rounding to no move. Other controls
    // ignore the step and move by one item.
    auto stepOf = [&] {
        if (!modifier)
            return std::int32_t{1};  // one item
        double step = binding.step.value_or(1.0 / 128.0);
        return std::max<std::int32_t>(static_cast<std::int32_t>(std::lround(step * kRawMax)), 1);
    };
    switch (binding.mode) {
        case Mode::Absolute: {
            std::int32_t want = ScaleOnto(binding, event.value, *control);
            // Scaled values end at `top`, so this concerns program numbers. The item is part of
            // the warning key, so each missing item is reported once.
            if (want > top) {
                WarnOnce(binding.path + "#" + std::to_string(want),
                         "MIDI map: " + binding.path + " has no item " + std::to_string(want));
                return;
            }
            // Until picked up, the knob is ignored unless it comes near the control's value or
            // passes it. State is held per path and message, so two knobs on one control are
            // picked up separately.
            if (binding.pickup) {
                CPickup& p = m_pickup[{binding.path, binding.key}];
                std::int32_t tolerance = Tolerance(binding, *control);
                bool isNear = std::abs(want - control->value) <= tolerance;
                // Distances of opposite sign mean the value was passed: with the control at 30000,
                // going from 29000 to 31000 gives -1000 * 1000. This catches fast turns that jump
                // over the tolerance. The product can exceed 32 bits, hence the cast.
                bool crossed =
                    p.last &&
                    static_cast<std::int64_t>(*p.last - control->value) * (want - control->value) <= 0;
                // Stored even when the event is ignored, so that the next one can detect a
                // crossing.
                p.last = want;
                if (!p.picked && !isNear && !crossed)
                    return;
                p.picked = true;
            }
            Send(binding.path, want, target, now);
            return;
        }
        case Mode::Relative:
        case Mode::RelativeBinaryOffset:
        case Mode::RelativeSignedBit: {
            // No ticks means nothing is sent, so no new value is recorded as sent.
            int ticks = Delta(binding.mode, event.value);
            if (ticks == 0)
                return;
            Send(binding.path, std::clamp(current + ticks * stepOf(), 0, top), target, now);
            return;
        }
        // Acts on the press only, so a release does not toggle back. A modifier is on above its
        // middle and switches between 0 and top; for a selector any item above 0 is on, and it
        // switches between items 0 and 1.
        case Mode::Toggle:
            if (event.Press())
                Send(
                    binding.path,
                    current * 2 > top || (!modifier && current > 0) ? 0 : (modifier ? top : std::min(1, top)),
                    target, now);
            return;
        // A release sends nothing, so the control is left at the value the press gave it.
        case Mode::Trigger:
            if (event.Press())
                Send(binding.path, modifier ? top : std::min(1, top), target, now);
            return;
        case Mode::Next:
        case Mode::Prev:
            if (event.Press()) {
                // The clamp below stops at the first and last value; there is no wrapping round.
                std::int32_t step = binding.mode == Mode::Next ? stepOf() : -stepOf();
                Send(binding.path, std::clamp(current + step, 0, top), target, now);
            }
            return;
    }
}

// Call only while `m_learn` is set, as it is dereferenced here. An empty path in it means
// whichever control was last touched in the host; while there is none, learning stays on and the
// event is dropped.
bool CMapper::LearnFrom(const CMidiEvent& event, CTarget& target, Clock::time_point now) {
    // Parameter selection and note offs are parts of a gesture, not the control message to learn.
    if (event.selection || (event.key.type == MessageType::Note && event.value == 0))
        return false;
    std::string path = m_learn->empty() ? target.Touched() : *m_learn;
    if (path.empty())
        return false;  // nothing touched in the host's window yet
    CBinding binding;
    binding.key = event.key;
    binding.path = path;
    // Removes the bindings that hold this message as well as those that hold this path, so the new
    // one replaces both. This also keeps messages unique, which ParseMap demands of a file.
    m_bindings.erase(
        std::remove_if(m_bindings.begin(), m_bindings.end(),
                       [&](const CBinding& b) { return b.key == binding.key || b.path == path; }),
        m_bindings.end());
    m_bindings.push_back(binding);
    m_learn.reset();
    m_upgrade.reset();
    // Only controllers 0 to 31 have an LSB partner, so only they can turn out to be 14-bit.
    if (event.key.type == MessageType::Cc && event.key.number < 32)
        m_upgrade = CUpgrade{event.key, now};
    return true;
}

bool CMapper::OnEvent(const CMidiEvent& event, CTarget& target, Clock::time_point now) {
    // The LSB of a cc just learnt: the binding is a 14-bit one.
    if (m_upgrade && now - m_upgrade->at > kLsbFollows)
        m_upgrade.reset();
    // After learning cc 1 7, controller 39 on the same channel within 100 ms turns the binding
    // into cc14 1 7. This has to run before the learn and drive steps, or the LSB would be treated
    // as a separate controller.
    if (m_upgrade && event.key.type == MessageType::Cc && event.key.channel == m_upgrade->key.channel &&
        event.key.number == m_upgrade->key.number + 32) {
        for (CBinding& b : m_bindings) {
            if (b.key == m_upgrade->key) {
                b.key.type = MessageType::Cc14;
                m_upgrade.reset();
                return true;
            }
        }
    }
    if (m_learn)
        return LearnFrom(event, target, now);
    // A cc14 or nrpn binding waits for the LSB unless none follows: the MSB alone moves it coarsely, the LSB
    // then sets the whole value.
    for (const CBinding& b : m_bindings)
        if (b.key == event.key)
            Drive(b, event, target, now);
    return false;
}

bool CMapper::OnEvents(const std::vector<CMidiEvent>& events, CTarget& target, Clock::time_point now) {
    // One message may have become several events, but only one can be learnt. NRPN wins: data
    // entry on controller 6 also yields cc 6 and cc14 6, which would lose the parameter. Otherwise
    // the first event, the plain cc, is taken and OnEvent may widen it later.
    if (m_learn) {
        for (const CMidiEvent& e : events)
            if (e.key.type == MessageType::Nrpn)
                return OnEvent(e, target, now);
        return !events.empty() && OnEvent(events.front(), target, now);
    }
    bool changed = false;
    // OnEvent stands left of || so that it still runs for the remaining events after one has
    // changed the bindings.
    for (const CMidiEvent& e : events)
        changed = OnEvent(e, target, now) || changed;
    return changed;
}

// Returns whether any binding was removed.
bool CMapper::Forget(const std::string& path) {
    auto before = m_bindings.size();
    m_bindings.erase(std::remove_if(m_bindings.begin(), m_bindings.end(),
                                    [&](const CBinding& b) { return b.path == path; }),
                     m_bindings.end());
    return m_bindings.size() != before;
}

// Decides whether a value from the host is an echo of what was sent or a move made elsewhere. Only
// bindings already picked up matter, and the control is fetched once, when the first of them is
// found.
void CMapper::OnHostValue(const std::string& path, const CTarget& target) {
    std::optional<CControlView> control;
    for (auto& [key, pickup] : m_pickup) {
        if (key.first != path || !pickup.picked)
            continue;
        if (!control)
            control = target.Control(path);
        if (!control)
            return;
        const CSent* sent = m_sent.count(path) ? &m_sent.at(path) : nullptr;
        // Compared with the recent values, not just the last, because during a fast turn the host
        // may still be reporting earlier ones.
        bool echo =
            sent && std::find(sent->recent.begin(), sent->recent.end(), control->value) != sent->recent.end();
        if (!echo) {
            // Moved elsewhere: the knob takes over again once it reaches the new value.
            pickup.picked = false;
            // The old knob position is dropped too; otherwise the next event could count as
            // crossing a value that moved past the knob.
            pickup.last.reset();
        }
    }
}

// Builds the messages that show a control's value on the device, one set per binding of the path.
// Trigger, next and prev are skipped, as they have no position to show.
std::vector<COutMessage> CMapper::Feedback(const std::string& path, const CTarget& target) const {
    std::vector<COutMessage> out;
    std::optional<CControlView> control;
    for (const CBinding& b : m_bindings) {
        if (b.path != path || b.mode == Mode::Trigger || b.mode == Mode::Next || b.mode == Mode::Prev)
            continue;
        if (!control)
            control = target.Control(path);
        if (!control || !control->hasValue || control->kind == CControlView::Kind::Text)
            return out;
        int v = ScaleFrom(b, *control);
        auto ch = static_cast<std::uint8_t>(b.key.channel & 15);
        auto n = static_cast<std::uint8_t>(b.key.number & 127);
        auto cc = [&](int controller, int value) {
            out.push_back({static_cast<std::uint8_t>(0xB0 | ch), static_cast<std::uint8_t>(controller & 127),
                           static_cast<std::uint8_t>(value & 127)});
        };
        switch (b.key.type) {
            case MessageType::Cc:
                cc(n, v);
                break;
            case MessageType::Cc14:
                // MSB before LSB, the order in which ControlChange puts the two together.
                cc(n, v >> 7);
                cc(n + 32, v & 127);
                break;
            // The parameter is selected before the data entry: number 300 goes out as 99 = 2 and
            // 98 = 44, then value 8193 as 6 = 64 and 38 = 1.
            case MessageType::Nrpn:
                cc(99, b.key.number >> 7);
                cc(98, b.key.number & 127);
                cc(6, v >> 7);
                cc(38, v & 127);
                break;
            // Zero is sent as a real note off with release velocity 64, not as a note on with
            // velocity 0.
            case MessageType::Note:
                out.push_back({static_cast<std::uint8_t>((v > 0 ? 0x90 : 0x80) | ch), n,
                               static_cast<std::uint8_t>(v > 0 ? v : 0x40)});
                break;
            // Pitch bend puts the LSB first, unlike the controller pairs: 8192 goes out as 0, 64.
            case MessageType::PitchBend:
                out.push_back({static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(v & 127),
                               static_cast<std::uint8_t>(v >> 7)});
                break;
            // Program change and channel pressure have one data byte in MIDI; the final 0 only
            // fills the three-byte message.
            case MessageType::Program:
                out.push_back({static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(v & 127), 0});
                break;
            case MessageType::Aftertouch:
                out.push_back({static_cast<std::uint8_t>(0xD0 | ch), static_cast<std::uint8_t>(v & 127), 0});
                break;
        }
    }
    return out;
}

}  // namespace qvbridge::midi
