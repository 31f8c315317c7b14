// Snapshots as the bridge serves them: the folder, the one recall under way, and the ways to reach them:
// plain OSC (/bridge/snapshot/save, recall, delete, list; answers as feedback), HTTP (GET /bridge/snapshots,
// POST /bridge/snapshots/save, recall, delete) and the nodes of the address space (/bridge/snapshot/...,
// one per snapshot with its recall trigger).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "address_space.h"
#include "load_links.h"
#include "oscquery_server.h"
#include "recall.h"
#include "store.h"
#include "values.h"

namespace qvbridge {

class CBridge;

inline constexpr const char* kSnapshotNode = "/bridge/snapshot";
inline constexpr const char* kSnapshotHttp = "/bridge/snapshots";

class CSnapshotService {
  public:
    using Reply = std::function<void(const std::vector<std::uint8_t>&)>;
    using Answer = std::function<void(CHttpResponse)>;

    CSnapshotService(CBridge& bridge, std::filesystem::path folder);
    ~CSnapshotService();

    // The names of the readable snapshots, for the address space.
    const std::vector<std::string>& Names() const { return m_names; }
    const qvsnap::CSnapshotStore& Store() const { return m_store; }

    // Why a save must wait (a host is still being read: half a tree would be saved as if it were the whole),
    // or empty.
    std::string Busy() const;
    // Saves what is under `subtree`; the number of controls saved, or false with the reason (`badInput` set
    // when the request, not the folder, is at fault).
    bool Save(const std::string& name, const std::string& subtree, std::size_t& count, std::string& error,
              bool* badInput = nullptr);
    // Starts a recall, replacing one under way; `then` has its report.
    bool Recall(const std::string& name, double fadeSeconds, bool withPlugIns,
                std::function<void(const CRecallReport&)> then, std::string& error, bool* badInput = nullptr);
    bool Delete(const std::string& name, std::string& error, bool* badInput = nullptr);
    // Reads the folder again: its nodes follow files that other programs wrote.
    nlohmann::ordered_json ListJson();

    // A plain OSC message to /bridge/snapshot...: true when it was one of ours (answered to `reply`, the
    // sender, or `feedback`, every feedback destination).
    bool OnOsc(const CMessage& m, const Reply& reply, const Reply& feedback);
    // An HTTP request under /bridge/snapshots: true when it was one of ours; `answer` is called once, at once
    // or when a recall ends.
    bool OnHttp(const CHttpRequest& request, Answer answer);
    // A set on one of the snapshot nodes: empty when done, else why not.
    std::string OnSet(const CNode& node, const CArg& arg);

    // The bridge stops: a recall under way ends (cancelled), sending nothing more.
    void Stop();
    // From the bridge: a client set a control, a value changed, the tree changed.
    void Touched(const CControlKey& key);
    void OnValue(const CControlKey& key);
    void OnStructure();
    // A load went to a track's load list (from any client): the plug-in that comes is that item's.
    void LoadSent(const CNode& node, std::int32_t item);

  private:
    void Reread();
    std::string NameOfTrigger(const CNode& node) const;

    CBridge& m_bridge;
    qvsnap::CSnapshotStore m_store;
    std::vector<std::string> m_names;
    CLoadLinks m_links;
    std::unique_ptr<CRecall> m_recall;
    std::uint64_t m_recallId = 0;
    std::function<void(const CRecallReport&)> m_then;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A report as JSON (HTTP) and as its OSC answers.
nlohmann::ordered_json ReportJson(const CRecallReport& report);

}  // namespace qvbridge
