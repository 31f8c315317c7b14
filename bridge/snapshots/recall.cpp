// A recall's value stages: the selectors stage by stage, then every other control in a window of sets sent
// again while their echoes are missing, the fade, and the report at the end. Making the tracks' chains the
// snapshot's before the programs go is in recall_plugins.cpp.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>

#include "bridge.h"
#include "recall.h"
#include "recall_note.h"

namespace qvbridge {

namespace {

constexpr int kStages = 4;  // banks, performances, programs, then everything else
// How far a fading control's echo may stray from the fade's path and still be ours: the tempo's echo is
// rounded to a tenth of a beat per minute, about 23 raw.
constexpr std::int32_t kTouchTolerance = 32;

std::int32_t KindCode(qvsnap::Kind kind) {
    return kind == qvsnap::Kind::Modifier ? kModifier : kind == qvsnap::Kind::Selector ? kSelector : kText;
}

}  // namespace

CRecall::CRecall(CBridge& bridge, CLoadLinks& links, qvsnap::CSnapshot snapshot, CRecallSettings settings,
                 Done done)
    : m_bridge(bridge),
      m_links(links),
      m_snapshot(std::move(snapshot)),
      m_settings(settings),
      m_done(std::move(done)),
      m_timer(bridge.Io()) {}

CRecall::~CRecall() {
    *m_alive = false;
}

void CRecall::Start() {
    m_running = true;
    m_start = Clock::now();
    m_lastStructure = m_lastValue = Clock::time_point{};
    m_stage = 0;
    m_stageBegun = false;
    m_plugInStage = m_settings.withPlugIns ? PlugIns::Before : PlugIns::Done;
    m_due = m_start;
    std::weak_ptr<bool> alive = m_alive;
    boost::asio::post(m_bridge.Io(), [this, alive] {
        if (!alive.expired() && m_running) {
            Tick();
        }
    });
}

void CRecall::Cancel() {
    if (m_running) {
        Finish(true);
    }
}

void CRecall::Schedule() {
    // A fixed beat rather than "a tick after this one ended": a fade's steps keep to the merge window.
    auto now = Clock::now();
    m_due += m_settings.tick;
    if (m_due < now) {
        m_due = now;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_timer.expires_at(m_due);
    m_timer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec && m_running) {
            Tick();
        }
    });
}

void CRecall::Touched(const CControlKey& key) {
    auto it = m_byKey.find(key);
    if (it == m_byKey.end()) {
        return;
    }
    CTarget& t = m_targets[it->second];
    if (t.state == State::Sent) {
        --m_inWindow;
    }
    if (t.state == State::Waiting || t.state == State::Fading || t.state == State::Sent) {
        t.state = State::Stopped;
    }
}

void CRecall::OnValue(const CControlKey& key) {
    m_lastValue = Clock::now();
    auto it = m_byKey.find(key);
    if (it == m_byKey.end()) {
        return;
    }
    CTarget& t = m_targets[it->second];
    if (t.state == State::Sent) {
        if (Equal(t)) {
            t.state = State::Done;
            --m_inWindow;
            PostRefill();
        }
        return;
    }
    if (t.state != State::Fading) {
        return;
    }
    std::int32_t raw = 0;
    std::string text;
    if (!Current(t, raw, text)) {
        return;
    }
    // Our steps go from `from` to the last one sent: a value off that path is the host's own user's. (One on
    // the path cannot be told from a late echo or a value read again, and the next step goes over it.)
    const std::int32_t low = std::min(t.from, t.last) - kTouchTolerance;
    const std::int32_t high = std::max(t.from, t.last) + kTouchTolerance;
    if (raw < low || raw > high) {
        t.state = State::Stopped;
    }
}

void CRecall::OnStructure() {
    m_lastStructure = Clock::now();
}

bool CRecall::Current(const CTarget& t, std::int32_t& raw, std::string& text) const {
    const auto& [host, dev, in, kind, number] = t.key;
    return m_bridge.View().mirrors[host]->Read([&](const CMirrorState& s) {
        const CMirrorControl* c = s.Find(dev, in, kind, number);
        if (c == nullptr || !c->hasValue) {
            return false;
        }
        raw = c->raw;
        text = c->text.value_or("");
        return true;
    });
}

