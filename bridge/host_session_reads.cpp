/*
 * Builds the mirror from the host's replies as a chain of asynchronous requests, each started by
 * the handler of the one before. ReadDevices compares a complete list with the mirror and calls
 * ReadInputs for what is new; ReadInputs starts an Explore walk per kind of control, and the last
 * walk to end starts a Query, whose gaps ReadValue fills. OnPush feeds later changes in and starts
 * partial re-reads. Handlers of reads about one device drop their reply when its epoch is no
 * longer current. A follow-up read is begun before the finished one is ended, or the device would
 * count as complete too early.
 */
#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "host_session.h"
#include "replies.h"
#include "roles.h"

// What a host session reads and how it keeps it: the device list, each device's inputs and controls, their
// values and items, and the pushes that change them. Its life (timers, the link, the reads under way) is in
// host_session.cpp.

namespace qvbridge {

using CPNS::Osc::Encode;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

namespace {

using CPNS::Osc::kInfoExact;
using CPNS::Osc::kInfoFirst;
using CPNS::Osc::kInfoNext;

// Used times three, for the kinds of control an input has: the limit is 196608 controls for an
// input in total, not a separate limit for each kind.
constexpr int kMaxControlsPerKind = 65536;

// Parents before children, siblings by their sub-device number (a plug-in's position). The host lists its
// devices in the order it made them, which differs once a plug-in fills an empty position: a list that came
// whole and one pieced together from several attempts must give the same order, or the names would follow
// the losses. Devices whose parent is not listed keep their place after the others.
std::vector<CMirrorDevice> OrderedDevices(const std::map<std::int32_t, CMirrorDevice>& devices) {
    std::vector<CMirrorDevice> out;
    // Parent 0 stands for the top. The walk goes level by level: with devices 5 (parent 0, sub 1),
    // 3 (parent 0, sub 2), 7 (parent 5) and 9 (parent 3), the first level gives 5, 3 and the
    // second 7, 9.
    std::vector<std::int32_t> level{0};
    // A device is placed once, so devices that name each other or themselves as parent cannot keep
    // the walk going.
    std::set<std::int32_t> placed;
    while (!level.empty() && out.size() < devices.size()) {
        std::vector<std::int32_t> next;
        for (std::int32_t parent : level) {
            std::vector<const CMirrorDevice*> children;
            for (const auto& [dev, d] : devices) {
                if (d.parent == parent && placed.count(dev) == 0) {
                    children.push_back(&d);
                }
            }
            // Stable, so that siblings with the same sub-device number stay in the map's order, by
            // ascending device number, whatever order the replies came in.
            std::stable_sort(children.begin(), children.end(),
                             [](const CMirrorDevice* a, const CMirrorDevice* b) { return a->sub < b->sub; });
            for (const CMirrorDevice* c : children) {
                placed.insert(c->dev);
                out.push_back(*c);
                next.push_back(c->dev);
            }
        }
        level = std::move(next);
    }
    // Reached by no walk from 0: the parent is missing, or the parents form a ring. They follow by
    // device number, so that no listed device is lost.
    for (const auto& [dev, d] : devices) {
        if (placed.count(dev) == 0) {
            out.push_back(d);
        }
    }
    return out;
}

// Device in the upper 32 bits, input in the lower: device 2, input 1 gives 8589934593. The input
// must not be negative, since its sign would spread over the device's half.
std::int64_t ChainKey(std::int32_t dev, std::int32_t in) {
    return (static_cast<std::int64_t>(dev) << 32) | in;
}

}  // namespace

// One list is read at a time. Calls made meanwhile leave just a flag, so ten declarations in a row
// cost one further read, not ten.
void CHostSession::ReadDevices() {
    if (m_readingDevices) {
        m_devicesAgain = true;
        return;
    }
    m_readingDevices = true;
    Request(
        [](std::int32_t tag) { return Encode(MessageId::Devices, {tag}); }, EndsWith(MessageId::DevicesEnd),
        [this](CLinkResult&& r) {
            // Cleared before anything else: the branches below may call ReadDevices again, which
            // would otherwise set the flag and send nothing.
            m_readingDevices = false;
            if (r.error == -1) {
                // Twice in a row, each after every attempt: the host is gone, not just a lost datagram, when
                // its port is refused; a host that is only stalled is shown stale for a while first.
                if (++m_deviceFailures < 2) {
                    ReadDevices();
                } else if (!m_online || m_link.PortRefused() ||
                           std::chrono::steady_clock::now() - m_lastAnswer >= m_settings.staleFor) {
                    Offline();
                } else {
                    SetStale(true);
                }
                return;
            }
            m_deviceFailures = 0;
            m_lastAnswer = std::chrono::steady_clock::now();
            // Tested before the reply is examined: even an error or a list with losses proves that
            // the host answers again, which is all that ending the stall needs.
            if (m_mirror.Read([](const CMirrorState& s) { return s.stale; })) {
                // Back from a stall: what it did meanwhile is read again.
                SetStale(false);
                Subscribe();
                RereadValues();
            }
            // The closing reply must be there, since the generation and the count that everything
            // below relies on are read from it.
            if (r.error != 0 || r.replies.empty() || !r.replies.back().Is(MessageId::DevicesEnd)) {
                return;  // the next probe asks again
            }
            std::vector<CMirrorDevice> listed;
            for (const CMessage& m : r.replies) {
                if (std::optional<CMirrorDevice> d = qvclient::DecodeDevice(m)) {
                    listed.push_back(std::move(*d));
                }
            }
            const CMessage& end = r.replies.back();
            std::int32_t generation = end.Int(F::DevicesEnd::generation);
            // A negative count becomes 0; converted directly to an unsigned size it would be a
            // huge number that no list could reach.
            auto count = static_cast<std::size_t>(std::max(end.Int(F::DevicesEnd::count), 0));
            // Example: the host counts 40 devices and 38 came. They go into the partial map, keyed
            // by device, and the list is asked again; if the next attempt brings 39, among them
            // the missing two, the union is 40 and the work goes on. A new generation empties the
            // map first, because devices of different declarations must not be mixed.
            if (count != listed.size()) {
                // Replies were lost on the way: what came of several attempts of one declaration adds up.
                if (generation != m_partialGeneration) {
                    m_partial.clear();
                    m_partialGeneration = generation;
                }
                for (CMirrorDevice& d : listed) {
                    m_partial[d.dev] = d;
                }
                if (m_partial.size() > count) {
                    m_partial.clear();  // a device went meanwhile: start over
                }
                // Also taken when the map has just been emptied, unless the host counts no
                // devices.
                if (m_partial.size() != count) {
                    ReadDevices();
                    return;
                }
            } else {
                // A list that came whole goes through the same map, so that it is ordered just
                // like a pieced one, and what earlier attempts left is dropped.
                m_partial.clear();
                for (CMirrorDevice& d : listed) {
                    m_partial[d.dev] = std::move(d);
                }
            }
            listed = OrderedDevices(m_partial);
            m_partial.clear();
            bool cameBack = !m_online;
            // The generation is expected to grow while the host runs: 3 after a stored 12 means
            // that it began again, and that its device numbers may now stand for something else.
            bool restarted =
                m_online && generation < m_mirror.Read([](const CMirrorState& s) { return s.generation; });
            if (cameBack || restarted) {
                if (!cameBack) {
                    std::cerr << "bridge: host " << m_link.Host().ToString() << " restarted\n";
                }
                if (m_everOnline) {
                    ++m_stats.rereads;
                }
                m_everOnline = true;
                m_online = true;
                // Nothing known may survive a restart, not even a device with the same number and
                // name. Epoch numbers themselves go on counting, so a reply to a read from before
                // cannot match the epoch that ReadInputs gives out next.
                m_pending.clear();
                m_epochs.clear();
                // The push counts start at zero together with the subscription made below; an old
                // count kept here would be compared with the host's new one.
                m_pushCount = 0;
                m_stats.pushes = 0;
                m_mirror.Apply([](CMirrorState& s) {
                    s.devices.clear();
                    s.index.clear();
                });
                Subscribe();
            }
            // Keep what is known and unchanged; read what is new; drop what went.
            std::vector<std::int32_t> fresh;
            bool changed = cameBack || restarted;
            // A known device is moved over with its inputs, values and items, so an unchanged tree
            // costs no further requests. A different name, parent or sub-device number makes it a
            // new device that is read from the start. Since the list came out of a map keyed by
            // device, no number occurs twice and no old entry is moved from twice.
            m_mirror.Apply([&](CMirrorState& s) {
                std::vector<CMirrorDevice> next;
                next.reserve(listed.size());
                for (CMirrorDevice& d : listed) {
                    CMirrorDevice* old = s.Find(d.dev);
                    if (old != nullptr && old->name == d.name && old->parent == d.parent &&
                        old->sub == d.sub) {
                        next.push_back(std::move(*old));
                    } else {
                        fresh.push_back(d.dev);
                        next.push_back(std::move(d));
                        changed = true;
                    }
                }
                // Catches devices that went without any new one coming: 12 known and 11 listed is
                // a change although nothing is fresh.
                changed = changed || next.size() != s.devices.size();
                s.devices = std::move(next);
                s.Reindex();
                s.generation = generation;
                s.online = true;
            });
            // Epochs and outstanding reads live outside the mirror, so they have to be cleared
            // separately for devices that are no longer listed.
            for (auto it = m_epochs.begin(); it != m_epochs.end();) {
                bool present =
                    m_mirror.Read([&](const CMirrorState& s) { return s.Find(it->first) != nullptr; });
                if (!present) {
                    m_pending.erase(it->first);
                    it = m_epochs.erase(it);
                } else {
                    ++it;
                }
            }
            // Started once the new list stands in the mirror, because the replies look their
            // device up there.
            for (std::int32_t dev : fresh) {
                ReadInputs(dev);
            }
            if (changed) {
                Changed();
            }
            // Reset before asking again; left set, it would make every list that arrives ask for
            // another one.
            if (m_devicesAgain) {
                m_devicesAgain = false;
                ReadDevices();
            }
        });
}

// Reads a device from the start under a new epoch, which makes replies to its earlier reads
// outdated. The outstanding count is replaced too, so a retry from the handler simply calls this
// again and needs no End for the attempt it gives up.
void CHostSession::ReadInputs(std::int32_t dev) {
    std::uint64_t epoch = m_nextEpoch++;
    m_epochs[dev] = epoch;
    m_pending[dev] = CPending{epoch, 0};
    Begin(dev);
    Request(
        [dev](std::int32_t tag) {
            return Encode(MessageId::Inputs, {tag, dev});
        },
        EndsWith(MessageId::InputsEnd),
        [this, dev, epoch](CLinkResult&& r) {
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == -1) {
                ReadInputs(dev);  // lost on the way: the host says when it is gone (the device list)
                return;
            }
            std::vector<CMirrorInput> inputs;
            for (const CMessage& m : r.replies) {
                if (std::optional<CMirrorInput> in = qvclient::DecodeInput(m)) {
                    inputs.push_back(std::move(*in));
                }
            }
            const CMessage* end = r.replies.empty() ? nullptr : &r.replies.back();
            // The closing count must match the inputs decoded, or the whole request is repeated.
            // An error from the host is not repeated: the device keeps the inputs that were
            // decoded, if any, and its read goes on to its end.
            if (r.error == 0 && (end == nullptr || !end->Is(MessageId::InputsEnd) ||
                                 static_cast<std::size_t>(end->Int(F::InputsEnd::count)) != inputs.size())) {
                ReadInputs(dev);  // an input's reply was lost
                return;
            }
            // The numbers are copied out first, as the inputs themselves are moved into the
            // mirror.
            std::vector<std::int32_t> numbers;
            for (const CMirrorInput& in : inputs) {
                numbers.push_back(in.number);
            }
            m_mirror.Apply([&](CMirrorState& s) {
                if (CMirrorDevice* d = s.Find(dev)) {
                    d->inputs = std::move(inputs);
                }
            });
            for (std::int32_t in : numbers) {
                // One for each kind explored below; the walk that brings it to 0 starts the query.
                // Setting it anew also replaces what an abandoned read of this input left.
                m_chains[ChainKey(dev, in)] = 3;
                for (std::int32_t kind : {kModifier, kSelector, kText}) {
                    Explore(dev, in, kind, kInfoFirst, 0);
                }
            }
            // Comes after the walks have begun: with one input the outstanding reads go from 1 to
            // 4 and then to 3. Ended first, the count would touch 0 and the device would pass for
            // complete without a single control.
            End(dev, epoch);
        },
        dev);
}

