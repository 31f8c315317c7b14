// The controller side: requests reach the device callbacks with their arguments, answers come back as
// replies, unanswered requests are said to be, bad requests never reach a device, pushes reach subscribers.
#include <gtest/gtest.h>

#include "recorder.h"

namespace chaitest {
namespace {

// The fixture pairs one running tree of recording devices with one subscribed controller. A test
// sends requests or changes through the controller, the devices log what reaches them, and the
// test compares both ends: the messages the controller receives and the entries in the logs. Entry
// 0 of a device's log is its activation, so what a test causes starts at index 1. Callbacks run on
// another thread, which is why tests wait for a reply, a log entry or idleness before they read a
// log.
class Controller : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tag -1 stays clear of the literal tags the tests wait for.
        controller.Subscribe(-1);
        controller.WaitType(Type::Subscribed, 2s);
        CPNS::Testing::WaitIdle(2s);  // the instance heard of the new subscriber
    }

    // A missing reply is recorded as a failure but yields a default message, so the caller can go
    // on comparing fields without touching an empty optional.
    CMessage Reply(int tag) {
        auto reply = controller.WaitTag(tag, 2s);
        EXPECT_TRUE(reply) << "no reply to " << tag;
        return reply.value_or(CMessage{});
    }

    CStartedTree tree;
    // Declared after the tree, so it is built once the tree runs and destroyed while the tree
    // still exists.
    CController controller;
};

TEST_F(Controller, RequestsArriveOnTheNetworkThreadWithTheirArguments) {
    const int dev = tree.Dev(tree.root), in = tree.In(tree.root);
    // Installed before the first request goes out, since it is called on another thread. One
    // callback serves all three requests and tells them apart by the name it is given.
    tree.root.onRequest = [&](const char* what, unsigned short request) {
        auto* d = tree.root.device;
        if (std::string(what) == "info") {
            return d->AnswerSelectorInfo(request, 0xFFFD, 0, "Program", 7, 1, 0x40);
        }
        if (std::string(what) == "item") {
            return d->AnswerSelectorValueText(request, 3, "Third");
        }
        return d->AnswerModifierValue(request, CPNS::Value(27852, 0), "120.0", "");
    };
    // The three requests go out back to back; their tags 1, 2 and 3 pair the replies with them
    // afterwards.
    controller.RequestInfo(1, dev, in, 0x20, 1, 0xFFFD);
    controller.RequestItem(2, dev, in, 0xFFFD, 3);
    controller.RequestValue(3, dev, in, 0x10, 0xFFFD, 0);

    CMessage info = Reply(1);
    EXPECT_EQ(info.type, Type::InfoReply);
    EXPECT_EQ(info.dev, dev);
    EXPECT_EQ(info.input, in);
    EXPECT_EQ(info.kind, 32);
    EXPECT_EQ(info.control, 0xFFFD);
    EXPECT_EQ(info.name, "Program");
    EXPECT_EQ(info.maxItem, 7);
    EXPECT_EQ(info.position, 1);
    EXPECT_EQ(info.profile, 0x40);
    CMessage item = Reply(2);
    EXPECT_EQ(item.type, Type::ItemReply);
    EXPECT_EQ(item.control, 0xFFFD);
    EXPECT_EQ(item.value, 3);
    EXPECT_EQ(item.text, "Third");
    CMessage value = Reply(3);
    EXPECT_EQ(value.type, Type::ValueReply);
    EXPECT_EQ(value.kind, 16);
    EXPECT_EQ(value.value, 27852);
    EXPECT_EQ(value.text, "120.0");
    EXPECT_EQ(value.text2, "");

    auto events = tree.root.log.Events();
    // The activation and three requests make four entries; without them the indexes below would
    // run past the end.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1].what, "info");
    // The kind fills the upper four bits and the mode the lower four: 0x20 with mode 1 gives 0x21.
    // That is also why kind 0x11 and mode 16 are refused further down.
    EXPECT_EQ(events[1].b, 0x21) << "kind and mode packed";
    EXPECT_EQ(events[1].c, in);
    EXPECT_EQ(events[1].d, 0xFFFD);
    EXPECT_EQ(events[2].what, "item");
    EXPECT_EQ(events[2].d, 3);
    EXPECT_EQ(events[3].what, "value");
    EXPECT_EQ(events[3].b, 0x10);
    for (const auto& event : events) {
        EXPECT_NE(event.thread, std::this_thread::get_id())
            << event.what << " came on the controller's thread";
    }
}