bool CRecall::Equal(const CTarget& t) const {
    std::int32_t raw = 0;
    std::string text;
    if (!Current(t, raw, text)) {
        return false;
    }
    const qvsnap::CSavedControl& saved = m_snapshot.controls[t.saved];
    return saved.kind == qvsnap::Kind::Text ? text == saved.text : raw == t.want;
}

bool CRecall::PlugInsThere() const {
    for (const qvsnap::CSavedPlugIn& p : m_snapshot.plugIns) {
        const CNode* n = m_bridge.Space().Find(p.path);
        if (n == nullptr || n->role != "plugin" || n->description != p.title) {
            return false;
        }
    }
    return true;
}

void CRecall::Send(CTarget& t, std::int32_t value) {
    const auto& [host, dev, in, kind, number] = t.key;
    CHostSession& session = *m_bridge.Hosts()[host];
    // Bundled with the turn's other sets: thousands of them leave in a few datagrams.
    if (kind == kModifier) {
        session.SetModifier(dev, in, number, value, false, true);
    } else if (kind == kSelector) {
        session.SetSelector(dev, in, number, value, true);
    } else {
        session.SetText(dev, in, number, m_snapshot.controls[t.saved].text, true);
    }
    t.sentAt = Clock::now();
    ++m_sends;
}

void CRecall::BeginStage() {
    const CAddressSpace& space = m_bridge.Space();
    // The snapshot's plug-ins, each either where it was (same address, same title) or not.
    std::map<std::string, bool> plugInThere;
    for (const qvsnap::CSavedPlugIn& p : m_snapshot.plugIns) {
        const CNode* n = space.Find(p.path);
        bool there = n != nullptr && n->role == "plugin" && n->description == p.title;
        plugInThere[p.path] = there;
        if (there && m_stage == kStages - 1) {
            m_links.Adopt(n->host, n->dev, p.title, p.load);  // what the snapshot knows holds for it still
        }
        if (m_stage == kStages - 1 && !there) {
            Note(m_goneOrOther, p.path + (n == nullptr ? ": gone" : ": now \"" + n->description + "\""));
        }
    }
    m_stageFirst = m_targets.size();
    for (std::size_t k = 0; k < m_snapshot.controls.size(); ++k) {
        const qvsnap::CSavedControl& saved = m_snapshot.controls[k];
        int stage = qvsnap::SelectorStage(saved.role);
        if ((stage < 0 ? kStages - 1 : stage) != m_stage) {
            continue;
        }
        CTarget t;
        t.saved = k;
        t.stage = m_stage;
        // Under a plug-in of the snapshot: only while that plug-in stands there.
        bool reachable = true;
        std::size_t longest = 0;
        for (const auto& [path, there] : plugInThere) {
            if (path.size() > longest && saved.path.size() > path.size() && saved.path.starts_with(path) &&
                saved.path[path.size()] == '/') {
                longest = path.size();
                reachable = there;
            }
        }
        const CNode* node = reachable ? space.Find(saved.path) : nullptr;
        if (node == nullptr || node->kind != CNode::Kind::Control || node->sub != Sub::Own ||
            node->controlKind != KindCode(saved.kind)) {
            t.state = State::Missing;
            m_targets.push_back(std::move(t));
            continue;
        }
        t.key = {node->host, node->dev, node->in, node->controlKind, node->number};
        t.want = saved.raw;
        if (saved.kind == qvsnap::Kind::Selector) {
            // By the item's text where it has one: a list may have changed since (another bank's
            // performances); the number only where the text is still that item's or there was none.
            bool found = m_bridge.View().mirrors[node->host]->Read([&](const CMirrorState& s) {
                const CMirrorControl* c = s.Find(node->dev, node->in, node->controlKind, node->number);
                if (c == nullptr) {
                    return false;
                }
                auto itemText = [&](std::int32_t k) -> std::string {
                    return k >= 0 && static_cast<std::size_t>(k) < c->items.size() ? c->items[k].value_or("")
                                                                                   : std::string();
                };
                // Where it stands already (a track without performances shows none of its items).
                if (c->hasValue && c->raw == saved.raw && itemText(saved.raw) == saved.text) {
                    return true;
                }
                if (saved.text.empty()) {
                    return saved.raw <= c->maxItem;
                }
                if (itemText(saved.raw) == saved.text) {
                    return true;
                }
                for (std::size_t k = 0; k < c->items.size(); ++k) {
                    if (c->items[k] && *c->items[k] == saved.text) {
                        t.want = static_cast<std::int32_t>(k);
                        return true;
                    }
                }
                return false;
            });
            if (!found) {
                t.state = State::Missing;
                m_targets.push_back(std::move(t));
                continue;
            }
        }
        m_byKey[t.key] = m_targets.size();
        m_targets.push_back(std::move(t));
    }
    m_nextWaiting = m_stageFirst;
    m_inWindow = 0;
    m_sent.clear();
    m_fadingList.clear();
    m_fading = false;
    if (m_stage == kStages - 1 && m_settings.fadeSeconds > 0) {
        // Modifiers fade from where they stand; selectors and texts go at the start.
        for (std::size_t k = m_stageFirst; k < m_targets.size(); ++k) {
            CTarget& t = m_targets[k];
            std::int32_t raw = 0;
            std::string text;
            if (t.state != State::Waiting || std::get<3>(t.key) != kModifier || !Current(t, raw, text)) {
                continue;
            }
            if (raw == t.want) {
                t.state = State::Skipped;
                continue;
            }
            t.state = State::Fading;
            t.from = t.last = raw;
            m_fadingList.push_back(k);
        }
        m_fading = !m_fadingList.empty();
        m_fadeStart = Clock::now();
    }
}