// Walks the controls of one kind, a request per control, since each answer gives the number that
// the next request starts from. With controls 1, 4 and 9 it asks for the first, then for the next
// after 1, after 4 and after 9; that last request brings no new control and ends the walk. In
// exact mode it stops after one answer.
void CHostSession::Explore(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t mode,
                           std::int32_t from) {
    std::uint64_t epoch = m_epochs[dev];
    Begin(dev);
    Request(
        [=](std::int32_t tag) {
            return Encode(MessageId::Info, {tag, dev, in, kind, mode, from});
        },
        EndsWith(MessageId::InfoReplyModifier),
        [this, dev, in, kind, mode, from, epoch](CLinkResult&& r) {
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == -1) {
                Explore(dev, in, kind, mode, from);
                // The repeated request is begun before this one is ended, so that the count cannot
                // reach 0 between the two.
                End(dev, epoch);
                return;
            }
            if (r.error == 0 && !r.unanswered && !r.replies.empty()) {
                if (std::optional<CMirrorControl> info = qvclient::DecodeInfo(r.replies.back(), kind)) {
                    CMirrorControl& c = *info;
                    // Copied now, because the control is moved into the mirror below while both
                    // numbers are still needed.
                    std::int32_t number = c.number;
                    std::int32_t maxItem = c.maxItem;
                    bool added = m_mirror.Apply([&](CMirrorState& s) {
                        CMirrorDevice* d = s.Find(dev);
                        CMirrorInput* i = d != nullptr ? d->Find(in) : nullptr;
                        if (i == nullptr ||
                            i->controls.size() >= static_cast<std::size_t>(kMaxControlsPerKind) * 3) {
                            return false;
                        }
                        return i->Add(std::move(c));  // false when seen already: a "next" that never ends
                    });
                    // A control that was not added ends the walk, whether it was seen before, the
                    // limit is reached or its input is gone. A host that kept repeating a number
                    // could otherwise hold the device incomplete forever.
                    if (added) {
                        if (kind == kSelector) {
                            // Items are read alongside the walk and count as outstanding for the
                            // device, but the query does not wait for them.
                            ReadItems(dev, in, number, maxItem);
                        }
                        if (mode != kInfoExact) {
                            Explore(dev, in, kind, kInfoNext, number);
                            End(dev, epoch);
                            return;
                        }
                    }
                }
            }
            // This kind is explored whole; with the input's last kind its values are read in one query.
            auto chain = m_chains.find(ChainKey(dev, in));
            // The three walks end in any order: 3, 2, 1, 0. Asking earlier would bring refreshes
            // for controls that the mirror does not hold yet, and OnRefresh drops those.
            if (chain != m_chains.end() && --chain->second == 0) {
                m_chains.erase(chain);
                Query(dev, in);
            }
            End(dev, epoch);
        },
        dev);
}

