// Bringing a snapshot back: by readable address, against the tree as it is now. Selectors that change other
// values go first, one stage after the other (banks, performances, programs), each waiting for its echoes and
// for the tree to be laid out again; then every other control, each sent only where it differs, a window of
// them at a time, and sent again while its echo does not come. With a fade, modifiers move from where they
// are to the snapshot's value in steps of the host's merge window, the last step exact. A control the user
// touches meanwhile is left where the user put it. Asked to (`withPlugIns`), it first makes each track's chain
// the snapshot's, after the performances and before the programs: it unloads what should not be there and
// loads what is missing, each by its load item, and waits for the tree to hold them. Otherwise it never
// loads or unloads a plug-in.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "address_space.h"
#include "load_links.h"
#include "plugin_plan.h"
#include "snapshot.h"

namespace qvbridge {

class CBridge;

struct CRecallSettings {
    double fadeSeconds = 0;                   // 0: at once
    std::chrono::milliseconds tick{20};       // the host's merge window: one change per control per tick
    std::size_t window = 1024;                // sets sent and not yet echoed
    std::size_t fadeBudget = 512;             // fade steps sent a turn, at most
    std::chrono::milliseconds resend{600};    // a set without its echo this long goes again
    int attempts = 6;                         // sends of one control before it counts as refused
    std::chrono::milliseconds settle{10000};  // at most, for the tree to settle after a stage of selectors
    std::chrono::milliseconds quiet{100};     // no change of the tree this long after a stage: it is settled
    // After a performance changed: at most this long for the snapshot's plug-ins to be there (a lost
    // declaration is found by the bridge's next look at the device list, every 2 s).
    std::chrono::milliseconds plugIns{4000};
    bool withPlugIns = false;  // make the chains the snapshot's: load and unload plug-ins
};

struct CRecallReport {
    std::string name;
    std::size_t restored = 0;          // sent and echoed with the snapshot's value
    std::size_t skipped = 0;           // already at the snapshot's value
    std::size_t unreached = 0;         // missing from the tree now, or refused
    std::size_t stopped = 0;           // touched by a user during the recall: left as the user set it
    std::vector<std::string> missing;  // addresses not in the tree (or no longer the same plug-in's)
    std::vector<std::string> refused;  // sent, and the host never showed the value
    std::vector<std::string> plugIns;  // plug-ins of the snapshot that are gone or another: "/Keys/EQ: gone"
    // With plug-ins: what was loaded ("/Keys/EQ", "/Keys/EQ: at position 2" where the host put it elsewhere),
    // what was unloaded, and what could not be done, with why ("/Keys/EQ: not loaded: …").
    std::vector<std::string> loaded, unloaded, couldNot;
    bool cancelled = false;  // a new recall took its place
    double seconds = 0;
    std::size_t sends = 0;  // sets sent, fade steps and resends included
    std::size_t ticks = 0;  // turns of the recall's beat (one a merge window)
    double lateMs = 0;      // the worst lateness of a turn against its beat
};

inline constexpr std::size_t kMaxReported = 64;  // addresses listed per kind in a report

class CRecall {
  public:
    using Done = std::function<void(const CRecallReport&)>;
    CRecall(CBridge& bridge, CLoadLinks& links, qvsnap::CSnapshot snapshot, CRecallSettings settings,
            Done done);
    ~CRecall();
    CRecall(const CRecall&) = delete;
    CRecall& operator=(const CRecall&) = delete;