TEST_F(Controller, ModifierInfoCarriesItsRangeTextsAndConstants) {
    tree.root.onRequest = [&](const char*, unsigned short request) {
        // The three texts are low, middle and high. The cast gives the null a character pointer's
        // type, which a bare nullptr does not have.
        return tree.root.device->AnswerModifierInfo(request, 0xFFFD, 0, "BPM", 0x8000, "1",
                                                    static_cast<const char*>(nullptr), "280", 0, 1, 0x200);
    };
    controller.RequestInfo(5, tree.Dev(tree.root), tree.In(tree.root), 0x10, 4, 0xFFFD);
    CMessage info = Reply(5);
    EXPECT_EQ(info.kind, 16);
    EXPECT_EQ(info.low, "1");
    EXPECT_FALSE(info.mid.has_value()) << "a null text travels as nil";
    EXPECT_EQ(info.high, "280");
    EXPECT_EQ(info.c16, 0x8000);
    EXPECT_EQ(info.c32, 0);
    EXPECT_EQ(info.profile, 0x200);
}

TEST_F(Controller, PropertyAnsweredOrUnanswered) {
    const int dev = tree.Dev(tree.child);
    // No onRequest is installed in this test, so the child's recorder answers by itself: 256 gets
    // a text, 999 gets nothing.
    controller.RequestProperty(1, dev, 256);
    controller.RequestProperty(2, dev, 999);
    CMessage answered = Reply(1);
    EXPECT_EQ(answered.type, Type::PropertyReply);
    EXPECT_EQ(answered.property, 256);
    EXPECT_EQ(answered.text, "serial");
    EXPECT_EQ(Reply(2).type, Type::Unanswered);
}

TEST_F(Controller, AnswersOutsideTheirRequestAreDroppedWithAWarning) {
    unsigned short seen = 0;
    tree.root.onRequest = [&](const char*, unsigned short request) {
        seen = request;
        // A refused answer of the wrong kind does not use the request up: the property answer
        // after it still succeeds, and only then is the request spent.
        EXPECT_FALSE(tree.root.device->AnswerTextValue(request, "wrong kind"));
        EXPECT_TRUE(tree.root.device->AnswerProperty(request, "first"));
        EXPECT_FALSE(tree.root.device->AnswerProperty(request, "second"));
        return true;
    };
    controller.RequestProperty(1, tree.Dev(tree.root), 1);
    EXPECT_EQ(Reply(1).text, "first");
    // The number was stored before the first answer was given, so holding the reply means it is
    // set. By now the request is closed and the number is worth nothing.
    EXPECT_FALSE(tree.root.device->AnswerProperty(seen, "late"));
    EXPECT_FALSE(controller.WaitTag(1, 100ms)) << "only one reply per request";
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    int warnings = 0;
    for (const auto& event : tree.engine.log.Events()) {
        // Searching backwards from position 0 can match only at the start, so this counts entries
        // that begin with the prefix.
        warnings += event.what.rfind("warning:", 0) == 0 ? 1 : 0;
    }
    // One for the wrong kind, one for the second answer and one for the late one.
    EXPECT_EQ(warnings, 3);
}