// Asks for an input's values at once. They arrive as refreshes through OnPush and OnRefresh, so
// the handler does not look at the replies but checks in the mirror which controls still lack a
// value.
void CHostSession::Query(std::int32_t dev, std::int32_t in) {
    std::uint64_t epoch = m_epochs[dev];
    Begin(dev);
    ++m_queries;
    Request(
        [=](std::int32_t tag) {
            return Encode(MessageId::Query, {tag, dev, in});
        },
        EndsWith(MessageId::QueryEnd),
        [this, dev, in, epoch](CLinkResult&& r) {
            // Must come before the epoch check: a query whose device went meanwhile has ended as
            // well, and if it were not subtracted, refreshes would never be counted again.
            if (--m_queries == 0) {
                m_rebase = true;  // the refreshes of queries are no pushes of the subscription
            }
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == -1) {
                Query(dev, in);
                End(dev, epoch);
                return;
            }
            // What the query left without a value (lost on the way, or none: captions) is asked one by
            // one.
            std::vector<std::pair<std::int32_t, std::int32_t>> missing;
            // The gaps are collected first and asked for afterwards, since ReadValue reads the
            // mirror itself.
            m_mirror.Read([&](const CMirrorState& s) {
                const CMirrorDevice* d = s.Find(dev);
                const CMirrorInput* i = d != nullptr ? d->Find(in) : nullptr;
                if (i != nullptr) {
                    for (const CMirrorControl& c : i->controls) {
                        if (!c.valueRead) {
                            missing.emplace_back(c.kind, c.number);
                        }
                    }
                }
                return 0;
            });
            for (const auto& [kind, number] : missing) {
                ReadValue(dev, in, kind, number);
            }
            End(dev, epoch);
        },
        dev);
}

