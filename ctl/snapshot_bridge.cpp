// quorvantis-ctl snapshot through quorvantis-bridge: each command one message to the bridge's plain OSC port,
// and the answer it waits for (a recall's when it is done, with what it did to the chains).
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "snapshot_parts.h"
#include "udp_port.h"

namespace qvctl::snapshot {

namespace {

// A message of texts and an optional float (the wire codec writes no floats: the host's protocol has none).
std::vector<std::uint8_t> Message(const std::string& address, const std::vector<std::string>& texts,
                                  std::optional<float> number = std::nullopt) {
    // Writes the OSC layout: address, type tags, then arguments, each a multiple of 4 bytes long.
    std::vector<std::uint8_t> out;
    auto padded = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        // Adds 1 to 4 zero bytes, so a text always ends in at least one: 5 characters become 8
        // bytes, and 4 also become 8. Counting from text.size() is enough because `out` was
        // already a multiple of 4 long.
        out.resize(out.size() + 4 - text.size() % 4, 0);
    };
    padded(address);
    // One "s" for each text and an "f" for the number, in the order the arguments follow: two
    // texts and a number give ",ssf".
    padded("," + std::string(texts.size(), 's') + (number ? "f" : ""));
    for (const std::string& t : texts) {
        padded(t);
    }
    if (number) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &*number, sizeof bits);
        // OSC numbers are big-endian, so the highest byte goes first whatever the machine's own
        // order: 1.0 is sent as 3F 80 00 00.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return out;
}

// Owns the UDP port to the bridge and turns a request and its answer into one blocking call.
// Failures to connect, send or get an answer in time are thrown as NoHost, and an error the bridge
// reports as HostError.
class CBridgeLink {
  public:
    explicit CBridgeLink(const CPNS::Osc::CNetAddress& bridge) : m_bridge(bridge) {
        std::string error;
        m_port = CUdpPort::Connect(bridge, error);
        if (m_port == nullptr) {
            throw Failed(CCtlError::Kind::NoHost,
                         "cannot reach the bridge at " + bridge.ToString() + ": " + error);
        }
    }
    CBridgeLink(const CBridgeLink&) = delete;
    CBridgeLink& operator=(const CBridgeLink&) = delete;

    // Sends `request` and waits for the answer `answer` about `name` (its first argument), or the bridge's
    // error about the request's address.
    // Messages `also` about `name` that come before the answer go to `heard`.
    CReply Ask(const std::vector<std::uint8_t>& request, const std::string& requestAddress,
               const std::string& answer, const std::optional<std::string>& name,
               std::chrono::milliseconds wait, const std::string& also = {},
               const std::function<void(const CReply&)>& heard = nullptr) {
        std::string error;
        // UDP has no handshake, so a closed port shows up only as a refusal of a send or a later
        // receive; both are checked.
        const CUdpPort::Result sent = m_port->Send(request, error);
        if (sent == CUdpPort::Result::Refused) {
            throw Failed(CCtlError::Kind::NoHost, "no bridge at " + m_bridge.ToString() + " (port closed)");
        }
        if (sent == CUdpPort::Result::Failed) {
            throw Failed(CCtlError::Kind::NoHost, "cannot send to the bridge: " + error);
        }
        auto end = Clock::now() + wait;
        std::vector<std::uint8_t> buffer;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // The cast rounds down, so with less than a millisecond left it gives 0; the wait is
            // kept at 1 ms or more.
            const CUdpPort::Result got =
                m_port->Receive(std::max(left, std::chrono::milliseconds(1)), buffer, error);
            if (got == CUdpPort::Result::Refused) {
                throw Failed(CCtlError::Kind::NoHost,
                             "no bridge at " + m_bridge.ToString() + " (port closed)");
            }
            // A receive that brought nothing goes back to the deadline check instead of ending the
            // wait.
            if (got != CUdpPort::Result::Done || buffer.empty()) {
                continue;
            }
            // One datagram may decode to several messages. They are taken in order, and those
            // behind the answer are not looked at.
            for (CReply& m : DecodeDatagram(buffer)) {
                // Only an error that names this request's address ends the wait; one about another
                // request is passed over.
                if (m.address == "/bridge/error" && m.args.size() == 2 && m.args[0].s == requestAddress) {
                    throw Failed(CCtlError::Kind::HostError, m.args[1].s);
                }
                // Keeps an answer about another name from being taken for this one. Without a
                // name, as for the list, the address alone decides.
                const bool about = !name || (!m.args.empty() && m.args[0].s == *name);
                if (m.address == answer && about) {
                    return m;
                }
                if (heard && m.address == also && about) {
                    heard(m);
                }
            }
        }
        throw Failed(CCtlError::Kind::NoHost, "no answer from the bridge at " + m_bridge.ToString());
    }

  private:
    CPNS::Osc::CNetAddress m_bridge;
    std::unique_ptr<CUdpPort> m_port;
};

}  // namespace

