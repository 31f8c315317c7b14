/*
 * Runs the MIDI output and stream devices against simulated drivers and compares return values,
 * traces and what the drivers received. One output driver is wired to an input, so a message can
 * be followed from sender to input callback. Failures are injected for a given driver call a set
 * number of times, and a stepping clock replaces real time in the timeout tests. A long message or
 * stream buffer goes through prepare, send and unprepare, and the tests follow its header flags,
 * because memory the driver still holds must not be freed or moved.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "midi/midi_out_device.h"
#include "midi/midi_stream_device.h"
#include "midi_fixture.h"

namespace {

class MidiOutTest : public MidiTest {
  protected:
    void SetUp() override {
        MidiTest::SetUp();
        // Ids are given in order of registration. Tests that open device 0 read their results from
        // Out, so it has to come first; of the two, only Synth can cache patches.
        ASSERT_EQ(vmidi::AddOutputDriver("Out", platform::kMidiCapsStream), 0);
        ASSERT_EQ(vmidi::AddOutputDriver("Synth", platform::kMidiCapsStream | platform::kMidiCapsCache), 1);
        ASSERT_EQ(vmidi::AddInputDriver("Loop In"), 0);
        ASSERT_TRUE(vmidi::Connect("Out", "Loop In"));
    }
    static std::vector<uint32_t> ShortsOf(const std::string& driver) {
        std::vector<uint32_t> words;
        for (auto& r : vmidi::ReceivedBy(driver))
            if (!r.isLong)
                words.push_back(r.shortMsg);
        return words;
    }
    static std::string ErrorText(platform::MmResult error) {
        char text[256];
        platform::MidiOutGetErrorText(error, text, sizeof text);
        return text;
    }
};

TEST_F(MidiOutTest, NoteOffGoesOutAsNoteOnWhereThatKeepsRunningStatus) {
    using Steps = std::function<void(CMidiOutDevice&)>;
    struct Case {
        const char* name;
        bool noteOffAsNoteOn;
        Steps steps;
        std::vector<uint32_t> sent;
    };
    // A Note Off with velocity 0x40 may leave as Note On with velocity 0, 0x403C80 as 0x003C90,
    // when the last status sent was Note On for the same channel. The status byte then repeats and
    // can be omitted on the wire.
    const Case cases[] = {
        {"note off 0x40 after note on",
         true,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(0, 60, 100);
             d.SendNoteOff(0, 60, 0x40);
         },
         {0x643C90, 0x003C90}},
        {"rewrite switched off",
         false,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(0, 60, 100);
             d.SendNoteOff(0, 60, 0x40);
         },
         {0x643C90, 0x403C80}},
        {"note on velocity 0 is built as note off",
         true,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(0, 61, 100);
             // Two rewrites meet here: the message becomes 0x403C80 when built, and the device
             // turns it back into 0x003C90 because status 0x90 was sent last.
             d.SendNoteOn(0, 60, 0);
         },
         {0x643D90, 0x003C90}},
        {"release velocity kept",
         true,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(0, 60, 100);
             // A Note On with velocity 0 has no room for a release velocity, so 0x20 would be lost
             // and the Note Off is left alone.
             d.SendNoteOff(0, 60, 0x20);
         },
         {0x643C90, 0x203C80}},
        {"other channel",
         true,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(1, 60, 100);
             // The last status is 0x91, so rewriting to 0x90 would gain nothing. After this the
             // last status is 0x80, and the next Note Off already repeats it.
             d.SendNoteOff(0, 60, 0x40);
             d.SendNoteOff(0, 61, 0);
         },
         {0x643C91, 0x403C80, 0x003D80}},
        {"real time leaves running status",
         true,
         [](CMidiOutDevice& d) {
             d.SendNoteOn(0, 60, 100);
             // Clock is a one-byte real-time message and leaves the remembered status at 0x90, so
             // the next Note Off is still rewritten.
             d.SendClock();
             d.SendNoteOff(0, 60, 0x40);
         },
         {0x643C90, 0xF8, 0x003C90}},
        {"first message", true, [](CMidiOutDevice& d) { d.SendNoteOff(0, 60, 0x40); }, {0x403C80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmidi::ClearReceived("Out");
        CMidiOutDevice device;
        device.SetNoteOffAsNoteOn(c.noteOffAsNoteOn);
        ASSERT_EQ(device.Open("Out"), 1);
        c.steps(device);
        EXPECT_EQ(ShortsOf("Out"), c.sent);
    }
}

TEST_F(MidiOutTest, EverySenderBuildsItsMessage) {
    using Send = std::function<bool(CMidiOutDevice&)>;
    struct Case {
        Send send;
        std::vector<uint32_t> sent;
    };
    // The 14-bit controller senders split the value and send the coarse part first, the fine part
    // on the controller 32 higher: 0x81 on controller 7 gives 1 on 7 and 1 on 39 (0x27). Pitch
    // bend and song position instead pack the low 7 bits first: 0x2001 gives 0x01, then 0x40.
    // Out-of-range arguments are masked, so channel 31 becomes 15 and program 200 becomes 72
    // (0x48).
    const Case cases[] = {
        {[](CMidiOutDevice& d) { return d.SendControlChange14(2, 7, 0x3FFF); }, {0x7F07B2, 0x7F27B2}},
        {[](CMidiOutDevice& d) { return d.SendControlChange14(2, 7, 0x0081); }, {0x0107B2, 0x0127B2}},
        {[](CMidiOutDevice& d) { return d.SendBankSelect(1, 5); }, {0x0500B1}},
        {[](CMidiOutDevice& d) { return d.SendBankSelect14(1, 0x81); }, {0x0100B1, 0x0120B1}},
        {[](CMidiOutDevice& d) { return d.SendControlChange(0x1F, 0x87, 0x90); }, {0x1007BF}},
        {[](CMidiOutDevice& d) { return d.SendPolyPressure(0, 60, 10); }, {0x0A3CA0}},
        {[](CMidiOutDevice& d) { return d.SendChannelPressure(4, 5); }, {0x05D4}},
        {[](CMidiOutDevice& d) { return d.SendProgramChange(31, 200); }, {0x48CF}},
        {[](CMidiOutDevice& d) { return d.SendPitchBend(3, 0x2001); }, {0x4001E3}},
        {[](CMidiOutDevice& d) { return d.SendMtcQuarterFrame(0x21); }, {0x21F1}},
        {[](CMidiOutDevice& d) { return d.SendSongPosition(0x3FFF); }, {0x7F7FF2}},
        {[](CMidiOutDevice& d) { return d.SendSongSelect(3); }, {0x03F3}},
        {[](CMidiOutDevice& d) { return d.SendTuneRequest(); }, {0xF6}},
        {[](CMidiOutDevice& d) { return d.SendClock(); }, {0xF8}},
        {[](CMidiOutDevice& d) { return d.SendTick(); }, {0xF9}},
        {[](CMidiOutDevice& d) { return d.SendStart(); }, {0xFA}},
        {[](CMidiOutDevice& d) { return d.SendContinue(); }, {0xFB}},
        {[](CMidiOutDevice& d) { return d.Stop(); }, {0xFC}},
        {[](CMidiOutDevice& d) { return d.SendActiveSensing(); }, {0xFE}},
        {[](CMidiOutDevice& d) { return d.SendReset(); }, {0xFF}},
    };
    CMidiOutDevice device;
    ASSERT_EQ(device.Open("Out"), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        vmidi::ClearReceived("Out");
        EXPECT_TRUE(cases[i].send(device));
        EXPECT_EQ(ShortsOf("Out"), cases[i].sent);
    }
    // A controller without a fine partner sends nothing rather than hitting an unrelated one.
    vmidi::ClearReceived("Out");
    // 91 + 32 is 123, which the MIDI standard defines as All Notes Off. Controllers 0 to 31 have
    // their fine partners at 32 to 63.
    EXPECT_FALSE(device.SendControlChange14(0, 91, 0x3FFF));
    EXPECT_TRUE(ShortsOf("Out").empty());
}

TEST_F(MidiOutTest, ShortMessagesFailCleanly) {
    CMidiOutDevice device;
    EXPECT_FALSE(device.SendNoteOn(0, 60, 100));
    EXPECT_TRUE(TraceContains("CMidiOutDevice::Output: device unavailable!\n", 0x20));
    ASSERT_EQ(device.Open(0), 1);
    CMidiMsg empty;
    EXPECT_FALSE(device.Output(empty, true));
    EXPECT_TRUE(TraceContains("CMidiOutDevice::Output: illegal length!\n", 0x20));
    // The last argument is the number of calls that fail, so the second SendClock below succeeds
    // and shows that an error does not close the device.
    vmidi::FailCall("Out", vmidi::Call::ShortMsg, platform::kMidiErrNotReady, 1);
    EXPECT_FALSE(device.SendClock());
    EXPECT_TRUE(TraceContains(
        "CMidiOutDevice::Output:midiOutShortMsg(): " + ErrorText(platform::kMidiErrNotReady) + "\n"));
    EXPECT_TRUE(device.SendClock());
}

TEST_F(MidiOutTest, ALongMessageGoesOutExactlyAndReachesTheWiredInput) {
    RecordingIn input;
    // Declared after the input, the guard is destroyed first, so the input is closed while the
    // derived object its callbacks use still exists.
    CloseAtEnd<CMidiInDevice> closeAtEnd{input};
    ASSERT_EQ(input.Open("Loop In"), 1);
    CMidiOutDevice device;
    ASSERT_EQ(device.Open("Out"), 1);
    std::vector<uint8_t> sysex(100, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    CMidiMsg message(sysex.data(), 100, true);
    ASSERT_TRUE(device.Output(message, true));
    // With true as second argument, Output returns after the driver has finished and the header is
    // unprepared, so the message may be changed or freed at once.
    EXPECT_TRUE(message.IsDone());
    EXPECT_FALSE(message.m_header->flags & platform::kMhdrPrepared);
    auto received = vmidi::ReceivedBy("Out");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].isLong);
    EXPECT_EQ(received[0].bytes, sysex);  // not the 112 bytes of rounded storage
    ASSERT_TRUE(input.WaitFor(1));
    EXPECT_EQ(input.Messages()[0], "SysEx " + Hex(sysex.data(), 100));

    ASSERT_TRUE(device.SendNoteOn(0, 60, 100));
    ASSERT_TRUE(input.WaitFor(2));
    EXPECT_EQ(input.Messages()[1], "NoteOn 0 60 100");
}

TEST_F(MidiOutTest, ALongMessageTheDriverNeverFinishesTimesOutAfterItsLengthPlusTwoSeconds) {
    vmidi::SetLongNeverDone("Out", true);
    CMidiOutDevice device;
    ASSERT_EQ(device.Open("Out"), 1);
    std::vector<uint8_t> sysex(100, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    CMidiMsg message(sysex.data(), 100);
    // The clock starts at 1000 and advances in steps of 1, so the test does not spend the time for
    // real. The limit is one millisecond per byte plus 2000: 100 + 2000 = 2100.
    SteppingClock::Install(1);
    EXPECT_FALSE(device.Output(message, true));
    uint32_t waited = SteppingClock::now.load() - 1000;
    vmidi::SetClock(nullptr);
    EXPECT_GT(waited, 2100u);
    EXPECT_LT(waited, 2110u);
    EXPECT_TRUE(TraceContains("CMidiOutDevice::Output: timeout in midiOutLongMsg(100)!\n", 0x20));
    // A timeout resets the driver so that it gives up the buffer; otherwise the message could not
    // be unprepared or freed.
    EXPECT_EQ(vmidi::StatsOf("Out").resets, 1);
    EXPECT_TRUE(message.IsDone());  // the reset handed it back
    EXPECT_FALSE(message.m_header->flags & platform::kMhdrPrepared);
}

TEST_F(MidiOutTest, LongMessageErrorsReturnAtOnce) {
    CMidiOutDevice device;
    ASSERT_EQ(device.Open("Out"), 1);
    const uint8_t sysex[] = {0xF0, 0x01, 0x02, 0xF7};
    CMidiMsg message(sysex, 4);
    vmidi::FailCall("Out", vmidi::Call::LongMsg, platform::kMmNoMemory, 1);
    EXPECT_FALSE(device.Output(message, true));
    EXPECT_TRUE(
        TraceContains("CMidiOutDevice::Output:midiOutLongMsg(): " + ErrorText(platform::kMmNoMemory) + "\n"));
    // A refused send leaves nothing with the driver, so there is no waiting and no reset, but the
    // preparation is undone.
    EXPECT_EQ(vmidi::StatsOf("Out").resets, 0);
    EXPECT_FALSE(message.m_header->flags & platform::kMhdrPrepared);

    vmidi::FailCall("Out", vmidi::Call::PrepareHeader, platform::kMmInvalidParam, 1);
    EXPECT_FALSE(device.Output(message, true));
    EXPECT_TRUE(TraceContains(
        "CMidiOutDevice::Output:midiOutPrepareHeader(): " + ErrorText(platform::kMmInvalidParam) + "\n"));

    // Here the bytes have already gone out when the failure comes, yet Output returns false; false
    // does not prove that nothing was sent.
    vmidi::FailCall("Out", vmidi::Call::UnprepareHeader, platform::kMmError, 1);
    EXPECT_FALSE(device.Output(message, true));
    EXPECT_TRUE(TraceContains(
        "CMidiOutDevice::Output:midiOutUnprepareHeader(): " + ErrorText(platform::kMmError) + "\n"));
    // The header is still prepared after the injected failure; it is unprepared by hand so that
    // the last Output starts from a plain header.
    platform::MidiOutUnprepareHeader(device.GetHandle(), message.m_header, sizeof(platform::MidiHeader));

    ASSERT_TRUE(device.Output(message, true));
    EXPECT_EQ(vmidi::ReceivedBy("Out").size(), 2u);  // the one whose unprepare failed went out too
}

TEST_F(MidiOutTest, AMessageSentWithoutWaitingIsDetachedWhenClearedAndFreedWhenDone) {
    vmidi::SetLongNeverDone("Out", true);
    CMidiOutDevice device;
    ASSERT_EQ(device.Open("Out"), 1);
    size_t heapBefore = MessageHeapLiveBlocks();
    std::vector<uint8_t> sysex(30, 0x33);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    {
        CMidiMsg message(sysex.data(), 30, true);
        ASSERT_TRUE(device.Output(message, false));
        // While the driver holds the buffer, m_short carries the device handle in place of the
        // marker for own storage.
        EXPECT_EQ(message.m_short, reinterpret_cast<uintptr_t>(device.GetHandle()));
        EXPECT_FALSE(message.IsDone());
    }
    EXPECT_TRUE(TraceContains("CMidiMsg::DetachHdr(): 1 detached messages waiting\n"));
    EXPECT_EQ(CollectDetachedHeaders(), 1);
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore + 1);
    EXPECT_EQ(device.Reset(), 1);  // the driver hands the header back, and its done report collects it
    EXPECT_EQ(CollectDetachedHeaders(), 0);
    EXPECT_EQ(MessageHeapLiveBlocks(), heapBefore);

    // Finished before the call returns: unprepared at once.
    vmidi::SetLongNeverDone("Out", false);
    CMidiMsg quick(sysex.data(), 30);
    ASSERT_TRUE(device.Output(quick, false));
    // Without waiting for the driver, Clear might find the header still queued and detach it, and
    // the count below would not be 0.
    vmidi::WaitAllIdle();
    quick.Clear();
    EXPECT_EQ(CollectDetachedHeaders(), 0);
}

TEST_F(MidiOutTest, OpenResetCloseAndCachesFollowTheDriver) {
    CMidiOutDevice device;
    EXPECT_EQ(device.Open(0, CMidiDevice::kAbsent, CMidiDevice::kAbsent, platform::kCallbackThread), 0);
    EXPECT_EQ(vmidi::StatsOf("Out").opens, 0);
    vmidi::FailCall("Out", vmidi::Call::Open, platform::kMmAllocated, 1);
    EXPECT_EQ(device.Open("Out"), 0);
    EXPECT_TRUE(
        TraceContains("CMidiOutDevice::Open:midiOutOpen(): " + ErrorText(platform::kMmAllocated) + "\n"));
    EXPECT_EQ(device.Reset(), 0);
    EXPECT_TRUE(TraceContains("CMidiOutDevice::Reset: device unavailable!\n"));
    EXPECT_EQ(device.Close(), 0);
    EXPECT_TRUE(TraceContains("CMidiOutDevice::Close: device unavailable!\n"));

    ASSERT_EQ(device.Open("Quorvantis MIDI Mapper"), 1);
    EXPECT_EQ(device.GetDeviceId(), CMidiDevice::kMapper);
    uint16_t patches[128] = {};
    // The mapper leads to Out, which was registered without the cache capability, so the request
    // is turned down.
    EXPECT_FALSE(device.CachePatches(0, patches, 0));
    EXPECT_TRUE(TraceContains("CMidiOutDevice::CachePatches: device or support unavailable!\n"));
    ASSERT_EQ(device.Open("Synth"), 1);  // closes the mapper first
    EXPECT_EQ(vmidi::StatsOf("Out").closes, 1);
    EXPECT_EQ(vmidi::StatsOf("Out").resets, 1);
    EXPECT_TRUE(device.CachePatches(0, patches, 0));
    EXPECT_TRUE(device.CacheDrumPatches(0, patches, 0));
    vmidi::FailCall("Synth", vmidi::Call::CacheDrumPatches, platform::kMmError, 1);
    EXPECT_FALSE(device.CacheDrumPatches(0, patches, 0));
    EXPECT_TRUE(TraceContains("CMidiOutDevice::CacheDrumPatches:midiOutCacheDrumPatches(): " +
                              ErrorText(platform::kMmError) + "\n"));
    EXPECT_EQ(vmidi::StatsOf("Synth").cachePatches, 1);

    vmidi::FailCall("Synth", vmidi::Call::Reset, platform::kMmError, 1);
    // Reset still returns 1: the driver's error is only traced, and 0 is left for a device that is
    // not open.
    EXPECT_EQ(device.Reset(), 1);
    EXPECT_TRUE(
        TraceContains("CMidiOutDevice::Reset:midiOutReset(): " + ErrorText(platform::kMmError) + "\n"));
    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(vmidi::StatsOf("Synth").closes, 1);
}

// Records position callbacks. The fields are atomic because a callback may arrive on another
// thread while the test reads them. The offset is stored before the count rises, so whoever sees
// the new count finds an offset already in place.
class RecordingStream : public CMidiStreamDevice {
  public:
    std::atomic<int> positions{0};
    std::atomic<uint32_t> lastOffset{0};
    void OnPositionCallback(platform::MidiHeader* header) override {
        lastOffset = header->offset;
        ++positions;
    }
};

// Appends one stream event: three 32-bit words for delta, stream id 0 and event, then optional
// bytes, padded to four by Append. A failed ASSERT leaves just this helper, not the calling test.
void AddEvent(CMidiMsg& buffer, uint32_t delta, uint32_t event, const std::vector<uint8_t>& bytes = {}) {
    platform::MidiStreamEvent e{delta, 0, event};
    ASSERT_TRUE(buffer.Append(reinterpret_cast<const uint8_t*>(&e), sizeof e, true));
    if (!bytes.empty()) {
        ASSERT_TRUE(buffer.Append(bytes.data(), static_cast<uint32_t>(bytes.size()), true));
    }
}

TEST_F(MidiOutTest, AStreamPlaysItsBuffersWithTempoDivisionAndPosition) {
    RecordingStream stream;
    CloseAtEnd<CMidiDevice> closeAtEnd{stream};
    ASSERT_EQ(stream.Open("Out"), 1);
    EXPECT_EQ(stream.GetTempo(), 500000u);
    EXPECT_TRUE(stream.SetTempo(400000));
    EXPECT_EQ(stream.GetTempo(), 400000u);
    EXPECT_TRUE(stream.SetTimeDivision(480));
    EXPECT_EQ(stream.GetTimeDivision(), 480u);

    CMidiMsg buffer;
    AddEvent(buffer, 0, 0x00643C90);
    AddEvent(buffer, 480, platform::kMevtFlagCallback | 0x003C90);
    AddEvent(buffer, 0, platform::kMevtTempo << 24 | 250000);
    // The low 24 bits give the parameter length 3, before padding. The four events take 4 * 12 =
    // 48 bytes and the padded parameters 4, which makes 52.
    AddEvent(buffer, 480, platform::kMevtFlagLong | platform::kMevtLongMsg << 24 | 3, {0xF0, 0x05, 0xF7});
    EXPECT_EQ(buffer.GetLength(), 52u);

    // Opened paused: the buffer waits with the driver until the stream restarts.
    ASSERT_TRUE(stream.OutputStream(buffer, false));
    EXPECT_FALSE(buffer.IsDone());
    EXPECT_EQ(buffer.m_short, reinterpret_cast<uintptr_t>(stream.GetHandle()));
    ASSERT_TRUE(stream.Restart());
    vmidi::WaitAllIdle();
    EXPECT_TRUE(buffer.IsDone());
    // OutputStream did not wait, so the header is unprepared here, while the stream handle is
    // still open.
    platform::MidiOutUnprepareHeader(stream.GetHandle(), buffer.m_header, sizeof(platform::MidiHeader));

    auto received = vmidi::ReceivedBy("Out");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].shortMsg, 0x643C90u);
    EXPECT_EQ(received[1].shortMsg, 0x003C90u);
    EXPECT_EQ(received[1].ticks, 480u);
    EXPECT_EQ(received[2].bytes, (std::vector<uint8_t>{0xF0, 0x05, 0xF7}));
    EXPECT_EQ(stream.positions.load(), 1);
    // The offset is that of the flagged event, which follows one 12-byte event.
    EXPECT_EQ(stream.lastOffset.load(), 12u);
    EXPECT_EQ(stream.GetTempo(), 250000u);

    platform::MmTime time{};
    time.type = platform::kTimeTicks;
    ASSERT_TRUE(stream.GetPosition(&time));
    EXPECT_EQ(time.u.ticks, 960u);
    time.type = platform::kTimeMs;
    ASSERT_TRUE(stream.GetPosition(&time));
    // The first 480 ticks, one quarter note, run at 400000 microseconds, the next 480 at 250000:
    // 400 ms + 250 ms.
    EXPECT_EQ(time.u.ms, 400u + 250u);

    // Waiting, on a running stream.
    CMidiMsg second;
    AddEvent(second, 10, 0x7F07B0);
    ASSERT_TRUE(stream.OutputStream(second, true));
    EXPECT_EQ(vmidi::ReceivedBy("Out").size(), 4u);
    EXPECT_TRUE(stream.Pause());
    EXPECT_TRUE(stream.Stop());
    time.type = platform::kTimeTicks;
    ASSERT_TRUE(stream.GetPosition(&time));
    EXPECT_EQ(time.u.ticks, 0u);
    EXPECT_EQ(stream.Close(), 1);
    EXPECT_EQ(stream.Close(), 0);
}

TEST_F(MidiOutTest, AStreamBufferTheDriverNeverFinishesTimesOutAfterTenMinutes) {
    vmidi::SetLongNeverDone("Out", true);
    RecordingStream stream;
    CloseAtEnd<CMidiDevice> closeAtEnd{stream};
    ASSERT_EQ(stream.Open(0), 1);
    CMidiMsg buffer;
    AddEvent(buffer, 0, 0x643C90);
    // Steps of 1000 cover 600000 ms in about 600 steps; the upper bound leaves room for a few
    // more.
    SteppingClock::Install(1000);
    EXPECT_FALSE(stream.OutputStream(buffer, true));
    uint32_t waited = SteppingClock::now.load() - 1000;
    vmidi::SetClock(nullptr);
    EXPECT_GT(waited, 600000u);
    EXPECT_LT(waited, 605000u);
    EXPECT_TRUE(TraceContains("CMidiStreamDevice::Output: timeout in midiStreamOut(12)!\n", 0x20));
    EXPECT_EQ(vmidi::StatsOf("Out").resets, 1);
    EXPECT_TRUE(buffer.IsDone());
}

TEST_F(MidiOutTest, StreamErrorsAreTracedAndReportedAsFailures) {
    RecordingStream stream;
    CloseAtEnd<CMidiDevice> closeAtEnd{stream};
    EXPECT_EQ(stream.Open(0, CMidiDevice::kAbsent, CMidiDevice::kAbsent, platform::kCallbackNull), 0);
    vmidi::FailCall("Out", vmidi::Call::Open, platform::kMmNoMemory, 1);
    EXPECT_EQ(stream.Open(0), 0);
    EXPECT_TRUE(
        TraceContains("CMidiStreamDevice::midiStreamOpen(): " + ErrorText(platform::kMmNoMemory) + "\n"));
    CMidiMsg buffer;
    AddEvent(buffer, 0, 0x643C90);
    EXPECT_FALSE(stream.OutputStream(buffer, true));  // closed

    ASSERT_EQ(stream.Open(0), 1);
    struct Case {
        vmidi::Call call;
        std::function<bool()> run;
        const char* trace;
    };
    // In this order the stream runs again when the buffer is sent.
    const Case cases[] = {
        {vmidi::Call::StreamProperty, [&] { return stream.SetTempo(1); },
         "CMidiStreamDevice::Property:midiStreamProperty(): "},
        {vmidi::Call::StreamPause, [&] { return stream.Pause(); },
         "CMidiStreamDevice::Pause:midiStreamPause(): "},
        {vmidi::Call::StreamStop, [&] { return stream.Stop(); },
         "CMidiStreamDevice::Stop:midiStreamStop(): "},
        {vmidi::Call::StreamRestart, [&] { return stream.Restart(); },
         "CMidiStreamDevice::Restart:midiStreamRestart(): "},
        {vmidi::Call::StreamPosition,
         [&] {
             platform::MmTime time{};
             return stream.GetPosition(&time);
         },
         "CMidiStreamDevice::GetPosition:midiStreamPosition(): "},
        {vmidi::Call::StreamOut, [&] { return stream.OutputStream(buffer, true); },
         "CMidiStreamDevice::Output:midiStreamOut(): "},
    };
    // Each call runs twice: the first meets the injected error, the second succeeds because the
    // count of 1 is used up. Restart comes before StreamOut since the waiting send needs a running
    // stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        vmidi::FailCall("Out", c.call, platform::kMmError, 1);
        EXPECT_FALSE(c.run());
        EXPECT_TRUE(TraceContains(std::string(c.trace) + ErrorText(platform::kMmError) + "\n"));
        EXPECT_TRUE(c.run());
    }
    // The retry in the first case set the tempo to 1. When the property call fails, GetTempo
    // returns 0, which is no valid tempo.
    EXPECT_EQ(stream.GetTempo(), 1u);
    vmidi::FailCall("Out", vmidi::Call::StreamProperty, platform::kMmError, 1);
    EXPECT_EQ(stream.GetTempo(), 0u);
    // A short message on a stream goes out at once.
    ASSERT_TRUE(stream.SendNoteOn(0, 1, 2));
    EXPECT_EQ(ShortsOf("Out").back(), 0x020190u);
}

}  // namespace
