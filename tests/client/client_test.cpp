#include <chai/wire/encoder.h>
#include <chai/wire/received.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_search.h"
#include "name_lookup.h"
#include "remote_tree.h"
#include "replies.h"

namespace {

using CPNS::Osc::COscWriter;
using CPNS::Osc::CReceived;
using CPNS::Osc::Entry;
using CPNS::Osc::MessageId;
using qvclient::kModifier;
using qvclient::kSelector;
using qvclient::kText;

CReceived Received(const CPNS::Osc::Datagram& d) {
    std::vector<CReceived> all = CPNS::Osc::DecodeDatagram(d);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? CReceived{} : all.front();
}

COscWriter InfoHead(MessageId form, std::int32_t kind, std::int32_t number, const char* name) {
    COscWriter w(Entry(form).address);
    w.Int(7).Int(3).Int(1).Int(kind).Int(number).Int(0).String(name).Int(2).Int(0);
    return w;
}

// Each reply decodes only in its own form: a form of another kind, a kind field that contradicts the form,
// or missing fields are refused rather than read out of place.
TEST(ClientReplies, EachDecodesOnlyItsOwnForm) {
    const CReceived modifier = Received(InfoHead(MessageId::InfoReplyModifier, kModifier, 65533, "Cutoff")
                                            .Text("Min")
                                            .Text(std::nullopt)
                                            .Text("Max")
                                            .Int(0x8000)
                                            .Int(0)
                                            .Finish());
    std::optional<qvclient::CRemoteControl> c = qvclient::DecodeInfo(modifier, kModifier);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->number, 65533);
    EXPECT_EQ(c->name, "Cutoff");
    EXPECT_EQ(c->position, 2);
    EXPECT_EQ(c->Low(), "Min");
    EXPECT_EQ(c->Mid(), std::nullopt);
    EXPECT_EQ(c->High(), "Max");
    EXPECT_FALSE(qvclient::DecodeInfo(modifier, kSelector));

    // A modifier without range texts shares nothing: most of a large host's controls carry none.
    const CReceived bare = Received(InfoHead(MessageId::InfoReplyModifier, kModifier, 65532, "Gain")
                                        .Text(std::nullopt)
                                        .Text(std::nullopt)
                                        .Text(std::nullopt)
                                        .Int(0x8000)
                                        .Int(0)
                                        .Finish());
    ASSERT_TRUE(qvclient::DecodeInfo(bare, kModifier));
    EXPECT_EQ(qvclient::DecodeInfo(bare, kModifier)->range, nullptr);

    // The selector's form with a modifier's kind field, and a selector's info cut short.
    EXPECT_FALSE(qvclient::DecodeInfo(
        Received(InfoHead(MessageId::InfoReplySelector, kModifier, 1, "P").Int(3).Finish()), kSelector));
    EXPECT_FALSE(qvclient::DecodeInfo(
        Received(InfoHead(MessageId::InfoReplySelector, kSelector, 1, "P").Finish()), kSelector));
    std::optional<qvclient::CRemoteControl> s = qvclient::DecodeInfo(
        Received(InfoHead(MessageId::InfoReplySelector, kSelector, 1, "P").Int(3).Finish()), kSelector);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->maxItem, 3);

    // A value reply in the selector's form read as a modifier's is none; in its own form it is the item.
    const CReceived selected = Received(COscWriter(Entry(MessageId::ValueReplySelector).address)
                                            .Int(7)
                                            .Int(3)
                                            .Int(1)
                                            .Int(kSelector)
                                            .Int(1)
                                            .Int(0)
                                            .Int(2)
                                            .Text("Chorus")
                                            .Finish());
    EXPECT_FALSE(qvclient::DecodeValue(selected, kModifier));
    std::optional<qvclient::CValueReading> v = qvclient::DecodeValue(selected, kSelector);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->read && v->present);
    EXPECT_EQ(v->raw, 2);
    EXPECT_EQ(v->text, "Chorus");
    EXPECT_EQ(v->text2, std::nullopt);

    // A refresh whose kind field names a form it does not have.
    const CReceived refresh = Received(COscWriter(Entry(MessageId::RefreshModifier).address)
                                           .Int(3)
                                           .Int(1)
                                           .Int(kSelector)
                                           .Int(65533)
                                           .Int(0)
                                           .Int(100)
                                           .Text("1.0")
                                           .Text("dB")
                                           .Int(0)
                                           .Finish());
    EXPECT_FALSE(qvclient::DecodeRefresh(refresh));
    EXPECT_EQ(qvclient::RefreshReading(refresh).raw, 100);  // shown as it came, in the selector's places
}

