// The built module loaded from its file under the host simulator, with a remote controller on the network
// library's controller side: what a host and a controller see of it, and nothing of its insides.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chai/controller.h"
#include "chai/testing.h"
#include "module_file.h"
#include "parameter_display.h"
#include "sim_host.h"
#include "sim_model.h"

namespace e2e {

using namespace std::chrono_literals;
using CPNS::Remote::CController;
using CPNS::Remote::CMessage;
using Type = CMessage::Type;
using Clock = std::chrono::steady_clock;

inline constexpr int kModifier = 16;
inline constexpr int kSelector = 32;
inline constexpr int kText = 48;
inline constexpr int kLearningSignal = 0x3030;
inline constexpr int kLearningMessage = 0x2031;

// Sub-device numbers of the tree.
inline int TrackSub(int track) {
    return (track + 1) << 8;
}
inline int PlugInSub(int track, int position) {
    return TrackSub(track) | (position + 1);
}

// What the controller should show for a host value: the tempo scale and the parameter scale, each kept to
// the raw range.
inline int TempoRaw(double bpm) {
    double raw = (bpm - 1.0) / 280.0 * 65535.0;
    return raw <= 0.0 ? 0 : raw >= 65535.0 ? 65535 : static_cast<int>(raw);
}
inline int ParameterRaw(double value) {
    double raw = std::nearbyint(value * 65535.0);
    return raw <= 0.0 ? 0 : raw >= 65535.0 ? 65535 : static_cast<int>(raw);
}
inline int BankRaw(int bank, int count) {
    return count <= 1 ? 0 : static_cast<int>(std::nearbyint(bank * 65535.0 / (count - 1)));
}
// The display text the host gives with its label, as a controller reads it.
inline std::string ParameterText(const CHostParameter& parameter) {
    std::string text = DisplayText(parameter);
    std::string label(DisplayLabel(parameter));
    if (!label.empty() && label != parameter.name) {
        text += " " + label;
    }
    return text;
}

inline const char* ModeName(const testing::TestParamInfo<CReportMode>& info) {
    return info.param == CReportMode::Posted ? "Posted" : "Immediate";
}

// The module running under a simulated host in one reporting mode, started and subscribed to.
class CRig {
  public:
    CRig(CHostData data, CReportMode mode)
        : m_module(QV_MODULE_PATH), m_model(std::move(data)), m_host(m_model, mode) {
        m_host.SetNoticeSink([this](const CSentNotice& sent) {
            std::lock_guard lock(m_mutex);
            m_noticeTimes.push_back({sent.notice, Clock::now()});
        });
    }

    // Loads and starts the module as a host does, on the host thread; then subscribes the controller.
    ::testing::AssertionResult Start() {
        if (!m_module.IsLoaded()) {
            return ::testing::AssertionFailure() << m_module.Error();
        }
        int32_t entry = 0;
        int64_t init = 0;
        m_host.RunOnHostThread([&] {
            entry = m_host.Start(m_module.Entry());
            init = m_host.Dispatch(OpInitUserExit);
        });
        if (entry != 1 || init != 1) {
            return ::testing::AssertionFailure() << "UserExitInit " << entry << ", InitUserExit " << init;
        }
        m_controller.Subscribe(m_controller.NewTag());
        if (!m_controller.WaitType(Type::Subscribed, 5s)) {
            return ::testing::AssertionFailure() << "no subscription";
        }
        Settle();
        m_controller.TakeAll();
        return ::testing::AssertionSuccess();
    }

    // Everything the host thread and the network have queued is done.
    void Settle() {
        m_host.WaitIdle();
        CPNS::Testing::WaitIdle(5s);
        m_host.WaitIdle();
    }

    int64_t Unload() { return m_host.IsAttached() ? m_host.Unload() : 1; }

    // ---- the controller's view ----

    std::vector<CMessage> Exchange(int tag) {
        std::vector<CMessage> out;
        EXPECT_TRUE(m_controller.Collect(tag, out, 5s)) << "no answer to tag " << tag;
        return out;
    }
    CMessage Reply(int tag) {
        std::vector<CMessage> out = Exchange(tag);
        return out.empty() ? CMessage{} : out.back();
    }

    std::vector<CMessage> Devices() {
        int tag = m_controller.NewTag();
        m_controller.ListDevices(tag);
        std::vector<CMessage> devices;
        for (CMessage& m : Exchange(tag)) {
            if (m.type == Type::Device) {
                devices.push_back(std::move(m));
            }
        }
        return devices;
    }
    std::optional<CMessage> DeviceBySub(int sub) {
        for (CMessage& m : Devices()) {
            if (m.sub == sub) {
                return m;
            }
        }
        return std::nullopt;
    }
    // The network id of the device with that sub-device number; 0 when none is declared.
    int Dev(int sub) {
        std::optional<CMessage> m = DeviceBySub(sub);
        return m ? m->dev : 0;
    }
    std::vector<int> ChildSubs(int parentSub) {
        std::vector<CMessage> devices = Devices();
        int parent = 0;
        for (const CMessage& m : devices) {
            if (m.sub == parentSub) {
                parent = m.dev;
            }
        }
        std::vector<int> subs;
        for (const CMessage& m : devices) {
            if (parent != 0 && m.parent == parent) {
                subs.push_back(m.sub);
            }
        }
        return subs;
    }