// Reads one value without undoing a newer one. The control's version is noted when the request is
// made and OnRefresh raises it: asked at version 7, a reply that finds 8 is dropped. A caller
// outside the device's first read must see to it that the device has an entry in m_pending.
void CHostSession::ReadValue(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number) {
    std::uint64_t epoch = m_epochs[dev];
    std::uint64_t version = m_mirror.Read([&](const CMirrorState& s) {
        const CMirrorControl* c = s.Find(dev, in, kind, number);
        return c != nullptr ? c->version : 0;
    });
    Begin(dev);
    Request(
        [=](std::int32_t tag) {
            return Encode(MessageId::Value, {tag, dev, in, kind, number, 0});
        },
        EndsWith(MessageId::ValueReplyModifier),
        [this, dev, in, kind, number, epoch, version](CLinkResult&& r) {
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == -1) {
                // The repeat notes the version afresh, so that a push during the failed attempt
                // does not make its reply look outdated.
                ReadValue(dev, in, kind, number);
                End(dev, epoch);
                return;
            }
            bool changed = m_mirror.Apply([&](CMirrorState& s) {
                CMirrorControl* c = s.Find(dev, in, kind, number);
                if (c == nullptr || c->version != version) {
                    return false;  // a push brought a newer value while this one was on its way
                }
                // Set even when no value came: the control has been asked, and one that has none,
                // such as a caption, is then marked as having no value.
                c->valueRead = true;
                if (r.error != 0 || r.unanswered || r.replies.empty()) {
                    c->hasValue = false;
                    return false;
                }
                std::optional<qvclient::CValueReading> value = qvclient::DecodeValue(r.replies.back(), kind);
                if (!value) {
                    return false;
                }
                // Only what changed goes out: a value read again to mend losses is no news when it agrees.
                const bool news = !c->hasValue || value->raw != c->raw || value->text != c->text ||
                                  value->text2 != c->text2;
                c->SetValue(*value);
                return news;
            });
            if (changed && m_events.value) {
                m_events.value(dev, in, kind, number);
            }
            End(dev, epoch);
        },
        dev);
}