TEST_F(Controller, ARequestThatAnswersNothingIsUnansweredEvenWhenItSaysTrue) {
    // What counts is whether an answer was given, not what the callback returns.
    tree.root.onRequest = [](const char*, unsigned short) { return true; };
    controller.RequestValue(9, tree.Dev(tree.root), tree.In(tree.root), 0x30, 0xFFFD, 0);
    EXPECT_EQ(Reply(9).type, Type::Unanswered);
}

TEST_F(Controller, BadRequestsGetAnErrorAndNeverReachTheDevice) {
    const int dev = tree.Dev(tree.root), in = tree.In(tree.root);
    using CPNS::Remote::E_BadArguments;
    using CPNS::Remote::E_UnknownDevice;
    using CPNS::Remote::E_UnknownInput;
    // Each case breaks one argument and keeps the others valid, so the code can be put down to
    // that argument. Input 70000 does not fit 16 bits and is a bad argument, while 42 fits but
    // names no input and is unknown.
    const struct {
        const char* what;
        std::function<void(int tag)> send;
        int code;
    } cases[] = {
        {"property too big", [&](int t) { controller.RequestProperty(t, dev, 65536); }, E_BadArguments},
        {"negative property", [&](int t) { controller.RequestProperty(t, dev, -1); }, E_BadArguments},
        {"unknown device", [&](int t) { controller.RequestProperty(t, 424242, 1); }, E_UnknownDevice},
        {"device 0", [&](int t) { controller.RequestQuery(t, 0, in); }, E_UnknownDevice},
        {"unknown input", [&](int t) { controller.RequestInfo(t, dev, 42, 0x10, 1, 0); }, E_UnknownInput},
        {"input out of range", [&](int t) { controller.RequestValue(t, dev, 70000, 0x10, 0, 0); },
         E_BadArguments},
        {"kind not packable", [&](int t) { controller.RequestInfo(t, dev, in, 0x11, 1, 0); }, E_BadArguments},
        {"mode too big", [&](int t) { controller.RequestInfo(t, dev, in, 0x10, 16, 0); }, E_BadArguments},
        {"control too big", [&](int t) { controller.RequestItem(t, dev, in, 0x10000, 0); }, E_BadArguments},
        {"index too big", [&](int t) { controller.RequestValue(t, dev, in, 0x10, 0, 65536); },
         E_BadArguments},
        {"query unknown input", [&](int t) { controller.RequestQuery(t, dev, 9); }, E_UnknownInput},
    };
    // Counting up from 101 gives each case its own tag, so a stray reply to one cannot pass for
    // the next.
    int tag = 100;
    for (const auto& c : cases) {
        c.send(++tag);
        CMessage reply = Reply(tag);
        EXPECT_EQ(reply.type, Type::Error) << c.what;
        EXPECT_EQ(reply.code, c.code) << c.what;
        EXPECT_TRUE(reply.text && !reply.text->empty()) << c.what;
    }
    // Changes carry no tag: their errors come with 0.
    const struct {
        const char* what;
        // The values 65536 and -32769 lie one past the unsigned and signed 16-bit ranges. In the
        // texts, 0xC3 needs a continuation byte and gets a bracket, and 0xE2 0x82 lacks its third
        // byte.
        std::function<void()> send;
        int code;
    } changes[] = {
        {"absolute value too big", [&] { controller.SendModifier(dev, in, 1, 0, 65536, false); },
         E_BadArguments},
        {"delta too negative", [&] { controller.SendModifier(dev, in, 1, 0, -32769, true); }, E_BadArguments},
        {"selector value", [&] { controller.SendSelector(dev, in, 1, 0, -1); }, E_BadArguments},
        {"text not UTF-8", [&] { controller.SendText(dev, in, 1, 0, "\xC3("); }, E_BadArguments},
        {"text cut short", [&] { controller.SendText(dev, in, 1, 0, "ab\xE2\x82"); }, E_BadArguments},
        // The wire cannot carry a NUL inside a string; the API refuses one, since the device keeps a C string.
        {"text with a NUL", [&] { controller.SendText(dev, in, 1, 0, std::string("a\0b", 3)); },
         E_BadArguments},
        {"event code", [&] { controller.SendEvent(dev, in, 0x10000); }, E_BadArguments},
        {"signal", [&] { controller.SendSignal(0x10000, 1); }, E_BadArguments},
        {"unknown input", [&] { controller.SendSourceLost(dev, 3, 1); }, E_UnknownInput},
        {"unknown device", [&] { controller.SendEvent(-5, in, 1); }, E_UnknownDevice},
    };
    for (const auto& c : changes) {
        c.send();
        // Each error is awaited before the next change is sent, because with tag 0 only the order
        // ties an error to its change.
        auto reply = controller.WaitType(Type::Error, 2s);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->tag, 0) << c.what;
        EXPECT_EQ(reply->code, c.code) << c.what;
    }
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // The log is not cleared in between, so this one count covers both tables.
    EXPECT_EQ(tree.root.log.Events().size(), 1u) << "only the activation reached the device";
}

