// The module loaded from its file and driven as a host drives it: entry, block, dispatch, unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_records.h"
#include "module_file.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

// Drives the module through its exported entry as a host does. The fixture loads the module file,
// hands its entry to the simulated host, and the tests then send opcodes through the block and
// check the answers, the block's fields and the transcript of what came back to the host. Starting
// already leaves a call in the transcript, so tests that check traffic clear it first. Tests that
// must see the start itself, or change the block before it, build their own module and host
// instead of using the fixture.
class ModuleFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test dispatches into a
        // module that did not load or start.
        ASSERT_TRUE(m_module.IsLoaded()) << m_module.Error();
        ASSERT_EQ(m_host.Start(m_module.Entry()), 1);
    }

    // Members are destroyed in reverse order: the host goes first, then the model it refers to,
    // and the module object last, after the block that points into it.
    CModuleFile m_module{QV_MODULE_PATH};
    CScriptedModel m_model;
    CSimHost m_host{m_model};
};

// The entry is called directly, with no simulated host around it; 0 is the refusal, where a
// successful start returns 1.
TEST(ModuleFile, NullBlockIsRefused) {
    CModuleFile module(QV_MODULE_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    EXPECT_EQ(module.Entry()(nullptr), 0);
}

TEST(ModuleFile, StartAsksOnlyTheVersionAndFillsTheBlock) {
    CModuleFile module(QV_MODULE_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    CScriptedModel model;
    CSimHost host(model);
    // Taken before the start, so the later comparison shows that the entry leaves the host's own
    // field alone.
    int64_t hostData = host.Block().hostData;

    ASSERT_EQ(host.Start(module.Entry()), 1);

    EXPECT_NE(host.Block().dispatch, nullptr);
    EXPECT_NE(host.Block().userExit, nullptr);
    EXPECT_EQ(host.Block().hostData, hostData);
    // The object's construction traces nothing to the host: the block has no object yet.
    auto calls = host.Transcript().Calls();
    // Calls() counts trace calls as well as requests, so a size of 1 also proves that nothing was
    // traced. It is an ASSERT because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].opcode, 1u);
    EXPECT_EQ(calls[0].a, 0);
}

TEST(ModuleFile, StartsWithoutAHostCallback) {
    CModuleFile module(QV_MODULE_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    CScriptedModel model;
    CSimHost host(model);
    // Must be cleared before Start, since the entry already asks the host for its version.
    host.Block().hostCallback = nullptr;

    ASSERT_EQ(host.Start(module.Entry()), 1);
    EXPECT_TRUE(host.IsAttached());
    EXPECT_EQ(host.Dispatch(OpInitUserExit), 1);  // the engine starts, under no name
    EXPECT_EQ(host.Dispatch(OpUnloadUserExit), 1);
    EXPECT_TRUE(host.Transcript().Calls().empty());
}

TEST_F(ModuleFileTest, OpcodeWordsOutsideTheTableAndInterfaceVersion) {
    struct Case {
        uint32_t opcode;
        int64_t answer;
    };
    // Only the low 24 bits choose the handler: 0x01000000 and 0x20000000 answer 4 just as 0 does,
    // and 0x81000055 carries number 0x55 = 85, which answers 0 like the plain 85.
    const Case cases[] = {
        {0x00000000, 4}, {0x01000000, 4}, {0x20000000, 4}, {85, 0}, {0x00FFFFFF, 0}, {0x81000055, 0},
    };
    // The uninitialized pass has to come first, because nothing undoes the init that the second
    // pass sends.
    for (bool initialized : {false, true}) {
        if (initialized) {
            m_host.Dispatch(OpInitUserExit);
        }
        for (const Case& c : cases) {
            EXPECT_EQ(m_host.Dispatch(c.opcode), c.answer)
                << std::hex << c.opcode << " initialized " << initialized;
        }
    }
}

TEST_F(ModuleFileTest, FlagsDoNotChangeWhichHandlerAnswers) {
    for (uint32_t flags : {0u, FlagGet, FlagSet, 0x01000000u}) {
        TextRecord name;
        // Filled with 'x' so that each zero found afterwards must have been written by the module.
        // The name takes 10 characters, so the zero at index 255 shows that the end of the field
        // is written too.
        std::memset(&name, 'x', sizeof name);
        EXPECT_EQ(m_host.Dispatch(OpProductName | flags, &name), 1) << std::hex << flags;
        EXPECT_EQ(FieldText(name.text), "Quorvantis");
        EXPECT_EQ(name.text[255], '\0');

        // The other three texts keep the base answer: an empty text and 0.
        for (uint32_t number : {OpProductDescription, OpSerialNumber, OpEngineName}) {
            std::memset(&name, 'x', sizeof name);
            EXPECT_EQ(m_host.Dispatch(number | flags, &name), 0) << number;
            EXPECT_EQ(name.text[0], '\0') << number;
        }
    }
}

// The module is started but not initialized. Opcode 0x2A (42) is sent bare and with two different
// flags, and the unchanged 120.0 shows that the record is not written either.
TEST_F(ModuleFileTest, TempoBeforeInitAnswersZeroAndAsksNothing) {
    m_host.Transcript().Clear();
    double tempo = 120.0;
    for (uint32_t opcode : {0x2Au, 0x2000002Au, 0x8000002Au}) {
        EXPECT_EQ(m_host.Dispatch(opcode, &tempo), 0) << std::hex << opcode;
    }
    EXPECT_TRUE(m_host.Transcript().Requests().empty());
    EXPECT_EQ(tempo, 120.0);
}

// Every opcode that takes a record, given none: answers 0 and asks the host nothing.
TEST_F(ModuleFileTest, NullRecordAnswersZero) {
    const uint32_t recordOpcodes[] = {2,  4,  6,  8,  10, 11, 12, 13, 17, 18, 19, 20, 21, 22, 23,
                                      24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 42, 43,
                                      44, 45, 46, 47, 48, 50, 51, 52, 54, 55, 56, 58, 59, 61, 62,
                                      64, 65, 67, 68, 70, 71, 72, 73, 75, 77, 78, 79, 80, 81, 84};
    // Without init a 0 could simply mean that no engine is running, as with the tempo above; after
    // it, the 0 has to come from the missing record.
    ASSERT_EQ(m_host.Dispatch(OpInitUserExit), 1);
    m_host.Transcript().Clear();
    for (uint32_t opcode : recordOpcodes) {
        EXPECT_EQ(m_host.Dispatch(opcode, int64_t{0}), 0) << opcode;
        EXPECT_EQ(m_host.Dispatch(opcode | FlagGet, int64_t{0}), 0) << opcode;
    }
    // Requests() leaves trace calls out, so lines traced by the dispatches do not count here.
    EXPECT_TRUE(m_host.Transcript().Requests().empty());
    // The list leaves out 14, the unload opcode, so the object must still be in place.
    EXPECT_TRUE(m_host.IsAttached());
}

TEST_F(ModuleFileTest, InitAsksTheFourTextsAndTracesEveryHostCallButTrace) {
    m_host.Transcript().Clear();
    EXPECT_EQ(m_host.Dispatch(OpInitUserExit), 1);

    std::vector<uint32_t> words;
    for (const CHostCall& call : m_host.Transcript().Requests()) {
        words.push_back(call.opcode);
    }
    // The four texts, then the engine device asks for the tracks (none here).
    EXPECT_EQ(words,
              (std::vector<uint32_t>{FlagGet | 70, FlagGet | 71, FlagGet | 72, FlagGet | 73, FlagGet | 3}));

    // Results print as the platform's C runtime prints a pointer.
    auto pointer = [](intptr_t value) {
        // "%p" is formatted differently by different C runtimes, so the expected text is produced
        // at run time instead of being written as a literal.
        char text[32];
        std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(value));
        return std::string(text);
    };
    // Each of the four text requests gives a start line and a result line. The result is 0 because
    // the model has no answer scripted.
    std::vector<std::string> expected = {"UE: CCHAIUserExit::Dispatch(69) start\n"};
    for (int number : {70, 71, 72, 73}) {
        expected.push_back("UE: CCHAIUserExit::Callback(" + std::to_string(number) + ") start\n");
        expected.push_back("UE: CCHAIUserExit::Callback(" + std::to_string(number) + ")=" + pointer(0) +
                           "\n");
    }
    expected.push_back("UE: CCHAIUserExit::OnInitUserExit(): initializing engine...\n");
    expected.push_back("UE: CCHAIEngine::Initialize((NULL)) start\n");
    expected.push_back("UE: CCHAIUserExit::CreateCopperLanObjects() start\n");
    expected.push_back("UE: CCHAIUserExit::CreateCopperLanObjects() end\n");
    expected.push_back("UE: CCHAIEngine::Initialize((NULL))=1\n");
    expected.push_back("UE: CCHAIUserExit::OnInitUserExit()=1\n");
    expected.push_back("UE: CCHAIUserExit::Dispatch(69)=" + pointer(1) + "\n");
    // The network's notifications arrive on the library's threads, in their own time: only the lines of the
    // host's thread are in a fixed order.
    std::vector<std::string> own;
    for (const CTraceLine& line : m_host.Transcript().TraceLines()) {
        if (line.thread == std::this_thread::get_id()) {
            own.push_back(line.text);
            EXPECT_EQ(line.mask, 0x80002000u);
        }
    }
    // The tree built in between is the engine device's: checked by its own tests, here only framed.
    const std::string start = "UE: CCHAIUserExit::CreateCopperLanObjects() start\n";
    const std::string end = "UE: CCHAIUserExit::CreateCopperLanObjects() end\n";
    auto first = std::find(own.begin(), own.end(), start);
    auto last = std::find(own.begin(), own.end(), end);
    // A distance above 2 means at least two lines between the frame lines, so first[1] and
    // last[-1] exist and are two different lines inside the frame.
    ASSERT_TRUE(first != own.end() && last != own.end() && last - first > 2);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(first[1].rfind("UE: CEngineDevice::Initialize(", 0), 0u) << first[1];
    EXPECT_EQ(last[-1].rfind("UE: CEngineDevice::Initialize(", 0), 0u) << last[-1];
    // Removes only the lines strictly between the two frame lines, which leaves them adjacent as
    // in the expected list.
    own.erase(first + 1, last);
    EXPECT_EQ(own, expected);
}

TEST_F(ModuleFileTest, UnloadClearsTheBlockAndEndsTheTrace) {
    int64_t hostData = m_host.Block().hostData;
    // Copied now because the unload sets the block's pointer to null.
    DispatchFn saved = m_host.Block().dispatch;
    m_host.Transcript().Clear();

    EXPECT_EQ(m_host.Dispatch(OpUnloadUserExit), 1);

    EXPECT_EQ(m_host.Block().dispatch, nullptr);
    EXPECT_EQ(m_host.Block().userExit, nullptr);
    EXPECT_EQ(m_host.Block().hostData, hostData);
    // Unlike the init dispatch, this one has no closing result line: the farewell is the last
    // thing traced.
    EXPECT_EQ(m_host.Transcript().TraceTexts(),
              (std::vector<std::string>{"UE: CCHAIUserExit::Dispatch(14) start\n",
                                        "UE: Unload User Exit - no more traces\n"}));

    // A saved dispatch function still answers, with 0, and nothing reaches the host.
    EXPECT_EQ(saved(&m_host.Block(), OpUnloadUserExit, 0, 0), 0);
    // This opcode answers 4 while a user exit is attached, so 0 here shows that the object is
    // gone.
    EXPECT_EQ(saved(&m_host.Block(), OpInterfaceVersion, 0, 0), 0);
    // The two calls are the trace lines above; the saved function added none.
    EXPECT_EQ(m_host.Transcript().Calls().size(), 2u);
}

TEST_F(ModuleFileTest, UnloadWithFlagsHasNoFarewellLine) {
    m_host.Transcript().Clear();
    // The low bits are still 14, so the module unloads and answers 1, but the farewell line comes
    // only with the bare opcode word.
    EXPECT_EQ(m_host.Dispatch(0x8000000Eu), 1);
    EXPECT_FALSE(m_host.IsAttached());
    EXPECT_EQ(m_host.Transcript().TraceTexts(),
              (std::vector<std::string>{"UE: CCHAIUserExit::Dispatch(14) start\n"}));
}

TEST_F(ModuleFileTest, ModuleCanBeStartedAgainAfterUnload) {
    ASSERT_EQ(m_host.Dispatch(OpUnloadUserExit), 1);
    m_host.Transcript().Clear();
    // Reuses the same block, whose dispatch and object pointers the unload has cleared, with the
    // module file still loaded.
    ASSERT_EQ(m_host.Start(m_module.Entry()), 1);
    EXPECT_TRUE(m_host.IsAttached());
    EXPECT_EQ(m_host.Dispatch(OpInterfaceVersion), 4);
}

// The host answers a request by calling into the module again, on the same thread, from inside dispatch.
TEST_F(ModuleFileTest, HostMayCallTheModuleFromInsideARequest) {
    // Starts at -1, which neither a 0 nor a 1 from the module can be confused with, so a handler
    // that never ran is noticed.
    int64_t nested = -1;
    m_model.SetHandler(OpProductName, [&](const CHostRequest& request) -> int64_t {
        TextRecord own;
        // Runs while the outer init dispatch is still waiting for its product name. A
        // non-recursive lock held across the host call would hang here.
        nested = m_host.Dispatch(OpProductName, &own);
        WriteFieldText(request.As<TextRecord>()->text, FieldText(own.text));
        return 1;
    });
    m_host.Dispatch(OpInitUserExit);
    EXPECT_EQ(nested, 1);
}

}  // namespace