void CRecall::StepFade(Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - m_fadeStart).count();
    double x = std::min(1.0, elapsed / m_settings.fadeSeconds);
    std::vector<std::size_t> still;
    // Past the budget of steps a turn, each control steps on every n-th turn only, in turns of its own: the
    // host's echoes of many controls would come faster than the bridge reads them. The last step goes for all.
    const std::size_t every =
        (m_fadingList.size() + m_settings.fadeBudget - 1) / std::max<std::size_t>(m_settings.fadeBudget, 1);
    std::size_t place = 0;
    for (std::size_t k : m_fadingList) {
        CTarget& t = m_targets[k];
        if (t.state != State::Fading) {
            continue;
        }
        std::int32_t v =
            x >= 1.0 ? t.want : static_cast<std::int32_t>(std::lround(t.from + (t.want - t.from) * x));
        const bool turn = every <= 1 || (m_ticks + place++) % every == 0;
        if (v != t.last && (turn || x >= 1.0)) {
            Send(t, v);
            t.last = v;
        }
        if (x >= 1.0) {
            // The exact value went: from here it is a set like any other, sent again while its echo is missing.
            t.state = State::Sent;
            t.attempts = 1;
            t.sentAt = now;
            ++m_inWindow;
            m_sent.push_back(k);
        } else {
            still.push_back(k);
        }
    }
    m_fadingList = std::move(still);
    m_fading = !m_fadingList.empty();
}

void CRecall::StepStage(Clock::time_point now) {
    std::vector<std::size_t> still;
    still.reserve(m_sent.size());
    for (std::size_t k : m_sent) {
        CTarget& t = m_targets[k];
        if (t.state != State::Sent) {
            continue;  // touched meanwhile
        }
        if (Equal(t)) {
            t.state = State::Done;
            --m_inWindow;
            continue;
        }
        if (now - t.sentAt >= m_settings.resend) {
            if (t.attempts >= m_settings.attempts) {
                t.state = State::Refused;
                --m_inWindow;
                continue;
            }
            ++t.attempts;
            Send(t, t.want);
        }
        still.push_back(k);
    }
    m_sent = std::move(still);
    Refill();
    if (m_fading) {
        StepFade(now);
    }
}

void CRecall::PostRefill() {
    if (m_refillPosted || m_nextWaiting >= m_targets.size()) {
        return;
    }
    m_refillPosted = true;
    std::weak_ptr<bool> alive = m_alive;
    boost::asio::post(m_bridge.Io(), [this, alive] {
        if (!alive.expired()) {
            m_refillPosted = false;
            if (m_running && m_stageBegun) {
                Refill();
            }
        }
    });
}