TEST_F(Controller, MessagesReachTheInputInOrder) {
    const int dev = tree.Dev(tree.child), in = tree.In(tree.child);
    controller.SendModifier(dev, in, 0xFFFD, 0, 65535, false);
    controller.SendModifier(dev, in, 0xFFFD, 2, -1000, true);
    controller.SendSelector(dev, in, 0xFFFC, 0, 5);
    controller.SendText(dev, in, 0xFFFB, 1, "Grüße");
    controller.SendEvent(dev, in, 0xBEEF);
    controller.SendSourceLost(dev, in, 0x1234);
    // The source message is sent last, so once it is logged the five before it should be there
    // too.
    ASSERT_TRUE(tree.child.log.WaitCount("source", 1));
    auto events = tree.child.log.Events();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1].what, "modifier");
    EXPECT_EQ(events[1].c, 65535);
    EXPECT_EQ(events[1].d, 0);
    EXPECT_EQ(events[2].b, 2);
    // The cast reads the value as signed 16 bits, so -1000 matches even where it was logged as
    // 64536.
    EXPECT_EQ(static_cast<short>(events[2].c), -1000);
    EXPECT_EQ(events[2].d, 1);
    EXPECT_EQ(events[3].what, "selector");
    EXPECT_EQ(events[3].c, 5);
    EXPECT_EQ(events[4].what, "text:Grüße");
    EXPECT_EQ(events[4].a, 0xFFFB);
    EXPECT_EQ(events[5].what, "event");
    EXPECT_EQ(events[5].a, 0xBEEF);
    EXPECT_EQ(events[6].a, 0x1234);
    EXPECT_EQ(events[6].b, CPNS::Enums::SC_SourceLost);
}

TEST_F(Controller, QueryRefreshesGoToTheRequesterOnly) {
    CController other;
    other.Subscribe(other.NewTag());
    other.TakeAll();
    // Both queues are emptied so that the counts below measure the query alone.
    controller.TakeAll();
    controller.RequestQuery(7, tree.Dev(tree.root), tree.In(tree.root));
    std::vector<CMessage> replies = Exchange(controller, 7);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].type, Type::Refresh);
    EXPECT_EQ(replies[0].kind, 16);
    EXPECT_EQ(replies[0].value, 27852);
    EXPECT_EQ(replies[1].kind, 48);
    EXPECT_EQ(replies[1].text, "Engine");
    EXPECT_EQ(replies[2].type, Type::QueryEnd);
    // The count covers the two refreshes, not the closing message itself.
    EXPECT_EQ(replies[2].count, 2);
    EXPECT_EQ(tree.root.log.Events().back().a, controller.GetID());
    // Waiting first gives a refresh sent to the wrong controller time to show up.
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(other.Pending(), 0u);
}

