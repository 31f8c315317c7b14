// The module under the host simulator with a controller on the network: a host model of the test's choice,
// started and initialised on the host's thread, the tree explored and changed as a remote controller would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quorvantis/userexit.h>

#include "chai/controller.h"
#include "chai/testing.h"
#include "host_data.h"
#include "sim_host.h"
#include "sim_model.h"

namespace model_test {

using namespace std::chrono_literals;
using CPNS::Remote::CController;
using CPNS::Remote::CMessage;
using Type = CMessage::Type;
using Strings = std::vector<std::string>;

inline constexpr int kModifier = 0x10;
inline constexpr int kSelector = 0x20;
inline constexpr int kText = 0x30;

inline CHostParameter Parameter(std::string name, std::string label, double value) {
    CHostParameter parameter;
    parameter.name = std::move(name);
    parameter.label = std::move(label);
    parameter.value = value;
    return parameter;
}

inline CHostPlugIn PlugIn(std::string key, int programs, int parameters) {
    CHostPlugIn plugIn;
    plugIn.key = key;
    plugIn.id = 0x51560000u + static_cast<uint32_t>(key.size());
    plugIn.name = key + " name";
    plugIn.title = key + " title";
    plugIn.inputName = key + " in";
    plugIn.version = 3;
    for (int i = 0; i < programs; ++i) {
        plugIn.programs.push_back(key + " program " + std::to_string(i));
    }
    for (int i = 0; i < parameters; ++i) {
        plugIn.parameters.push_back(Parameter(key + " p" + std::to_string(i), "dB", 0.5));
    }
    return plugIn;
}

// Two tracks offering every function: "Drums" with five banks and two performances (chains [syn, -, fx]
// and [fx]), "Bass" with the chain [syn]. "syn" has four programs and three parameters, "fx" neither.
inline CHostData StandardHost() {
    CHostData data;
    data.productName = "Host";
    data.productDescription = "Host description";
    data.serialNumber = "SN-7";
    data.engineName = "Model";
    data.version = 0x0001002E;
    data.tempo = 120.0;
    data.features = {
        {"TkBank", 1}, {"TkPerf", 1}, {"TkLoadPlg", 1}, {"TkDefinePlgPos", 1}, {"TkUnloadPlg", 1}};
    CHostPlugIn syn = PlugIn("syn", 4, 3);
    CHostPlugIn fx = PlugIn("fx", 0, 0);
    data.plugIns = {syn, fx};

    CHostTrack drums;
    drums.name = "Drums";
    drums.banks = {"B0", "B1", "B2", "B3", "B4"};
    drums.currentBank = 2;
    drums.performances = {{"Perf0", {syn, std::nullopt, fx}}, {"Perf1", {fx}}};
    CHostTrack bass;
    bass.name = "Bass";
    bass.banks = {"Only"};
    bass.chain = {syn};
    data.tracks = {drums, bass};
    return data;
}

class ModelTest : public testing::Test {
  protected:
    void TearDown() override {
        Unload();
        CPNS::Testing::ClearFaults();
    }

    // Starts the module (the statically linked entry unless another is given) and sends InitUserExit.
    void Boot(CHostData data, CReportMode mode = CReportMode::Posted, UserExitInitFn entry = &UserExitInit) {
        m_model = std::make_unique<CSimModel>(std::move(data));
        m_host = std::make_unique<CSimHost>(*m_model, mode);
        m_host->RunOnHostThread([&] {
            ASSERT_EQ(m_host->Start(entry), 1);
            m_init = m_host->Dispatch(OpInitUserExit);
        });
        m_ctl = std::make_unique<CController>();
        m_ctl->Subscribe(m_ctl->NewTag());
        ASSERT_TRUE(m_ctl->WaitType(Type::Subscribed, 2s));
        Settle();
    }
    void Unload() {
        if (m_host && m_host->IsAttached()) {
            m_host->WaitIdle();
            EXPECT_EQ(m_host->Unload(), 1);
        }
        m_host.reset();
        m_ctl.reset();
    }
    // Everything the host and the library have queued has been delivered.
    void Quiet() {
        for (int round = 0; round < 2; ++round) {
            m_host->WaitIdle();
            ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
        }
    }
    // The same, and the inbox emptied.
    void Settle() {
        Quiet();
        m_ctl->TakeAll();
    }

