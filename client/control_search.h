// How a controller finds the controls of a device's inputs with /chai/info, without doing any I/O itself:
// it says which requests a round should send, takes each one's answer, and in the end puts every input's
// controls in place. Each kind of each input is a chain (first, then next from each control, as the host
// walks its table); the chain is followed from every control already known at once, and controls not yet on
// it are looked for by number around those known (exact), so that a run of closely numbered controls comes
// in a few rounds however many controls there are.
//
// Threads: none of its own; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "remote_tree.h"

namespace qvclient {

class CControlSearch {
  public:
    // One /chai/info request: its input, kind, navigation mode and number.
    struct CAsk {
        std::int32_t in = 0;
        std::int32_t kind = 0;
        std::int32_t mode = 0;
        std::int32_t number = 0;
    };

    // The inputs stay the caller's and must outlive the search.
    explicit CControlSearch(const std::vector<CRemoteInput*>& inputs);

    // The requests of the next round, after the answers of the last; empty when the search is over.
    std::vector<CAsk> Round();
    // The answer to ask k of the round: the control the reply describes, or none (the end, or no such
    // number).
    void Answer(std::size_t k, std::optional<CRemoteControl> control);
    // Puts each input's controls in place, in the input's order, and marks it explored.
    void Finish();

  private:
    struct CChain {
        CRemoteInput* input = nullptr;
        std::int32_t kind = 0;
        std::map<std::int32_t, CRemoteControl> known;              // by number, whoever found it
        std::map<std::int32_t, std::optional<std::int32_t>> next;  // next(number): the number, or the end
        std::set<std::int32_t> asked;                              // numbers whose next went out
        std::set<std::int32_t> probed;                             // numbers whose exact went out
        std::optional<std::int32_t> first;
        bool firstAnswered = false;
        bool complete = false;
        std::int32_t width =
            4;  // of the search around the known numbers, doubled while it finds only controls
        // A side (below the lowest known number, above the highest) whose last search missed a number is
        // searched no more: the run of numbers ends there, and the chain finds whatever lies beyond.
        bool sideDone[2] = {false, false};
    };
    struct CPlanned {
        CChain* chain;
        CAsk ask;
        int side = 0;  // of an exact search: 0 below, 1 above
    };

    static bool Walk(const CChain& chain, std::vector<std::int32_t>& order, std::int32_t& tip);
    void Plan(CChain& chain);
    void CloseRound();

    std::vector<CChain> m_chains;
    std::vector<CPlanned> m_round;
    std::map<std::pair<CChain*, int>, bool> m_sideWhole;  // each side searched this round: found all
};

}  // namespace qvclient