TEST_F(Controller, PushesReachSubscribersUntilTheyUnsubscribe) {
    CController quiet;  // never subscribes
    controller.TakeAll();
    tree.child.input->RefreshSelectorValue(0xFFFC, 5, 2, "Two", 0);
    tree.child.device->SendInputMessage(0x2031, tree.In(tree.child), 0, 0xFFFD, 0, "Child/Bank",
                                        CPT::CEndPoint::NullEndPoint);
    // This takes the next message of whatever type, so the order of the two pushes is checked as
    // well.
    auto refresh = controller.Wait(2s);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->type, Type::Refresh);
    EXPECT_EQ(refresh->tag, 0);
    EXPECT_EQ(refresh->kind, 32);
    EXPECT_EQ(refresh->index, 5);
    EXPECT_EQ(refresh->value, 2);
    auto message = controller.Wait(2s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, Type::InputMessage);
    EXPECT_EQ(message->code, 0x2031);
    EXPECT_EQ(message->text, "Child/Bank");
    EXPECT_EQ(quiet.Pending(), 0u);

    // An endpoint in place of the null one addresses a single controller: it gets the message
    // without a subscription, and the subscriber does not.
    tree.child.device->SendInputMessage(1, 1, 0, 0, 0, "to one", CPT::CEndPoint(quiet.GetID()));
    EXPECT_TRUE(quiet.WaitType(Type::InputMessage, 2s));
    EXPECT_EQ(controller.Pending(), 0u);

    controller.Unsubscribe(controller.NewTag());
    tree.child.input->RefreshTextValue(1, 0, "x", 0);
    EXPECT_EQ(controller.Pending(), 0u);
}

TEST_F(Controller, SubscriptionsNotifyTheInstanceAndLapse) {
    // Drops what the fixture's own subscription logged; this works because SetUp waited until the
    // instance had heard of it.
    tree.engine.log.Clear();
    CController other;
    other.Subscribe(1, std::chrono::seconds(1));
    EXPECT_EQ(other.Wait(2s)->type, Type::Subscribed);
    other.Subscribe(2, std::chrono::seconds(1));  // a renewal is no change of the network
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(tree.engine.log.Count("notification"), 1);
    EXPECT_EQ(tree.engine.log.Events()[0].a, CPNS::Enums::NC_NetworkChanged);
    other.TakeAll();
    // Sleeps 100 ms longer than the one-second lease, which the second Subscribe renewed.
    std::this_thread::sleep_for(1100ms);
    tree.child.input->RefreshTextValue(1, 0, "x", 0);
    EXPECT_EQ(other.Pending(), 0u) << "the lease lapsed";
}

TEST_F(Controller, SignalsReachEveryHandlerOfEveryStartedInstance) {
    CEngineRecorder second;
    // The tree outlives this local recorder, so the handler has to be unregistered before the test
    // ends.
    tree.chai->RegisterSignalHandler(&second);
    tree.chai->RegisterSignalHandler(&second);  // counts once
    CStartedTree other;
    CStartedTree notStarted(false);
    controller.SendSignal(0x3030, 1);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    EXPECT_EQ(tree.engine.log.Count("signal"), 1);
    EXPECT_EQ(second.log.Count("signal"), 1);
    EXPECT_EQ(other.engine.log.Count("signal"), 1);
    EXPECT_EQ(notStarted.engine.log.Count("signal"), 0);
    auto events = second.log.Events();
    EXPECT_EQ(events[0].a, 0x3030);
    EXPECT_EQ(events[0].b, 1);
    // One call undoes both registrations, and the next finds nothing left to remove.
    EXPECT_TRUE(tree.chai->UnregisterSignalHandler(&second));
    EXPECT_FALSE(tree.chai->UnregisterSignalHandler(&second));
    controller.SendSignal(0x3030, 0);
    ASSERT_TRUE(CPNS::Testing::WaitIdle(2s));
    // Still 1 from the first signal: the second one no longer reaches the removed handler.
    EXPECT_EQ(second.log.Count("signal"), 1);
}

}  // namespace
}  // namespace chaitest