// Sends the command named by args[0] and prints its answer. List, save and delete return from
// their own branches; what is left is treated as a recall. o.bridge must be set, and args[1] must
// hold the name except for list. Returns 0, or 1 for a recall that was not complete.
int ThroughBridge(const COptions& o, std::ostream& out) {
    CBridgeLink bridge(*o.bridge);
    const std::string& what = o.args[0];
    const std::string address = "/bridge/snapshot/" + what;
    // The request is sent once, so the time of all attempts goes into a single wait: 500 ms and 3
    // attempts give 1500 ms.
    const std::chrono::milliseconds wait = o.replyTimeout * o.attempts;
    if (what == "list") {
        // The list's answer comes back at the request's own address, and each of its arguments is
        // a snapshot name.
        CReply r = bridge.Ask(Message(address, {}), address, address, std::nullopt, wait);
        nlohmann::json names = nlohmann::json::array();
        for (const auto& a : r.args) {
            if (o.json) {
                names.push_back(a.s);
            } else {
                out << a.s << "\n";
            }
        }
        if (o.json) {
            out << nlohmann::json{{"snapshots", names}}.dump() << "\n";
        }
        return 0;
    }
    const std::string& name = o.args[1];
    if (what == "save") {
        std::vector<std::string> args{name};
        if (o.args.size() > 2) {
            args.push_back(o.args[2]);
        }
        CReply r = bridge.Ask(Message(address, args), address, "/bridge/snapshot/saved", name, wait);
        // Argument 0 is the name that Ask has matched; the count follows it.
        std::int32_t count = r.Int(1);
        if (o.json) {
            out << nlohmann::json{{"name", name}, {"controls", count}}.dump() << "\n";
        } else {
            out << "saved \"" << name << "\": " << count << " controls\n";
        }
        return 0;
    }
    if (what == "delete") {
        // The answer itself is not needed: Ask returns only when the deletion was confirmed, and
        // throws otherwise.
        bridge.Ask(Message(address, {name}), address, "/bridge/snapshot/deleted", name, wait);
        if (o.json) {
            out << nlohmann::json{{"name", name}, {"deleted", true}}.dump() << "\n";
        } else {
            out << "deleted \"" << name << "\"\n";
        }
        return 0;
    }
    // A recall answers when it is done: the fade, and the echoes after it.
    auto recallWait =
        wait + std::chrono::milliseconds(static_cast<long>(o.fade * 1000)) + std::chrono::seconds(60);
    std::vector<std::string> args{name};
    if (o.withPlugIns) {
        args.push_back("--with-plugins");
    }
    CChains chains;
    // A fade of 0 is left out of the message rather than sent as a number. recallWait covers the
    // fade as well: 2.5 s adds 2500 ms to the usual wait and the 60 s. Reports on plug-ins reach
    // the callback while Ask still waits for the final answer.
    CReply r = bridge.Ask(Message(address, args, o.fade > 0 ? std::optional<float>(o.fade) : std::nullopt),
                          address, "/bridge/snapshot/recalled", name, recallWait, "/bridge/snapshot/plugins",
                          [&](const CReply& m) {
                              // Starts at 1 because argument 0 is the snapshot's name.
                              for (std::size_t k = 1; k < m.args.size(); ++k) {
                                  const std::string& line = m.args[k].s;
                                  if (line.starts_with("loaded ")) {
                                      // 7 and 9 are the lengths of the prefixes, blank included,
                                      // so what stays is the rest of the line.
                                      chains.loaded.push_back(line.substr(7));
                                  } else if (line.starts_with("unloaded ")) {
                                      chains.unloaded.push_back(line.substr(9));
                                  } else {
                                      // A line with neither prefix counts as something that could
                                      // not be done, and makes the command return 1.
                                      chains.couldNot.push_back(line);
                                  }
                              }
                          });
    // The five numbers follow the name in the answer, in this order; the last is a flag.
    nlohmann::json report = {{"name", name},          {"restored", r.Int(1)}, {"skipped", r.Int(2)},
                             {"unreached", r.Int(3)}, {"stopped", r.Int(4)},  {"cancelled", r.Int(5) != 0}};
    if (o.json) {
        if (o.withPlugIns) {
            chains.AddTo(report);
        }
        out << report.dump() << "\n";
    } else {
        out << "recalled \"" << name << "\": " << r.Int(1) << " restored, " << r.Int(2) << " already so, "
            << r.Int(3) << " not reached"
            << (r.Int(4) > 0 ? ", " + std::to_string(r.Int(4)) + " touched" : "")
            << (r.Int(5) != 0 ? " (cancelled by another recall)" : "") << "\n";
        chains.Print(out);
    }
    // Controls not reached or plug-in changes that could not be made give 1. Controls that were
    // already so, touched ones and a cancelled recall do not change the result by themselves.
    return r.Int(3) > 0 || !chains.couldNot.empty() ? 1 : 0;
}

}  // namespace qvctl::snapshot