void CRecall::Refill() {
    while (m_inWindow < m_settings.window && m_nextWaiting < m_targets.size()) {
        std::size_t k = m_nextWaiting;
        CTarget& t = m_targets[k];
        if (t.state != State::Waiting) {
            ++m_nextWaiting;
            continue;
        }
        // A value the mirror is reading again is not known to differ: sent on a guess, a selector would
        // select again what is already there. It is waited for, at most `settle`.
        std::int32_t raw = 0;
        std::string text;
        if (!Current(t, raw, text)) {
            auto now = Clock::now();
            if (m_unknownSince == Clock::time_point{}) {
                m_unknownSince = now;
            }
            if (now - m_unknownSince < m_settings.settle) {
                break;
            }
        }
        m_unknownSince = {};
        ++m_nextWaiting;
        if (Equal(t)) {
            t.state = State::Skipped;
            continue;
        }
        t.state = State::Sent;
        t.attempts = 1;
        Send(t, t.want);
        m_stageSent = true;
        ++m_inWindow;
        m_sent.push_back(k);
    }
}

void CRecall::Tick() {
    ++m_ticks;
    m_late = std::max(m_late, Clock::time_point(Clock::now()) - m_due);
    for (;;) {
        auto now = Clock::now();
        if (!m_stageBegun) {
            // What the mirror says decides what is sent: a selector sent on a stale value would select again
            // (a program's parameters back to the program's), so a mirror that is mending itself (values read
            // again after lost pushes) is waited for, at most `settle`.
            if (m_stage == 0 && !m_bridge.Settled() && now - m_start < m_settings.settle) {
                break;
            }
            if (m_stageSent) {
                // The last stage's selectors changed the tree or its values: wait until the bridge holds the
                // new tree and nothing has changed for a while, at most `settle`.
                bool quiet = now - m_stageEnd >= m_settings.quiet &&
                             now - m_lastStructure >= m_settings.quiet &&
                             now - m_lastValue >= m_settings.quiet && m_bridge.Settled();
                if (!quiet && now - m_stageEnd < m_settings.settle) {
                    break;
                }
                // A performance switched: its chain may come later than its echo (its declaration lost). Once
                // the chains were made the snapshot's, what is not there will not come.
                const bool chainsMade = m_settings.withPlugIns && m_plugInStage != PlugIns::Before;
                if (m_stage == 2 && !chainsMade && !PlugInsThere() && now - m_stageEnd < m_settings.plugIns) {
                    break;
                }
            }
            m_stageSent = false;
            if (m_stage == 2 && m_plugInStage != PlugIns::Done) {
                if (!StepPlugIns(now)) {
                    break;
                }
                if (m_plugInsSent) {
                    // The new chains are waited for as a stage's echoes are, before their programs go.
                    m_stageSent = true;
                    m_stageEnd = now;
                    continue;
                }
            }
            BeginStage();
            m_stageBegun = true;
        }
        StepStage(now);
        if (m_nextWaiting < m_targets.size() || !m_sent.empty() || m_fading) {
            break;
        }
        m_stageEnd = now;
        m_stageBegun = false;
        if (++m_stage >= kStages) {
            Finish(false);
            return;
        }
    }
    Schedule();
}

void CRecall::Finish(bool cancelled) {
    m_running = false;
    m_timer.cancel();
    CRecallReport r;
    r.name = m_snapshot.name;
    r.cancelled = cancelled;
    r.plugIns = m_goneOrOther;
    r.loaded = m_loaded;
    r.unloaded = m_unloaded;
    r.couldNot = m_couldNot;
    r.seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    r.sends = m_sends;
    r.ticks = m_ticks;
    r.lateMs = std::chrono::duration<double, std::milli>(m_late).count();
    for (const CTarget& t : m_targets) {
        const std::string& path = m_snapshot.controls[t.saved].path;
        switch (t.state) {
            case State::Done:
                ++r.restored;
                break;
            case State::Skipped:
                ++r.skipped;
                break;
            case State::Missing:
                ++r.unreached;
                Note(r.missing, path);
                break;
            case State::Refused:
                ++r.unreached;
                Note(r.refused, path);
                break;
            case State::Stopped:
                ++r.stopped;
                break;
            case State::Waiting:
            case State::Fading:
            case State::Sent:
                break;  // cancelled before it was done
        }
    }
    std::weak_ptr<bool> alive = m_alive;
    // Posted: the one told may let this recall go.
    boost::asio::post(m_bridge.Io(), [alive, done = m_done, r = std::move(r)] {
        if (done) {
            done(r);
        }
    });
}

}  // namespace qvbridge
