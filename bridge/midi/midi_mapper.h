// The MIDI map at work: a decoded MIDI event drives the controls its bindings name (in their modes, with
// soft takeover where asked), learn turns the next event into a binding, and a control's value is turned back
// into the messages that show it on a controller (feedback). It knows the controls only through CTarget, on
// the bridge's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "midi_binding.h"
#include "midi_decoder.h"

namespace qvbridge::midi {

using Clock = std::chrono::steady_clock;

// A control as the map sees it: a modifier (raw 0 to 65535), a selector (item 0 to maxItem) or a text.
struct CControlView {
    enum class Kind { Modifier, Selector, Text } kind = Kind::Modifier;
    std::int32_t value = 0;
    std::int32_t maxItem = 0;
    bool hasValue = false;
};

class CTarget {
  public:
    virtual ~CTarget() = default;
    // The control whose own readable address this is, as the bridge has it now.
    virtual std::optional<CControlView> Control(const std::string& path) const = 0;
    // Sets a modifier's raw value or a selector's item; empty when it went to the host, else why not.
    virtual std::string Set(const std::string& path, std::int32_t value) = 0;
    // The control last touched in the host's window while its learning is on; empty for none.
    virtual std::string Touched() const = 0;
};

// One MIDI message to send: status and its data bytes (1 or 2).
struct COutMessage {
    std::uint8_t status = 0, data1 = 0, data2 = 0;
    friend bool operator==(const COutMessage&, const COutMessage&) = default;
};

class CMapper {
  public:
    using Warn = std::function<void(const std::string&)>;

    CMapper(std::vector<CBinding> bindings, Warn warn);

    const std::vector<CBinding>& Bindings() const { return m_bindings; }
    // True when some binding names the path.
    bool Maps(const std::string& path) const;

    // Drives the bindings of the event, or, while learning, makes it the binding being learnt. True when the
    // bindings changed (the caller writes the file).
    bool OnEvent(const CMidiEvent& event, CTarget& target, Clock::time_point now);
    // The events of one message together: learn takes the most specific of them (an NRPN over the data
    // entry controller it came in).
    bool OnEvents(const std::vector<CMidiEvent>& events, CTarget& target, Clock::time_point now);

    // The next event becomes the binding of path (empty: of the control touched in the host's window when
    // the event comes), replacing what that message or that path had.
    void Learn(const std::string& path) { m_learn = path; }
    std::optional<std::string> Learning() const { return m_learn; }
    void CancelLearn() { m_learn.reset(); }
    // Removes every binding of path; true when there was one.
    bool Forget(const std::string& path);

    // A change the host reported for path: a soft-takeover binding lets go when the value moved away from
    // what it sent.
    void OnHostValue(const std::string& path, const CTarget& target);
    // The messages that show path's value now on a controller, for every binding of it that has feedback.
    std::vector<COutMessage> Feedback(const std::string& path, const CTarget& target) const;
    // Says once for each binding whose path the hosts do not have (yet).
    void CheckPaths(const CTarget& target);

  private:
    // Soft takeover, per binding.
    struct CPickup {
        bool picked = false;               // the control follows the knob
        std::optional<std::int32_t> last;  // the knob's last target value
    };
    // Per path: what was sent to it lately.
    struct CSent {
        std::int32_t value = 0;  // the last, the base of relative moves until the host has shown it
        Clock::time_point at{};
        std::deque<std::int32_t> recent;  // their echoes are not moves made elsewhere
    };

    void Drive(const CBinding& binding, const CMidiEvent& event, CTarget& target, Clock::time_point now);
    void Send(const std::string& path, std::int32_t value, CTarget& target, Clock::time_point now);
    bool LearnFrom(const CMidiEvent& event, CTarget& target, Clock::time_point now);
    void WarnOnce(const std::string& path, const std::string& why);
    std::int32_t Current(const std::string& path, const CControlView& control, Clock::time_point now) const;

    std::vector<CBinding> m_bindings;
    Warn m_warn;
    std::map<std::pair<std::string, CMidiKey>, CPickup> m_pickup;
    std::map<std::string, CSent> m_sent;
    std::set<std::string> m_warned;
    std::optional<std::string> m_learn;
    // A cc just learnt whose LSB may follow: then the binding becomes a cc14.
    struct CUpgrade {
        CMidiKey key;
        Clock::time_point at;
    };
    std::optional<CUpgrade> m_upgrade;
};

// The value (0 to 65535 for a modifier, an item for a selector) that an absolute message value puts the
// control at, and back; shared by the driving and the feedback.
std::int32_t ScaleOnto(const CBinding& binding, int value, const CControlView& control);
int ScaleFrom(const CBinding& binding, const CControlView& control);
// A relative message's delta in ticks.
int Delta(Mode mode, int value);

}  // namespace qvbridge::midi