void CHostSession::ReadItems(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t maxItem) {
    // The smaller of the two limits: a highest item of 127 gives items 0 to 127, one of 5000 stops
    // at 1023 with the default setting. A negative highest item gives an empty list and no
    // requests.
    std::int32_t last = std::min<std::int32_t>(maxItem, static_cast<std::int32_t>(m_settings.maxItems) - 1);
    m_mirror.Apply([&](CMirrorState& s) {
        if (CMirrorControl* c = s.Find(dev, in, kSelector, number)) {
            // Every place is emptied before the requests go out, so no item text from before
            // remains under a number that now means something else.
            c->items.assign(static_cast<std::size_t>(std::max(last + 1, 0)), std::nullopt);
        }
    });
    for (std::int32_t item = 0; item <= last; ++item) {
        ReadItem(dev, in, number, item);
    }
}

void CHostSession::ReadItem(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t item) {
    std::uint64_t epoch = m_epochs[dev];
    Begin(dev);
    Request(
        [=](std::int32_t tag) {
            return Encode(MessageId::Item, {tag, dev, in, number, item});
        },
        EndsWith(MessageId::ItemReply),
        [this, dev, in, number, item, epoch](CLinkResult&& r) {
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == -1) {
                ReadItem(dev, in, number, item);
                End(dev, epoch);
                return;
            }
            std::optional<qvclient::CItemReading> reading;
            if (r.error == 0 && !r.unanswered && !r.replies.empty()) {
                reading = qvclient::DecodeItem(r.replies.back());
            }
            if (reading) {
                bool shown = m_mirror.Apply([&](CMirrorState& s) {
                    CMirrorControl* c = s.Find(dev, in, kSelector, number);
                    // The list may have been made shorter by a later ReadItems while this reply
                    // was on its way.
                    if (c == nullptr || static_cast<std::size_t>(item) >= c->items.size()) {
                        return false;
                    }
                    bool differs = c->items[static_cast<std::size_t>(item)] != reading->text;
                    qvclient::SetItem(*c, static_cast<std::size_t>(item), *reading);
                    // While the device is still being read for the first time, items are stored
                    // without an announcement; otherwise a long selector would have the tree laid
                    // out again for each of its items.
                    return differs && s.Find(dev)->complete;
                });
                if (shown) {
                    Changed();  // new items of a control already shown
                }
            }
            End(dev, epoch);
        },
        dev);
}

