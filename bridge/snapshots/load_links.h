// Which item of a track's load list loaded a plug-in that stands in the tree. Nothing the host publishes
// says it (the tree names a plug-in by its title, the list by the plug-in's name), so the bridge keeps what
// it saw: a load sent to a track, then a plug-in that came under that track; or a snapshot whose plug-in
// stands where and as it stood when saved. A link lasts while its device stands with that title.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirror.h"

namespace qvbridge {

class CLoadLinks {
  public:
    using Clock = std::chrono::steady_clock;

    // A load of the list's item `item` (its text) went to the track device `track` of host `host`.
    void Sent(const CMirror& mirror, std::size_t host, std::int32_t track, std::string item,
              Clock::time_point now = Clock::now());
    // A plug-in stands where a snapshot had it, with its title: the snapshot's link holds for it again.
    void Adopt(std::size_t host, std::int32_t dev, std::string title, std::string item);
    // The tree changed: a plug-in that came under a track with a load waiting takes that load (the oldest
    // first); links of devices gone, or of another title now, are dropped; loads waited for too long go.
    void OnTree(const std::vector<const CMirror*>& mirrors, Clock::time_point now = Clock::now());
    // The item that loaded the plug-in device `dev`, while it has `title`; empty when not known.
    std::string Of(std::size_t host, std::int32_t dev, const std::string& title) const;

    // A plug-in's title as the tree shows it: its main input's caption.
    static std::string TitleOf(const CMirrorDevice& device);

  private:
    struct CLink {
        std::string title, item;
    };
    struct CPending {
        std::size_t host = 0;
        std::int32_t track = 0;
        std::string item;
        std::set<std::int32_t> before;  // the track's plug-in devices when the load went
        Clock::time_point until;
    };
    std::map<std::pair<std::size_t, std::int32_t>, CLink> m_links;
    std::deque<CPending> m_pending;
};

// How long a load is waited for before it is no longer taken to explain a plug-in that comes.
inline constexpr std::chrono::seconds kLoadWitnessed{10};

}  // namespace qvbridge
