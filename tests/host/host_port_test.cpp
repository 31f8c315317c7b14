// The host port as the devices and inputs use it: each operation is one request whose flag the port fixes,
// and its texts come back converted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/host_port.h"
#include "host/chai_user_exit.h"
#include "traced_test.h"

namespace {

// Checks the host port against a scripted host. The tests fetch the port from the user exit
// attached to the block, call its operations, and look at the other end: the transcript shows
// which opcode word was sent, and handlers set on the model show what the record held and supply
// answers to convert. Handlers leave what they read in the fixture's fields, which the test
// compares once the call has returned.
class HostPortTest : public TracedTest {
  protected:
    CHostPort& Port() {
        // The block's pointer is read as a CTraceSink first and then cast down step by step, so
        // the compiler can adjust the address between base and derived at each step. A user exit
        // must be attached, because the result is dereferenced.
        auto* sink = static_cast<CTraceSink*>(m_host.Block().userExit);
        auto* userExit = static_cast<CCHAIUserExit*>(static_cast<CUserExit*>(sink));
        return *userExit->Host();
    }
    // The one request an operation sent, as the host saw it.
    CHostCall OnlyRequest() {
        auto requests = m_host.Transcript().Requests();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one. The next line therefore has to cope with an empty list
        // itself.
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? CHostCall{} : requests[0];
    }