// Refreshes a control that is already mirrored. A selector gets its name, highest item and items
// anew; for the other kinds the value alone matters. Whatever the first request brought, the value
// is read afterwards.
void CHostSession::RereadControl(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number) {
    std::uint64_t epoch = m_epochs[dev];
    // The device keeps its epoch, so reads already under way stay valid, and an existing entry is
    // left alone because it holds their count.
    if (m_pending.count(dev) == 0) {
        m_pending[dev] = CPending{epoch, 0};
    }
    Begin(dev);
    Request(
        [=](std::int32_t tag) {
            return Encode(MessageId::Info, {tag, dev, in, kind, kInfoExact, number});
        },
        EndsWith(MessageId::InfoReplyModifier),
        [this, dev, in, kind, number, epoch](CLinkResult&& r) {
            if (!Current(dev, epoch)) {
                return;
            }
            if (r.error == 0 && !r.unanswered && !r.replies.empty()) {
                std::optional<CMirrorControl> info;
                if (kind == kSelector) {
                    info = qvclient::DecodeInfo(r.replies.back(), kSelector);
                }
                if (info) {
                    std::int32_t maxItem = info->maxItem;
                    m_mirror.Apply([&](CMirrorState& s) {
                        if (CMirrorControl* c = s.Find(dev, in, kind, number)) {
                            c->maxItem = maxItem;
                            c->name = std::move(info->name);
                        }
                    });
                    ReadItems(dev, in, number, maxItem);
                }
            }
            ReadValue(dev, in, kind, number);
            End(dev, epoch);
        },
        dev);
}

// Asks again for the value of every control of the complete devices, captions excepted. The keys
// are gathered as plain numbers, since the requests start after the look into the mirror is over.
void CHostSession::RereadValues() {
    struct CKey {
        std::int32_t dev, in, kind, number;
    };
    std::vector<CKey> keys;
    m_mirror.Read([&](const CMirrorState& s) {
        for (const CMirrorDevice& d : s.devices) {
            if (!d.complete) {
                continue;  // its read is under way
            }
            for (const CMirrorInput& i : d.inputs) {
                for (const CMirrorControl& c : i.controls) {
                    if (!c.Caption()) {
                        keys.push_back({d.dev, i.number, c.kind, c.number});
                    }
                }
            }
        }
        return 0;
    });
    for (const CKey& k : keys) {
        if (m_pending.count(k.dev) == 0) {
            m_pending[k.dev] = CPending{m_epochs[k.dev], 0};
        }
        ReadValue(k.dev, k.in, k.kind, k.number);
    }
}

