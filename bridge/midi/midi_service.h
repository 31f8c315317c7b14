// MIDI controllers in the bridge: the ports (--midi-in, --midi-out), the map (--midi-map) with learn and
// forget, feedback of host changes to the outputs, and what GET /bridge/midi and the /bridge/midi nodes show.
// Everything but the ports' input runs on the bridge's loop thread; input is posted to it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "midi_mapper.h"
#include "midi_ports.h"

namespace qvbridge {
class CBridge;
}

namespace qvbridge::midi {

// At most one feedback message per control in this window; a later change goes out when it ends.
inline constexpr auto kFeedbackWindow = std::chrono::milliseconds(20);
// How often ports that went away are closed, and ports that are missing looked for again.
inline constexpr auto kReopenEvery = std::chrono::seconds(1);

class CMidiService : public CTarget {
  public:
    CMidiService(boost::asio::io_context& io, CBridge& bridge);
    ~CMidiService() override;

    // Opens the ports; a port that is missing is said and looked for again until it comes.
    void Start();
    void Stop();

    // A host change of the control at path (its own address).
    void OnValue(const std::string& path);
    // After a layout: once every host is read, bindings whose paths are not there are said, once.
    void OnLayout();

    // Learn and forget; empty when done, else why not. An empty path learns the control touched in the
    // host's window while its learning is on.
    std::string Learn(const std::string& path);
    std::string Forget(const std::string& path);
    // The path being learnt ("" for the touched control), nothing when not learning.
    std::optional<std::string> Learning() const { return m_mapper.Learning(); }
    // The mappings in the file's form.
    std::string MappingsText() const;
    // Ports, installed drivers, the back-end, learning and mappings: GET /bridge/midi.
    nlohmann::ordered_json Status() const;

    // CTarget, over the bridge's address space and mirrors.
    std::optional<CControlView> Control(const std::string& path) const override;
    std::string Set(const std::string& path, std::int32_t value) override;
    std::string Touched() const override;

  private:
    void OnMessage(std::size_t port, const COutMessage& message);
    void Changed();
    void Save();
    void SendFeedback(const std::string& path);
    void Reopen();

    boost::asio::io_context& m_io;
    CBridge& m_bridge;
    CMapper m_mapper;
    CDecoder m_decoder;
    std::unique_ptr<CMidiPorts> m_ports;
    boost::asio::steady_timer m_reopenTimer;
    std::vector<std::string> m_missingSaid;
    bool m_pathsChecked = false;
    bool m_stopped = false;
    struct CFeedback {
        Clock::time_point last{};
        std::unique_ptr<boost::asio::steady_timer> timer;
        bool due = false;
    };
    std::map<std::string, CFeedback> m_feedback;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qvbridge::midi