// Item values travel only where the device gives one other than the item's number, so a selector of the
// module's (whose values are their numbers) costs nothing more; one that differs keeps its own.
TEST(ClientReplies, ItemValuesAreKeptOnlyWhereTheyDiffer) {
    qvclient::CRemoteControl s;
    s.kind = kSelector;
    for (std::int32_t k = 0; k < 3; ++k) {
        qvclient::SetItem(s, static_cast<std::size_t>(k), {k, "item " + std::to_string(k)});
    }
    EXPECT_EQ(s.range, nullptr);
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[2], "item 2");

    qvclient::SetItem(s, 4, {40, std::nullopt});  // past the end, with a value of its own
    ASSERT_EQ(s.items.size(), 5u);
    EXPECT_EQ(s.items[3], std::nullopt);
    const std::vector<qvclient::CItemEntry> list = s.ItemList();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].value, 1);
    EXPECT_EQ(list[3].value, 3);
    EXPECT_EQ(list[4].value, 40);
    EXPECT_EQ(list[4].item, 4);

    // A copy of the control shares the values; a change to the original does not reach it.
    qvclient::CRemoteControl copy = s;
    qvclient::SetItem(s, 1, {10, "one"});
    EXPECT_EQ(s.ItemValue(1), 10);
    EXPECT_EQ(copy.ItemValue(1), 1);
}

// A device's table as the host walks it: controls in declaration order, first and next per kind, exact by
// number. `loop` makes next of the last control point back to the first, as a device that never ends its
// list would.
struct CFakeInput {
    std::vector<qvclient::CRemoteControl> table;
    bool loop = false;
    int asked = 0;

    std::optional<qvclient::CRemoteControl> Answer(const qvclient::CControlSearch::CAsk& a) {
        ++asked;
        std::vector<const qvclient::CRemoteControl*> ofKind;
        for (const qvclient::CRemoteControl& c : table) {
            if (c.kind == a.kind) {
                ofKind.push_back(&c);
            }
        }
        auto at = [&](std::int32_t number) {
            return std::find_if(ofKind.begin(), ofKind.end(),
                                [&](const qvclient::CRemoteControl* c) { return c->number == number; });
        };
        if (a.mode == CPNS::Osc::kInfoFirst) {
            return ofKind.empty() ? std::nullopt : std::optional(*ofKind.front());
        }
        auto it = at(a.number);
        if (it == ofKind.end()) {
            return std::nullopt;
        }
        if (a.mode == CPNS::Osc::kInfoExact) {
            return **it;
        }
        if (++it == ofKind.end()) {
            return loop ? std::optional(*ofKind.front()) : std::nullopt;
        }
        return **it;
    }
};

int Search(qvclient::CRemoteInput& input, CFakeInput& fake) {
    qvclient::CControlSearch search({&input});
    int rounds = 0;
    for (auto asks = search.Round(); !asks.empty(); asks = search.Round()) {
        ++rounds;
        for (std::size_t k = 0; k < asks.size(); ++k) {
            EXPECT_EQ(asks[k].in, input.number);
            search.Answer(k, fake.Answer(asks[k]));
        }
        if (rounds > 1000) {
            ADD_FAILURE() << "the search does not end";
            break;
        }
    }
    search.Finish();
    return rounds;
}

qvclient::CRemoteControl Control(std::int32_t kind, std::int32_t number, std::int32_t position) {
    qvclient::CRemoteControl c;
    c.kind = kind;
    c.number = number;
    c.position = position;
    c.name = qvclient::KindName(kind) + std::to_string(number);
    return c;
}

// Closely numbered controls come in a few rounds however many there are, a control far from the run is
// found all the same (by the chain), and the input holds them all in its table's order.
TEST(ClientControlSearch, FindsEveryControlInAFewRoundsInTheTablesOrder) {
    CFakeInput fake;
    std::int32_t position = 0;
    fake.table.push_back(Control(kText, 65533, position++));
    for (std::int32_t k = 0; k < 300; ++k) {
        fake.table.push_back(Control(kModifier, 65533 - k, position++));
        if (k == 150) {
            fake.table.push_back(Control(kSelector, 65533, position++));
        }
    }
    fake.table.push_back(Control(kModifier, 12, position++));  // far below the run

    qvclient::CRemoteInput input;
    input.number = 1;
    const int rounds = Search(input, fake);
    ASSERT_EQ(input.controls.size(), fake.table.size());
    for (std::size_t k = 0; k < fake.table.size(); ++k) {
        EXPECT_EQ(input.controls[k].kind, fake.table[k].kind) << k;
        EXPECT_EQ(input.controls[k].number, fake.table[k].number) << k;
    }
    EXPECT_TRUE(input.explored);
    EXPECT_NE(input.Find(kModifier, 12), nullptr);
    EXPECT_LT(rounds, 30) << "one round trip per control would take " << fake.table.size();
}

// A device whose "next" never ends (it comes back to the first) still ends the search, each control once;
// an input without controls takes one round.
TEST(ClientControlSearch, EndsOnALoopAndOnNothing) {
    CFakeInput looping;
    looping.loop = true;
    for (std::int32_t k = 0; k < 5; ++k) {
        looping.table.push_back(Control(kModifier, 100 + 7 * k, k));  // spread out: the chain finds them
    }
    qvclient::CRemoteInput input;
    Search(input, looping);
    EXPECT_EQ(input.controls.size(), 5u);

    CFakeInput empty;
    qvclient::CRemoteInput none;
    EXPECT_EQ(Search(none, empty), 1);
    EXPECT_TRUE(none.controls.empty());
    EXPECT_EQ(empty.asked, 3);  // the first of each kind
}

