#include "control_search.h"

#include <algorithm>

namespace qvclient {

namespace {

using CPNS::Osc::kInfoExact;
using CPNS::Osc::kInfoFirst;
using CPNS::Osc::kInfoNext;

// More controls of one kind than an input can declare: a device that never ends its list is cut off here.
constexpr int kMaxControlsPerKind = 65536;

}  // namespace

CControlSearch::CControlSearch(const std::vector<CRemoteInput*>& inputs) {
    m_chains.reserve(inputs.size() * 3);
    for (CRemoteInput* input : inputs) {
        for (std::int32_t kind : {kModifier, kSelector, kText}) {
            m_chains.push_back(CChain{});
            m_chains.back().input = input;
            m_chains.back().kind = kind;
        }
    }
}

// Follows the chain as far as it is known: true when it is whole (its end answered, or a control repeated:
// a device whose "next" would never end). `tip` is where it stops otherwise.
bool CControlSearch::Walk(const CChain& chain, std::vector<std::int32_t>& order, std::int32_t& tip) {
    order.clear();
    if (!chain.first) {
        return true;  // the kind has no control
    }
    std::set<std::int32_t> seen;
    std::int32_t at = *chain.first;
    for (;;) {
        if (!seen.insert(at).second || order.size() >= static_cast<std::size_t>(kMaxControlsPerKind)) {
            return true;
        }
        order.push_back(at);
        auto link = chain.next.find(at);
        if (link == chain.next.end()) {
            tip = at;
            return false;
        }
        if (!link->second) {
            return true;
        }
        at = *link->second;
    }
}

void CControlSearch::Plan(CChain& chain) {
    const std::int32_t in = chain.input->number;
    if (!chain.firstAnswered) {
        m_round.push_back({&chain, {in, chain.kind, kInfoFirst, 0}});
        return;
    }
    std::vector<std::int32_t> order;
    std::int32_t tip = 0;
    if (Walk(chain, order, tip)) {
        chain.complete = true;
        return;
    }
    // The next of every control known and not yet asked: the tip's, and those of controls found by number,
    // which the chain reaches later.
    for (const auto& [number, control] : chain.known) {
        if (chain.asked.insert(number).second) {
            m_round.push_back({&chain, {in, chain.kind, kInfoNext, number}});
        }
    }
    // Numbers on the sides of what is known, not asked before.
    const std::int32_t low = chain.known.begin()->first;
    const std::int32_t high = chain.known.rbegin()->first;
    const int sides = (chain.sideDone[0] ? 0 : 1) + (chain.sideDone[1] ? 0 : 1);
    for (int side = 0; side < 2 && sides > 0; ++side) {
        std::int32_t planned = 0;
        for (std::int32_t k = 1;
             !chain.sideDone[side] && planned < chain.width / sides && k <= 4 * chain.width; ++k) {
            const std::int32_t number = side == 0 ? low - k : high + k;
            if (number < 0 || number > 0xFFFF) {
                break;
            }
            if (chain.known.count(number) == 0 && chain.probed.insert(number).second) {
                m_round.push_back({&chain, {in, chain.kind, kInfoExact, number}, side});
                ++planned;
            }
        }
        if (planned == 0) {
            chain.sideDone[side] = true;
        }
    }
    chain.width = std::min(chain.width * 2, 64);
}

void CControlSearch::CloseRound() {
    for (const auto& [side, whole] : m_sideWhole) {
        side.first->sideDone[side.second] = side.first->sideDone[side.second] || !whole;
    }
    m_sideWhole.clear();
    m_round.clear();
}

std::vector<CControlSearch::CAsk> CControlSearch::Round() {
    CloseRound();
    for (CChain& chain : m_chains) {
        if (!chain.complete) {
            Plan(chain);
        }
    }
    std::vector<CAsk> asks;
    asks.reserve(m_round.size());
    for (const CPlanned& p : m_round) {
        asks.push_back(p.ask);
    }
    return asks;
}

void CControlSearch::Answer(std::size_t k, std::optional<CRemoteControl> control) {
    if (k >= m_round.size()) {
        return;
    }
    const CPlanned& p = m_round[k];
    CChain& chain = *p.chain;
    if (p.ask.mode == kInfoFirst) {
        chain.firstAnswered = true;
        chain.first = control ? std::optional(control->number) : std::nullopt;
    } else if (p.ask.mode == kInfoNext) {
        chain.next[p.ask.number] = control ? std::optional(control->number) : std::nullopt;
    } else {
        auto [at, added] = m_sideWhole.emplace(std::pair(&chain, p.side), true);
        at->second = at->second && control.has_value();
    }
    if (control) {
        const std::int32_t number = control->number;
        chain.known.insert_or_assign(number, std::move(*control));
    }
}

void CControlSearch::Finish() {
    for (CChain& chain : m_chains) {
        CRemoteInput& input = *chain.input;
        if (chain.kind == kModifier) {
            input.controls.clear();
        }
        std::vector<std::int32_t> order;
        std::int32_t tip = 0;
        Walk(chain, order, tip);
        for (std::int32_t number : order) {
            input.controls.push_back(chain.known.at(number));
        }
        if (chain.kind == kText) {
            // In the input's own order (its table), not grouped by kind.
            input.Reindex();
            input.explored = true;
        }
    }
}

}  // namespace qvclient
