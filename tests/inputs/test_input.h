// An input of the tests' own: controls declared by the test, values kept in maps as a host would keep them,
// every hook call recorded. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chai/chai_engine.h"
#include "inputs/chai_input.h"

// Plays the host for the engine in tests, answering reads from its maps and applying the change
// messages it accepts to the same maps, so that a later read returns the new value. A test
// declares controls and sets values first; a getter then logs the call and fails if the control
// and index hold nothing. ParameterChanged works the other way, turning a host event code into a
// refresh or a send of one control. One non-recursive mutex covers the maps and the log, which
// decides where a hook may call a helper that locks.
class CTestInput : public CCHAIInput {
  public:
    using CCHAIInput::m_engine;

    // The list belongs to the test and must outlive this input. Labels land in it in the order the
    // inputs are destroyed; with a null list nothing is noted.
    ~CTestInput() override {
        if (m_destroyed != nullptr) {
            m_destroyed->push_back(m_label);
        }
    }

    // Declaring a control stores no value for it, so its getter keeps failing until a Set call or
    // an accepted message supplies one.
    void Declare(ControlKind kind, uint16_t number, const char* name, uint16_t profile = 0,
                 uint16_t indexCount = 0, const char* low = nullptr, const char* high = nullptr) {
        CControlDef def;
        def.kind = kind;
        def.number = number;
        def.indexCount = indexCount;
        def.profile = profile;
        def.name = name;
        def.lowText = low;
        def.highText = high;
        AddControl(def);
    }