    std::vector<CMessage> Inputs(int dev) {
        int tag = m_controller.NewTag();
        m_controller.ListInputs(tag, dev);
        std::vector<CMessage> inputs;
        for (CMessage& m : Exchange(tag)) {
            if (m.type == Type::Input) {
                inputs.push_back(std::move(m));
            }
        }
        return inputs;
    }
    // The input number of the device's input of that name; -1 when there is none.
    int Input(int dev, const std::string& name) {
        for (const CMessage& m : Inputs(dev)) {
            if (m.name == name) {
                return m.input;
            }
        }
        return -1;
    }

    CMessage Info(int dev, int input, int kind, int control) {
        int tag = m_controller.NewTag();
        m_controller.RequestInfo(tag, dev, input, kind, 4, control);
        return Reply(tag);
    }
    CMessage Value(int dev, int input, int kind, int control, int index = 0) {
        int tag = m_controller.NewTag();
        m_controller.RequestValue(tag, dev, input, kind, control, index);
        return Reply(tag);
    }
    CMessage Item(int dev, int input, int control, int item) {
        int tag = m_controller.NewTag();
        m_controller.RequestItem(tag, dev, input, control, item);
        return Reply(tag);
    }
    CMessage Property(int dev, int property) {
        int tag = m_controller.NewTag();
        m_controller.RequestProperty(tag, dev, property);
        return Reply(tag);
    }

    // The next push that matches, or nothing after the time-out.
    std::optional<CMessage> WaitPush(const std::function<bool(const CMessage&)>& match,
                                     std::chrono::milliseconds timeout = 5s) {
        return m_controller.WaitFor(match, timeout);
    }
    static std::function<bool(const CMessage&)> RefreshOf(int dev, int input, int kind, int control) {
        return [=](const CMessage& m) {
            return m.type == Type::Refresh && m.dev == dev && m.input == input && m.kind == kind &&
                   m.control == control;
        };
    }
    std::optional<CMessage> WaitRefresh(int dev, int input, int kind, int control,
                                        std::chrono::milliseconds timeout = 5s) {
        return WaitPush(RefreshOf(dev, input, kind, control), timeout);
    }
    // Every push that matches until none has come for `quiet`.
    std::vector<CMessage> Drain(const std::function<bool(const CMessage&)>& match,
                                std::chrono::milliseconds quiet = 150ms) {
        std::vector<CMessage> out;
        while (std::optional<CMessage> m = m_controller.WaitFor(match, quiet)) {
            out.push_back(*m);
        }
        return out;
    }
    static bool IsDeclared(const CMessage& m) { return m.type == Type::Declared; }

    // ---- the host's view ----

    // The orders of one opcode the module sent, in order.
    std::vector<CHostCall> Orders(uint32_t number) {
        std::vector<CHostCall> out;
        for (CHostCall& call : m_host.Transcript().Requests()) {
            if (call.Number() == number && (call.opcode & FlagSet) != 0) {
                out.push_back(std::move(call));
            }
        }
        return out;
    }
    // Waits until the module has sent `count` orders of the opcode; false after the time-out.
    bool WaitOrders(uint32_t number, std::size_t count, std::chrono::milliseconds timeout = 5s) {
        const auto end = Clock::now() + timeout;
        while (Orders(number).size() < count) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    CHostData HostState() const { return m_model.Snapshot(); }
    const char* Act(const CSimHost::Change& change) { return m_host.Act(change); }

    struct CTimedNotice {
        CHostNotice notice;
        Clock::time_point answered;
    };
    std::vector<CTimedNotice> NoticeTimes() {
        std::lock_guard lock(m_mutex);
        return m_noticeTimes;
    }
    // Whether every notice from the `from`th on was answered within `window` of `start`: only then can the
    // refreshes they asked for be merged with one scheduled at `start`. A loaded machine may miss it.
    bool NoticesWithin(std::size_t from, Clock::time_point start, std::chrono::milliseconds window = 15ms) {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = from; i < m_noticeTimes.size(); ++i) {
            if (m_noticeTimes[i].answered - start >= window) {
                return false;
            }
        }
        return true;
    }
    std::size_t NoticeCount() {
        std::lock_guard lock(m_mutex);
        return m_noticeTimes.size();
    }

    CModuleFile m_module;
    CSimModel m_model;
    CSimHost m_host;
    CController m_controller;

  private:
    std::mutex m_mutex;
    std::vector<CTimedNotice> m_noticeTimes;
};

// A fixture per reporting mode: the rig started in SetUp and unloaded, with its answer checked, in TearDown.
class CE2ETest : public testing::TestWithParam<CReportMode> {
  protected:
    explicit CE2ETest(CHostData data) : m_rig(std::move(data), GetParam()) {}
    void SetUp() override { ASSERT_TRUE(m_rig.Start()); }
    void TearDown() override { EXPECT_EQ(m_rig.Unload(), 1); }

    CRig m_rig;
};

}  // namespace e2e
