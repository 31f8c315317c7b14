#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/debugger.h"
#include "platform/midi.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

TEST(Profile, ReadsIntegersBySectionAndKeyWithoutRegardToCase) {
    auto path = std::filesystem::temp_directory_path() /
                ("qv-profile-" + std::to_string(platform::CurrentThreadId()) + ".ini");
    std::ofstream(path)
        << "; comment\n[Other]\nDrv=9\n[MIDIIgnore]\n  My Driver = 12abc\nneg=-3\n# x=1\nempty=\n";
    platform::SetProfilePath(path.string());
    struct Case {
        const char* section;
        const char* key;
        int expected;
    };
    const Case cases[] = {{"MIDIIgnore", "My Driver", 12},
                          {"midiignore", "MY DRIVER", 12},
                          {"MIDIIgnore", "neg", -3},
                          {"MIDIIgnore", "empty", 0},
                          {"MIDIIgnore", "x", 7},
                          {"MIDIIgnore", "Drv", 7},
                          {"Other", "Drv", 9},
                          {"Missing", "Drv", 7}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::ProfileGetInt(c.section, c.key, 7), c.expected) << c.section << "/" << c.key;
    std::filesystem::remove(path);
    EXPECT_EQ(platform::ProfileGetInt("MIDIIgnore", "My Driver", 5), 5);
    platform::SetProfilePath("");
#ifdef _WIN32
    EXPECT_NE(platform::ProfilePath().find("win.ini"), std::string::npos);
#else
    EXPECT_NE(platform::ProfilePath().find("Quorvantis/Quorvantis.ini"), std::string::npos);
#endif
}

TEST(Debugger, NoTracerUnderTheTestRunner) {
    EXPECT_FALSE(platform::IsDebuggerPresent());
}

TEST(MidiErrorText, KnownCodesHaveTextsAndUnknownOnesAreReported) {
    char text[256];
#ifdef _WIN32
    // The system's texts; Wine has none for a bad open mode (70).
    const platform::MmResult codes[] = {0u, 1u, 2u, 4u, 5u, 7u, 11u, 64u, 65u, 67u};
#else
    const platform::MmResult codes[] = {0u, 1u, 2u, 4u, 5u, 7u, 11u, 64u, 65u, 67u, 70u};
#endif
    for (platform::MmResult code : codes) {
        EXPECT_EQ(platform::MidiOutGetErrorText(code, text, sizeof text), platform::kMmNoError);
        EXPECT_GT(std::strlen(text), 0u) << code;
    }
    EXPECT_EQ(platform::MidiInGetErrorText(999, text, sizeof text), platform::kMmBadErrorNumber);
    EXPECT_EQ(platform::MidiInGetErrorText(1, nullptr, sizeof text), platform::kMmInvalidParam);
#ifndef _WIN32
    EXPECT_EQ(platform::MidiInGetErrorText(1, text, 0), platform::kMmInvalidParam);  // the system's says done
#endif
    char small[8];
    EXPECT_EQ(platform::MidiInGetErrorText(1, small, sizeof small), platform::kMmNoError);
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST(Event, AutoResetLetsOneWaitThroughPerSet) {
    platform::Event event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(10));
}

}  // namespace