    // Values as the host holds them; a missing one makes its getter fail.
    void SetModifier(uint16_t control, uint16_t index, uint16_t raw) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_modifiers[Key(control, index)] = raw;
    }
    void SetSelector(uint16_t control, uint16_t index, uint16_t item) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_selectors[Key(control, index)] = item;
    }
    void SetText(uint16_t control, uint16_t index, std::string text) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts[Key(control, index)] = std::move(text);
    }
    // Clears the pair from all three maps, so the caller need not know the kind of the control.
    // Erasing an absent key does nothing.
    void Forget(uint16_t control, uint16_t index) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_modifiers.erase(Key(control, index));
        m_selectors.erase(Key(control, index));
        m_texts.erase(Key(control, index));
    }
    // Returns a copy made under the lock, so a test can walk it while other threads go on adding
    // calls.
    std::vector<std::string> Hooks() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_hooks;
    }

    uint16_t GetSelectorItemIndexMax(uint16_t control) override {
        Hook("max " + std::to_string(control));
        return m_itemMax;
    }
    bool GetSelectorItem(uint16_t control, uint16_t item, uint16_t* itemValue,
                         CPT::UTF8String* text) override {
        Hook("item " + std::to_string(control) + " " + std::to_string(item));
        // m_itemMax is the last valid index, not a count: with the default 3, items 0 to 3 succeed
        // and 4 fails. The value is twice the index, so item 3 yields 6 and a mix-up of the two
        // shows.
        if (item > m_itemMax) {
            return false;
        }
        *itemValue = static_cast<uint16_t>(item * 2);
        *text = ("item " + std::to_string(item)).c_str();
        return true;
    }
    bool GetModifierCurrentValue(uint16_t control, uint16_t index, CPNS::Value* value, CPT::UTF8String* text,
                                 CPT::UTF8String* /*text2*/, Attributes* /*attributes*/) override {
        // Runs before the mutex is taken, so the callback may call SetModifier or Hooks on this
        // input; with the lock held, those would lock it a second time. The lookup below sees
        // whatever the callback stored.
        if (m_onModifierRead) {
            m_onModifierRead(control);
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // Appended directly, since Hook would take the mutex this method already holds.
        m_hooks.push_back("get modifier " + std::to_string(control) + " " + std::to_string(index));
        auto it = m_modifiers.find(Key(control, index));
        if (it == m_modifiers.end()) {
            return false;
        }
        value->SetRawValue(it->second, 0);
        // A raw 123 becomes 12.3; dividing by 10.0 rather than 10 keeps the fraction.
        text->SetFloat64(it->second / 10.0, 1);
        return true;
    }
    bool GetSelectorCurrentValue(uint16_t control, uint16_t index, uint16_t* item, CPT::UTF8String* text,
                                 Attributes* /*attributes*/) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hooks.push_back("get selector " + std::to_string(control) + " " + std::to_string(index));
        auto it = m_selectors.find(Key(control, index));
        if (it == m_selectors.end()) {
            return false;
        }
        *item = it->second;
        *text = ("item " + std::to_string(it->second)).c_str();
        return true;
    }
    bool GetTextCurrentValue(uint16_t control, uint16_t index, CPT::UTF8String* text,
                             Attributes* /*attributes*/) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hooks.push_back("get text " + std::to_string(control) + " " + std::to_string(index));
        auto it = m_texts.find(Key(control, index));
        if (it == m_texts.end()) {
            return false;
        }
        *text = it->second.c_str();
        return true;
    }

    // The host takes every change it is sent; a relative one moves the value the host holds.
    bool OnModifierMessage(const CPNS::IModifierMessage& m) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hooks.push_back("modifier message " + std::to_string(m.GetModifierNumber()));
        if (!m_accept) {
            return false;
        }
        // A modifier with no value yet is created here as 0, so a relative change to it starts
        // from 0. The lock spans reading and writing, so two relative messages cannot both start
        // from the same old value.
        uint16_t& held = m_modifiers[Key(m.GetModifierNumber(), m.GetIndex())];
        held = m.IsRelative() ? ApplyRelativeDelta(held, m.GetValue().GetRelativeValue())
                              : m.GetValue().GetRawValue();
        return true;
    }
    bool OnSelectorMessage(const CPNS::ISelectorMessage& m) override {
        // Hook releases the mutex before SetSelector takes it again, so this method must not hold
        // it itself. A refused message is still logged.
        Hook("selector message " + std::to_string(m.GetSelectorNumber()));
        if (!m_accept) {
            return false;
        }
        SetSelector(m.GetSelectorNumber(), m.GetIndex(), m.GetSelectorValue());
        return true;
    }
    bool OnTextMessage(const CPNS::ITextMessage& m) override {
        Hook("text message " + std::to_string(m.GetTextNumber()));
        if (!m_accept) {
            return false;
        }
        SetText(m.GetTextNumber(), m.GetIndex(), m.GetText().str());
        return true;
    }
    void OnEventMessage(const CPNS::IEventMessage& m) override {
        Hook("event " + std::to_string(m.GetEventCode()));
    }
    void OnSourceLost(unsigned short x) override { Hook("source lost " + std::to_string(x)); }

    // Host event codes of this input: (kind << 16) | control number, for a declared modifier or selector.
    bool ParameterChanged(uint32_t code) override {
        Hook("changed " + std::to_string(code));
        // For example, 0x00010007 splits into kind 1 and control number 7.
        const auto kind = static_cast<ControlKind>(code >> 16);
        const auto number = static_cast<uint16_t>(code & 0xFFFF);
        if (FindControl(kind, number) < 0) {
            return false;
        }
        // The code has no room for an index, so index 0 is used. A declared control of another
        // kind ends in false, like an undeclared one.
        if (kind == ControlKind::Modifier) {
            ScheduleModifierRefresh(number, 0);
        } else if (kind == ControlKind::Selector) {
            SendSelectorValue(number, 0);
        } else {
            return false;
        }
        return true;
    }

    bool m_accept = true;
    // Called as a modifier is read, before the value is looked up: a host that answers by changing more.
    std::function<void(uint16_t)> m_onModifierRead;
    uint16_t m_itemMax = 3;
    std::string m_label;
    std::vector<std::string>* m_destroyed = nullptr;

  private:
    // Puts the control in the upper half and the index in the lower, so no two pairs share a key:
    // control 2, index 5 gives 0x00020005. Widening first matters, because a uint16_t would be
    // promoted to a signed int and a control from 0x8000 up would be shifted into its sign bit.
    static uint32_t Key(uint16_t control, uint16_t index) { return (uint32_t{control} << 16) | index; }
    // Takes the mutex itself, so call it only where the mutex is not held.
    void Hook(std::string text) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hooks.push_back(std::move(text));
    }

    std::mutex m_mutex;
    std::map<uint32_t, uint16_t> m_modifiers;
    std::map<uint32_t, uint16_t> m_selectors;
    std::map<uint32_t, std::string> m_texts;
    std::vector<std::string> m_hooks;
};

// An engine that builds nothing, for inputs and devices driven by the tests.
class CTestEngine : public CCHAIEngine {
  public:
    bool CreateCopperLanObjects() override { return true; }
    void SetLearning(bool on) { m_globalLearning = on; }
};