    void Start();
    // Ends it now; the report says cancelled.
    void Cancel();
    // A user set this control: its fade, or its restore, ends where the user put it.
    void Touched(const CControlKey& key);
    // A value changed (an echo, or a user on the host).
    void OnValue(const CControlKey& key);
    // The tree changed.
    void OnStructure();
    bool Running() const { return m_running; }
    const std::string& Name() const { return m_snapshot.name; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class State { Waiting, Fading, Sent, Done, Skipped, Missing, Refused, Stopped };
    struct CTarget {
        std::size_t saved = 0;  // in m_snapshot.controls
        int stage = 3;
        CControlKey key{};
        State state = State::Waiting;
        std::int32_t want = 0;  // raw value or item
        int attempts = 0;
        Clock::time_point sentAt{};
        std::int32_t from = 0, last = 0;  // a fade's start and its last step
    };

    void Tick();
    void Schedule();
    // Resolves the stage's targets against the tree as it is now.
    void BeginStage();
    // Where the control stands: its raw value or item, or its text; false when it is not in the mirror.
    bool Current(const CTarget& t, std::int32_t& raw, std::string& text) const;
    bool Equal(const CTarget& t) const;
    // Every plug-in of the snapshot stands where it stood.
    bool PlugInsThere() const;
    void Send(CTarget& t, std::int32_t value);
    void StepStage(Clock::time_point now);
    // Sends the next waiting targets while the window has room.
    void Refill();
    // An echo made room in the window: it is filled again once this loop turn is over.
    void PostRefill();
    void StepFade(Clock::time_point now);
    void Finish(bool cancelled);

    // The chains' stage: false while it is under way.
    bool StepPlugIns(Clock::time_point now);
    // The chains under the snapshot's subtree as they stand, and what carries out a plan on them.
    void ReadChains();
    // A plug-in device that came under the track since `before`, read whole: its dev, else 0.
    // `coming`: a new device is there but not read yet.
    std::int32_t Arrived(std::size_t chain, const std::set<std::int32_t>& before, std::string& title,
                         int& position, bool& coming) const;
    std::set<std::int32_t> DevicesUnder(std::size_t chain) const;

    enum class PlugIns { Before, Unloading, Loading, Done };
    struct CChainLink {
        std::size_t host = 0;
        std::int32_t track = 0;
        CControlKey load{};
        std::vector<std::int32_t> devs;  // of its plug-ins, as in the chain's plugIns
        std::vector<CControlKey> unload;
    };
    struct CUnloading {
        std::size_t chain = 0, placed = 0;
        int attempts = 0;
        Clock::time_point sentAt{};
        bool done = false;
    };
    struct CLoading {
        std::size_t load = 0;  // in the plan
        std::set<std::int32_t> before;
        Clock::time_point sentAt{};
        int sends = 0;
    };
    PlugIns m_plugInStage = PlugIns::Done;
    std::vector<qvsnap::CChainNow> m_chains;
    std::vector<CChainLink> m_chainLinks;
    qvsnap::CPlugInPlan m_plan;
    std::vector<CUnloading> m_unloading;
    // One load at a time: the host picks the place, and the next place is free only once this one is taken.
    std::optional<CLoading> m_loading;
    std::size_t m_nextLoad = 0;
    bool m_plugInsSent = false;
    std::vector<std::string> m_loaded, m_unloaded, m_couldNot;

    CBridge& m_bridge;
    CLoadLinks& m_links;
    qvsnap::CSnapshot m_snapshot;
    CRecallSettings m_settings;
    Done m_done;
    std::vector<CTarget> m_targets;
    std::map<CControlKey, std::size_t> m_byKey;  // resolved targets of the stages begun
    std::vector<std::string> m_goneOrOther;      // plug-in addresses of the snapshot not there as they were
    int m_stage = -1;
    bool m_stageBegun = false;
    bool m_stageSent = false;               // the stage sent something: the next waits for the tree
    std::size_t m_stageFirst = 0;           // the stage's first target
    std::size_t m_nextWaiting = 0;          // where the window's refill goes on in m_targets
    std::vector<std::size_t> m_sent;        // targets sent and not yet echoed
    std::vector<std::size_t> m_fadingList;  // targets fading
    Clock::time_point m_start, m_stageEnd, m_lastStructure, m_lastValue, m_fadeStart;
    bool m_fading = false;
    std::size_t m_inWindow = 0;  // targets sent and not yet echoed, refused or touched
    bool m_refillPosted = false;
    Clock::time_point m_unknownSince{};  // since when the next target's value is not known
    bool m_running = false;
    boost::asio::steady_timer m_timer;
    Clock::time_point m_due;
    std::size_t m_sends = 0, m_ticks = 0;
    Clock::duration m_late{};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qvbridge