    // The devices the controller sees: sub-device number -> the Device message.
    std::map<int, CMessage> Devices() {
        const int tag = m_ctl->NewTag();
        m_ctl->ListDevices(tag);
        std::vector<CMessage> replies;
        EXPECT_TRUE(m_ctl->Collect(tag, replies, 2s));
        std::map<int, CMessage> out;
        for (const CMessage& m : replies) {
            if (m.type == Type::Device) {
                out[m.sub] = m;
            }
        }
        return out;
    }
    int Dev(int sub) {
        auto devices = Devices();
        auto found = devices.find(sub);
        EXPECT_NE(found, devices.end()) << "no device " << sub;
        return found != devices.end() ? found->second.dev : 0;
    }
    std::vector<CMessage> Inputs(int dev) {
        const int tag = m_ctl->NewTag();
        m_ctl->ListInputs(tag, dev);
        std::vector<CMessage> replies;
        EXPECT_TRUE(m_ctl->Collect(tag, replies, 2s));
        std::vector<CMessage> out;
        for (const CMessage& m : replies) {
            if (m.type == Type::Input) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The input number of a device's n-th input.
    int In(int dev, size_t n = 0) {
        auto inputs = Inputs(dev);
        EXPECT_LT(n, inputs.size());
        return n < inputs.size() ? inputs[n].input : -1;
    }

    // The terminal reply of one request.
    CMessage Reply(int tag) {
        std::vector<CMessage> replies;
        EXPECT_TRUE(m_ctl->Collect(tag, replies, 2s));
        return replies.empty() ? CMessage{} : replies.back();
    }
    CMessage Value(int dev, int input, int kind, int control, int index = 0) {
        const int tag = m_ctl->NewTag();
        m_ctl->RequestValue(tag, dev, input, kind, control, index);
        return Reply(tag);
    }
    CMessage Item(int dev, int input, int control, int item) {
        const int tag = m_ctl->NewTag();
        m_ctl->RequestItem(tag, dev, input, control, item);
        return Reply(tag);
    }
    CMessage Property(int dev, int property) {
        const int tag = m_ctl->NewTag();
        m_ctl->RequestProperty(tag, dev, property);
        return Reply(tag);
    }
    // Every control of an input as the network describes it, kind by kind, first to last.
    std::vector<CMessage> Controls(int dev, int input) {
        std::vector<CMessage> out;
        for (int kind : {kModifier, kSelector, kText}) {
            int tag = m_ctl->NewTag();
            m_ctl->RequestInfo(tag, dev, input, kind, 1, 0);
            for (CMessage m = Reply(tag); m.type == Type::InfoReply; m = Reply(tag)) {
                out.push_back(m);
                tag = m_ctl->NewTag();
                m_ctl->RequestInfo(tag, dev, input, kind, 2, m.control);
            }
        }
        return out;
    }
    // The next refresh of one control (with that value, when one is given), within the time-out.
    std::optional<CMessage> Refresh(int dev, int input, int kind, int control,
                                    std::chrono::milliseconds timeout = 2s, std::optional<int> value = {}) {
        return m_ctl->WaitFor(
            [&](const CMessage& m) {
                return m.type == Type::Refresh && m.dev == dev && m.input == input && m.kind == kind &&
                       m.control == control && (!value || m.value == *value);
            },
            timeout);
    }
    // The requests of one opcode number the module made since the transcript was last cleared.
    std::vector<CHostCall> Requests(uint32_t number) {
        std::vector<CHostCall> out;
        for (const CHostCall& call : m_host->Transcript().Requests()) {
            if (call.Number() == number) {
                out.push_back(call);
            }
        }
        return out;
    }
    size_t Declarations() {
        size_t count = 0;
        for (const CMessage& m : m_ctl->TakeAll()) {
            count += m.type == Type::Declared ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<CSimModel> m_model;
    std::unique_ptr<CSimHost> m_host;
    std::unique_ptr<CController> m_ctl;
    int64_t m_init = -1;
};

}  // namespace model_test