// Removes a device with everything below it. The passes repeat until one adds nothing, so the
// order of the list does not matter: with 9 (parent 7) listed before 7 (parent 3), removing 3
// finds 7 in the first pass and 9 in the second.
void CHostSession::RemoveDevice(std::int32_t dev) {
    bool removed = m_mirror.Apply([&](CMirrorState& s) {
        std::set<std::int32_t> gone{dev};
        bool grew = true;
        while (grew) {
            grew = false;
            for (const CMirrorDevice& d : s.devices) {
                if (gone.count(d.parent) != 0 && gone.insert(d.dev).second) {
                    grew = true;
                }
            }
        }
        std::size_t before = s.devices.size();
        std::erase_if(s.devices, [&](const CMirrorDevice& d) { return gone.count(d.dev) != 0; });
        s.Reindex();
        for (std::int32_t g : gone) {
            m_epochs.erase(g);
            m_pending.erase(g);
        }
        return s.devices.size() != before;
    });
    // A device that the list had already dropped changes nothing here, so no new layout is asked
    // for.
    if (removed) {
        Changed();
    }
}

// Counts a push before acting on it, so that the host's own count can be compared with what
// arrived. The message that carries the host's count is not counted itself.
void CHostSession::OnPush(CMessage&& push) {
    // While a query is under way its refreshes cannot be told from the subscription's: none is counted.
    if (push.address != "/chai/pushes" && (m_queries == 0 || push.address != "/chai/refresh")) {
        ++m_stats.pushes;
    }
    if (push.address == "/chai/refresh") {
        OnRefresh(push);
    } else if (push.address == "/chai/message") {
        namespace M = F::InputMessage;
        if (push.Is(MessageId::InputMessage) && push.Int(M::code) == CPNS::Osc::kMessageLearnAnnouncement &&
            m_events.learn) {
            m_events.learn(push.Int(M::dev), push.Int(M::in), push.Int(M::number));
        }
    } else if (push.address == "/chai/declared") {
        ReadDevices();
    } else if (push.address == "/chai/deleted") {
        if (push.Is(MessageId::Deleted)) {
            RemoveDevice(push.Int(F::Deleted::dev));
        }
    } else if (push.Is(MessageId::Pushes)) {
        m_countsSeen = true;
        // The first count after the queries have ended cannot show a loss, as refreshes went
        // uncounted meanwhile. It is taken over as the new base, and the sweep is made to owe one
        // read per control in its place.
        if (m_rebase && m_queries == 0) {
            m_rebase = false;
            m_sweepOwed = m_mirror.Read([](const CMirrorState& s) { return s.ControlCount(); });
            // Counted afresh from here.
            m_stats.pushes = static_cast<std::uint32_t>(push.Int(F::Pushes::count));
            return;
        }
        // Through the unsigned 32-bit type first: a count that arrives as -1 is 4294967295, where
        // a direct step to 64 bits would give a far larger number.
        auto sent = static_cast<std::uint64_t>(static_cast<std::uint32_t>(push.Int(F::Pushes::count)));
        // Example: 118 counted here and 120 sent means that two were lost. The host's figure is
        // taken over, so that the next count does not report the same two again. What they were is
        // unknown, hence both the device list, for declarations and deletions, and the values.
        if (sent > m_stats.pushes) {
            // Some were lost on the way: read again what they may have carried.
            ++m_stats.gaps;
            m_stats.pushes = sent;
            ReadDevices();
            RereadValues();
        } else if (sent < m_stats.pushes) {
            m_stats.pushes = sent;  // counted since a subscription that the host renewed as new
        }
    }
}