    int32_t m_seen = 0;
    double m_value = 0.0;
};

TEST_F(HostPortTest, EachOperationSendsItsOpcodeWithTheFlagItFixes) {
    struct Case {
        const char* name;
        std::function<void(CHostPort&)> call;
        uint32_t opcode;
    };
    // The expected word is spelled out for each row because reads follow no single rule: TrackName
    // and CurrentBank go without a flag, BankName and CurrentProgram with FlagGet. The rows that
    // change something in the host all carry FlagSet.
    const Case cases[] = {
        {"TrackCount", [](CHostPort& p) { p.TrackCount(); }, FlagGet | OpTrackCount},
        {"Tempo", [](CHostPort& p) { p.Tempo(); }, FlagGet | OpTempo},
        {"SetTempo", [](CHostPort& p) { p.SetTempo(120.0); }, FlagSet | OpTempo},
        {"QueryFeature", [](CHostPort& p) { p.QueryFeature(1, -1, "x"); }, FlagGet | OpQueryFeature},
        {"TrackName", [](CHostPort& p) { p.TrackName(1); }, OpTrackName},
        {"PerformanceCount", [](CHostPort& p) { p.PerformanceCount(1); }, OpPerformanceCount},
        {"PerformanceName", [](CHostPort& p) { p.PerformanceName(1, 2); }, OpPerformanceName},
        {"CurrentPerformance", [](CHostPort& p) { p.CurrentPerformance(1); }, OpCurrentPerformance},
        {"SelectPerformance", [](CHostPort& p) { p.SelectPerformance(1, 2); }, FlagSet | OpSelectPerformance},
        {"BankCount", [](CHostPort& p) { p.BankCount(1); }, OpBankCount},
        {"CurrentBank", [](CHostPort& p) { p.CurrentBank(1); }, OpCurrentBank},
        {"BankName", [](CHostPort& p) { p.BankName(1, 2); }, FlagGet | OpBankName},
        {"SelectBank", [](CHostPort& p) { p.SelectBank(1, 2); }, FlagSet | OpSelectBank},
        {"PlugInCount", [](CHostPort& p) { p.PlugInCount(1); }, OpPlugInCount},
        {"PlugInPresent", [](CHostPort& p) { p.PlugInPresent(1, 2); }, OpPlugInPresent},
        {"AvailablePlugInCount", [](CHostPort& p) { p.AvailablePlugInCount(); }, OpAvailablePlugInCount},
        {"AvailablePlugIn", [](CHostPort& p) { p.AvailablePlugIn(3); }, FlagGet | OpAvailablePlugIn},
        {"LoadPlugIn",
         [](CHostPort& p) {
             // Left all zero, since only the opcode word is compared in this test.
             PlugInEntryRecord entry{};
             p.LoadPlugIn(entry);
         },
         FlagSet | OpLoadPlugIn},
        {"UnloadPlugIn", [](CHostPort& p) { p.UnloadPlugIn(1, 2); }, FlagSet | OpUnloadPlugIn},
        {"PlugInInputName", [](CHostPort& p) { p.PlugInInputName(1, 2); }, FlagGet | OpPlugInInputName},
        {"PlugInTitle", [](CHostPort& p) { p.PlugInTitle(1, 2); }, FlagGet | OpPlugInTitle},
        {"PlugInVersion", [](CHostPort& p) { p.PlugInVersion(1, 2); }, OpPlugInVersion},
        {"ProgramCount", [](CHostPort& p) { p.ProgramCount(1, 2); }, FlagGet | OpProgramCount},
        {"CurrentProgram", [](CHostPort& p) { p.CurrentProgram(1, 2); }, FlagGet | OpCurrentProgram},
        {"ProgramName", [](CHostPort& p) { p.ProgramName(1, 2, 3); }, FlagGet | OpProgramName},
        {"SelectProgram", [](CHostPort& p) { p.SelectProgram(1, 2, 3); }, FlagSet | OpSelectProgram},
        {"ParameterCount", [](CHostPort& p) { p.ParameterCount(1, 2); }, FlagGet | OpParameterCount},
        {"ParameterInfo", [](CHostPort& p) { p.ParameterInfo(1, 2, 3); }, FlagGet | OpParameterInfo},
        {"SetParameter", [](CHostPort& p) { p.SetParameter(1, 2, 3, 0.5); }, FlagSet | OpSetParameter},
    };
    for (const Case& c : cases) {
        // Adds the operation's name to any failure in this round, including one raised inside
        // OnlyRequest.
        SCOPED_TRACE(c.name);
        // Without this the second row would already find two requests in the transcript and
        // OnlyRequest would fail.
        m_host.Transcript().Clear();
        c.call(Port());
        EXPECT_EQ(OnlyRequest().opcode, c.opcode);
    }
}

TEST_F(HostPortTest, ArgumentsReachTheRecordAndAnswersComeBack) {
    m_model.SetHandler(OpSetParameter, [this](const CHostRequest& request) -> int64_t {
        const auto* order = request.As<ParameterValueRecord>();
        // Gives each argument its own decimal digit, so 1, 2, 3 become 123, while swapping track
        // and position would give 213.
        m_seen = order->track * 100 + order->position * 10 + order->index;
        m_value = order->value;
        return 1;
    });
    Port().SetParameter(1, 2, 3, 0.25);
    EXPECT_EQ(m_seen, 123);
    // 0.25 is exact in binary, so the doubles can be compared for equality.
    EXPECT_EQ(m_value, 0.25);

    // Texts come back as UTF-8 from the host's code page; an answer beyond 32 bits keeps its low part.
    m_model.SetHandler(OpTrackName, [](const CHostRequest& request) -> int64_t {
        // The record works both ways: the port fills in the track and the host writes the name. A
        // wrong track number yields a different text, so the comparison below checks both
        // directions.
        auto* record = request.As<TrackTextRecord>();
        std::strcpy(record->name, record->track == 4 ? "Caf\xE9" : "wrong track");
        return 1;
    });
    EXPECT_EQ(Port().TrackName(4), "Caf\xC3\xA9");
    // The tempo comes back through the double that the request points to; the handler's return
    // value of 1 is not the tempo.
    m_model.SetHandler(OpTempo, [](const CHostRequest& request) -> int64_t {
        *request.As<double>() = 98.5;
        return 1;
    });
    EXPECT_EQ(Port().Tempo(), 98.5);
    // The answer is 4294967296 + 7; dropping everything above the low 32 bits leaves 7.
    m_model.SetResult(OpTrackCount, (int64_t{1} << 32) + 7);
    EXPECT_EQ(Port().TrackCount(), 7);
}

}  // namespace
