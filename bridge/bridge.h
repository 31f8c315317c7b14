// quorvantis-bridge as a whole: the host sessions with their mirrors, the readable address space laid out
// over them, and the servers that serve it (OSCQuery over HTTP and WebSocket, plain OSC over UDP, DNS-SD),
// all on one event loop. A host's change fans out once to every listener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "address_space.h"
#include "guess_limit.h"
#include "host_session.h"
#include "namespace_json.h"
#include "options.h"

namespace qvbridge {

class COscServer;
class COscQueryServer;
class CDnsSd;
namespace midi {
class CMidiService;
}
class CSnapshotService;

inline constexpr std::size_t kMaxPatternMatches = 4096;

class CBridge {
  public:
    CBridge(boost::asio::io_context& io, COptions options);
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    // Opens the servers and starts the host sessions; false with the reason.
    bool Start(std::string& error);
    // Says goodbye to the hosts and closes everything; the loop then runs out.
    void Stop();
    // Why the bridge stopped on its own (a host refused the token); empty while it runs or when it was
    // stopped.
    const std::string& Failure() const { return m_failure; }

    // A set from a client on a readable address: empty when it went to the host, else why not.
    std::string Set(const std::string& address, const CArg& arg);
    // The addresses a message's address names: itself, or those its OSC pattern matches (at most
    // kMaxPatternMatches; more is an error, in `why`).
    std::vector<std::string> Resolve(const std::string& address, std::string& why) const;
    // Whether the address is a trigger: a message without arguments sets it rather than asking its value.
    bool Triggers(const std::string& address) const;
    // A command for the control at its own readable address: empty when it went to the host, else why not.
    std::string Send(const std::string& address, const CCommand& command);
    // MIDI controllers; null when the bridge serves none.
    midi::CMidiService* Midi() const { return m_midi.get(); }
    // The MIDI learn state or mappings changed: their nodes' listeners hear of it.
    void MidiChanged();
    // The values that a node reports, its own and its sub-addresses' (for feedback and queries).
    std::vector<std::pair<std::string, CValue>> ValuesOf(const std::string& address) const;

    CNamespaceView View() const { return CNamespaceView{m_space, m_mirrors, m_state}; }
    const CAddressSpace& Space() const { return m_space; }
    const COptions& Options() const { return m_options; }
    // Wrong guesses of the token, over HTTP and OSC together.
    CGuessLimit& Guesses() { return m_guesses; }
    CPNS::Osc::CNetAddress HttpAddress() const;
    CPNS::Osc::CNetAddress OscAddress() const;
    // The machine's DNS-SD name ("studio.local") once the bridge is announced, else empty.
    std::string AnnouncedHost() const;
    // Every host read whole and nothing under way, announcements included.
    bool Settled() const;
    // Loop thread. Announcements of earlier layouts not yet sent to the WebSocket clients.
    std::size_t AnnouncementsWaiting() const { return m_announcements.size(); }
    const std::vector<std::unique_ptr<CHostSession>>& Hosts() const { return m_hosts; }
    boost::asio::io_context& Io() { return m_io; }
    CSnapshotService& Snapshots() { return *m_snapshots; }
    // The snapshot folder's names changed: their nodes are laid out again.
    void SnapshotsChanged() { OnStructure(); }
    // The snapshot last recalled, shown at /bridge/snapshot/current.
    void SetCurrentSnapshot(const std::string& name);

  private:
    void OnStructure();
    void Rebuild();
    // A layout after `wait`, unless one is due sooner.
    void PostRebuild(std::chrono::steady_clock::duration wait);
    // One slice of the announcements waiting, the rest on a later loop turn.
    void AnnounceSlice();
    void PostAnnounce(std::chrono::steady_clock::duration after);
    void OnValue(std::size_t host, std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number);
    void OnLearn(std::size_t host, std::int32_t dev, std::int32_t in, std::int32_t number);
    void SetLearning(bool on);
    void RenewLearning();
    // Sends a node's values to every listener (WebSocket) and feedback destination (OSC).
    void FanOut(const std::string& address);

    boost::asio::io_context& m_io;
    COptions m_options;
    CGuessLimit m_guesses;
    std::vector<std::unique_ptr<CHostSession>> m_hosts;
    std::vector<const CMirror*> m_mirrors;
    CAddressSpace m_space;
    CBridgeState m_state;
    std::unique_ptr<COscServer> m_osc;
    std::unique_ptr<COscQueryServer> m_http;
    std::unique_ptr<CDnsSd> m_dnsSd;
    std::unique_ptr<midi::CMidiService> m_midi;
    std::unique_ptr<CSnapshotService> m_snapshots;
    boost::asio::steady_timer m_learningTimer;
    boost::asio::steady_timer m_rebuildTimer;
    // The announcements of every layout not yet sent, oldest first. An added node is made when its turn
    // comes, from the tree as it is then.
    struct CAnnouncement {
        enum class Kind { Removed, Renamed, Added, Changed };
        Kind kind;
        std::string address;  // a rename's new address
        std::string from;     // a rename's old address
        bool sub = false;     // a value sub-address: only for the clients that asked for them
        bool told = false;    // an added node already announced by path (a piece of a larger subtree)
    };
    std::deque<CAnnouncement> m_announcements;
    boost::asio::steady_timer m_announceTimer;
    bool m_announcePosted = false;
    int m_announceWaits = 0;  // slices put off in a row for a client's backlog
    std::chrono::steady_clock::duration m_lastRebuild{};
    bool m_rebuildPosted = false;
    std::chrono::steady_clock::time_point m_rebuildDue;
    bool m_stopped = false;
    std::string m_failure;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qvbridge