// Puts a pushed value into the mirror and decides what else it calls for. The decision is noted in
// `follow` and acted on after Apply, because the follow-up reads go to the mirror themselves.
void CHostSession::OnRefresh(const CMessage& push) {
    std::int32_t kind = push.Int(F::Refresh::kind);
    const std::optional<qvclient::CValueReading> value = qvclient::DecodeRefresh(push);
    if (!value) {
        return;
    }
    std::int32_t dev = push.Int(F::Refresh::dev), in = push.Int(F::Refresh::in);
    std::int32_t number = push.Int(F::Refresh::number);
    const std::int32_t index = push.Int(F::Refresh::index);
    enum class Follow { None, UnknownDevice, Items, Bank, Reread };
    Follow follow = Follow::None;
    bool changed = m_mirror.Apply([&](CMirrorState& s) {
        CMirrorDevice* d = s.Find(dev);
        if (d == nullptr) {
            follow = Follow::UnknownDevice;
            return false;
        }
        CMirrorInput* i = d->Find(in);
        CMirrorControl* c = i != nullptr ? i->Find(kind, number) : nullptr;
        // The device is known but not this control, as happens while its controls are still being
        // explored. The push can be dropped, since the query that follows the walks brings the
        // value.
        if (c == nullptr) {
            return false;
        }
        if (index != 0) {
            // Only index 0 is mirrored. A control without indexes has no other value, yet the host's own
            // program and performance changes come under the item's index: a selector's refresh then
            // carries the current value, anything else is read again to be sure.
            if (c->indexCount != 0) {
                return false;
            }
            if (kind != kSelector) {
                follow = Follow::Reread;
                return false;
            }
        }
        // Tells a ReadValue under way that its reply is older than what the mirror now holds.
        ++c->version;
        c->SetValue(*value);
        if (kind == kSelector) {
            auto item = static_cast<std::size_t>(std::max(c->raw, 0));
            // Two signs that the items are no longer those read: a value beyond the highest item
            // (12 where it was 9), or a text that differs from the one stored for that item. Items
            // past the end of the list were not read and are not compared.
            if (c->raw > c->maxItem || (item < c->items.size() && c->items[item] != c->text)) {
                follow = Follow::Items;
            }
        }
        const CMirrorDevice* parent = s.Find(d->parent);
        // Holds for the first input of a device whose parent stands at the top. The list of inputs
        // cannot be empty here, since the control was found in one of them.
        if (parent != nullptr && parent->parent == 0 && i == &d->inputs.front() &&
            qvclient::RoleOf(1, 0, kind, number) == qvnaming::Role::Bank) {
            // Takes precedence over Items: every selector of the input is read again below, which
            // covers more than the one control.
            follow = Follow::Bank;  // a bank brings its own performances
        }
        return true;
    });
    if (changed && m_events.value) {
        m_events.value(dev, in, kind, number);
    }
    if (follow == Follow::UnknownDevice) {
        ReadDevices();
    } else if (follow == Follow::Reread) {
        // Leaves an existing entry untouched; overwriting it would lose the count of the reads
        // still outstanding.
        m_pending.try_emplace(dev, CPending{m_epochs[dev], 0});
        ReadValue(dev, in, kind, number);
    } else if (follow == Follow::Items) {
        RereadControl(dev, in, kind, number);
    } else if (follow == Follow::Bank) {
        // The numbers are collected before any request starts, as RereadControl changes the
        // mirror's controls once its replies come.
        std::vector<std::int32_t> selectors = m_mirror.Read([&](const CMirrorState& s) {
            std::vector<std::int32_t> out;
            if (const CMirrorDevice* d = s.Find(dev)) {
                if (const CMirrorInput* i = d->Find(in)) {
                    for (const CMirrorControl& c : i->controls) {
                        if (c.kind == kSelector) {
                            out.push_back(c.number);
                        }
                    }
                }
            }
            return out;
        });
        for (std::int32_t n : selectors) {
            RereadControl(dev, in, kSelector, n);
        }
    }
}

}  // namespace qvbridge