TEST(ClientNames, ExactThenWithoutRegardToCaseWhenUnique) {
    const std::vector<std::string> names = {"Gain", "gain", "Mix", "MIX", "Cutoff", "Res"};
    auto nameOf = [&](std::size_t k) { return &names[k]; };
    struct CCase {
        const char* wanted;
        std::optional<std::size_t> found;
        std::vector<std::size_t> matching;
    };
    const CCase cases[] = {
        {"gain", 1, {1}},                // exact beats a match without case
        {"GAIN", std::nullopt, {0, 1}},  // two without case: none is the one meant
        {"cutoff", 4, {4}},
        {"Mix", 2, {2}},
        {"mix", std::nullopt, {2, 3}},
        {"Drive", std::nullopt, {}},
    };
    for (const CCase& c : cases) {
        EXPECT_EQ(qvclient::FindName(names.size(), c.wanted, nameOf), c.found) << c.wanted;
        EXPECT_EQ(qvclient::NamesMatching(names.size(), c.wanted, nameOf), c.matching) << c.wanted;
    }
    // A place without a name never matches, not even the empty one.
    EXPECT_EQ(qvclient::FindName(2, "", [](std::size_t) -> const std::string* { return nullptr; }),
              std::nullopt);
}

// A tree filled by hand (without its index) finds what a reindexed one finds; depths and device paths follow
// the parents, a loop of parents ends the walk.
TEST(ClientTree, LookupsWithAndWithoutTheIndex) {
    qvclient::CRemoteTree tree;
    auto device = [&](std::int32_t dev, std::int32_t parent, const char* name) {
        qvclient::CRemoteDevice d;
        d.dev = dev;
        d.parent = parent;
        d.name = name;
        tree.devices.push_back(d);
    };
    device(1, 0, "Engine");
    device(2, 1, "Keys");
    device(3, 2, "Synth");
    device(8, 9, "A");
    device(9, 8, "B");
    for (bool indexed : {false, true}) {
        if (indexed) {
            tree.Reindex();
        }
        ASSERT_NE(tree.Find(3), nullptr);
        EXPECT_EQ(tree.Find(3)->name, "Synth");
        EXPECT_EQ(tree.Find(4), nullptr);
        EXPECT_EQ(tree.Depth(1), 0);
        EXPECT_EQ(tree.Depth(3), 2);
        EXPECT_EQ(tree.Roots().size(), 1u);
        EXPECT_EQ(tree.DevicePath(3), (std::vector<std::string>{"Keys", "Synth"}));
        EXPECT_EQ(tree.DevicePath(9), (std::vector<std::string>{"B"}));  // the loop walked once
    }
}

// An input finds each control by kind and number whether it was added, reindexed or moved by hand since,
// refuses one twice, and keeps one copy of a range that the control before it named the same.
TEST(ClientTree, AnInputFindsItsControlsAndSharesEqualRanges) {
    qvclient::CRemoteInput input;
    auto range = [](const char* low) {
        return std::make_shared<const qvclient::CControlDetail>(
            qvclient::CControlDetail{low, "mid", "max", {}});
    };
    for (std::int32_t k = 0; k < 1000; ++k) {
        qvclient::CRemoteControl c;
        c.kind = k % 2 == 0 ? kModifier : kSelector;
        c.number = 65533 - k / 2;  // each number under both kinds
        c.position = 1000 - k;
        c.range = range(k < 600 ? "min" : "low");
        ASSERT_TRUE(input.Add(std::move(c)));
    }
    qvclient::CRemoteControl again;
    again.kind = kSelector;
    again.number = 65533;
    EXPECT_FALSE(input.Add(std::move(again)));
    auto findsAll = [&](const char* when) {
        for (std::int32_t k = 0; k < 1000; ++k) {
            const std::int32_t kind = k % 2 == 0 ? kModifier : kSelector;
            const qvclient::CRemoteControl* c = input.Find(kind, 65533 - k / 2);
            ASSERT_NE(c, nullptr) << when << " " << k;
            EXPECT_EQ(c->position, 1000 - k) << when;
        }
        EXPECT_EQ(input.Find(kModifier, 12), nullptr) << when;
        EXPECT_EQ(input.Find(kText, 65533), nullptr) << when;
    };
    findsAll("added");
    EXPECT_EQ(input.controls[0].range, input.controls[599].range);
    EXPECT_NE(input.controls[599].range, input.controls[600].range);
    EXPECT_EQ(input.controls[600].range, input.controls[999].range);
    input.Reindex();
    EXPECT_EQ(input.controls.front().position, 1);
    findsAll("reindexed");
    std::reverse(input.controls.begin(), input.controls.end());
    findsAll("moved by hand");
}

}  // namespace
