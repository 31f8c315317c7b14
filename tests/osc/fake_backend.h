// A library stand-in for the transport's tests: it records what each link was sent and answers the way the
// controller side does, for one device (dev 1) with one input (1).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "osc/backend.h"

namespace osc_test {

class CFakeBackend : public CPNS::Osc::IOscBackend {
  public:
    struct CSent {
        int link;
        CPNS::Osc::COscRequest request;
    };

    std::unique_ptr<CPNS::Osc::IOscLink> Connect(Deliver deliver) override;
    std::unique_ptr<CPNS::Osc::IOscLink> Connect(std::shared_ptr<CPNS::Remote::CMessageSink> sink,
                                                 std::uint64_t peer) override;

    // Sends a message to every live link as the library would (a push, or a reply with the given tag): links
    // of one sink get it in one Push call.
    void Push(const CPNS::Remote::CMessage& message);
    std::vector<CSent> Sent();
    int Links();
    int LinksMade();

    bool autoReply = true;
    // Requests answered on a thread of their own (as the library's network thread does when the receiving
    // thread cannot take its lock), before Send returns.
    std::function<bool(const CPNS::Osc::COscRequest&)> answerElsewhere;
    bool refuseLinks = false;

  private:
    friend class CFakeLink;
    void Record(int link, const CPNS::Osc::COscRequest& request);
    void Forget(int link);

    std::mutex m_mutex;
    std::vector<CSent> m_sent;
    struct CLinkEntry {
        int id;
        Deliver deliver;
        std::shared_ptr<CPNS::Remote::CMessageSink> sink;  // null: made with a deliver function
        std::uint64_t peer;
    };
    std::vector<CLinkEntry> m_links;
    int m_made = 0;
};

}  // namespace osc_test
