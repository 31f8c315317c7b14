// The mirror of one host: its devices, inputs, controls with their info, selector items, current values and
// display texts, as the host link has read them and its pushes have kept them. One lock guards it, held only
// to read or to apply a change, never while anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvbridge {

enum : std::int32_t { kModifier = 16, kSelector = 32, kText = 48 };

// A modifier's texts for the ends and the middle of its range, as its info names them.
struct CRangeTexts {
    std::optional<std::string> low, mid, high;
};

struct CMirrorControl {
    std::int32_t kind = 0;
    std::int32_t number = 0;
    std::int32_t indexCount = 0;
    std::string name;
    std::int32_t position = 0;
    std::int32_t profile = 0;
    std::shared_ptr<const CRangeTexts> range;       // modifiers that name them; shared, most have none
    std::int32_t maxItem = -1;                      // selectors
    std::vector<std::optional<std::string>> items;  // selectors: the text of item k
    bool valueRead = false;                         // an answer came (or the device left it unanswered)
    bool hasValue = false;                          // the device answered a value
    std::int32_t raw = 0;                           // modifier raw value, selector item
    std::optional<std::string> text, text2;         // display text and label; a text control's text
    std::uint64_t version = 0;                      // counts the changes that pushes made

    // The display text with its label: "-7.2 dB".
    std::string Display() const;
    bool Caption() const { return kind == kText && valueRead && !hasValue; }
};

struct CMirrorInput {
    std::int32_t number = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int64_t option = 0;
    std::vector<CMirrorControl> controls;                 // in the input's order (position)
    std::unordered_map<std::int64_t, std::size_t> index;  // (kind, number) -> place in controls

    // After controls changed: sorts them into the input's order and rebuilds the index.
    void Reindex();
    CMirrorControl* Find(std::int32_t kind, std::int32_t number);
    const CMirrorControl* Find(std::int32_t kind, std::int32_t number) const;
};

struct CMirrorDevice {
    std::int32_t dev = 0;
    std::int32_t parent = 0;
    std::int32_t sub = 0;
    std::string name;
    std::int64_t caps = 0;
    std::int32_t extcaps = 0;
    std::vector<CMirrorInput> inputs;
    bool complete = false;  // every input and control explored, every value answered

    CMirrorInput* Find(std::int32_t in);
    const CMirrorInput* Find(std::int32_t in) const;
};

struct CMirrorState {
    std::vector<CMirrorDevice> devices;                   // parents before children, in the host's order
    std::unordered_map<std::int32_t, std::size_t> index;  // dev -> place in devices
    std::int32_t generation = 0;
    bool online = false;
    bool stale = false;  // the host has stopped answering; its tree is kept a while (host_session.h)

    void Reindex();

    CMirrorDevice* Find(std::int32_t dev);
    const CMirrorDevice* Find(std::int32_t dev) const;
    CMirrorControl* Find(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number);
    const CMirrorControl* Find(std::int32_t dev, std::int32_t in, std::int32_t kind,
                               std::int32_t number) const;
    std::size_t ControlCount() const;
};

class CMirror {
  public:
    // Runs f(const CMirrorState&) under the lock and returns what it returns.
    template <typename F>
    auto Read(F&& f) const {
        std::lock_guard lock(m_mutex);
        return f(static_cast<const CMirrorState&>(m_state));
    }
    // Runs f(CMirrorState&) under the lock.
    template <typename F>
    auto Apply(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_state);
    }

  private:
    mutable std::mutex m_mutex;
    CMirrorState m_state;
};

}  // namespace qvbridge
