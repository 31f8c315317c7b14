/*
 * OSC messages, HTTP requests and sets on address-space nodes are checked here, each in its own
 * way, and then meet in Save, Recall and Delete, which return false with a reason for the caller
 * to pass on. Saving captures the bridge's mirrors into a snapshot and writes it to the store.
 * Recalling loads a snapshot and hands it to a CRecall, whose report comes through a callback,
 * possibly long after the request has returned. m_names is the shared list of readable snapshots,
 * and the bridge is told after it changes. m_links follows the tree, so it is refreshed before a
 * capture or a running recall relies on it.
 */
#include "service.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cmath>

#include "bridge.h"
#include "capture.h"
#include "chai/wire/encoder.h"

namespace qvbridge {

namespace http = boost::beast::http;
using json = nlohmann::ordered_json;

namespace {

// Takes only the HTTP version and the keep-alive wish from the request, which is why a late answer
// can be built from a request that carries nothing else.
CHttpResponse Reply(const CHttpRequest& req, http::status status, std::string body, const char* type) {
    CHttpResponse res{status, req.version()};
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    return res;
}

CHttpResponse Text(const CHttpRequest& req, http::status status, const std::string& why) {
    return Reply(req, status, why + "\n", "text/plain; charset=utf-8");
}

// Compact JSON on one line. Names and host texts may hold bytes that are not valid UTF-8; the
// replace handler puts U+FFFD in their place, where the default handler would throw.
CHttpResponse Json(const CHttpRequest& req, const json& body) {
    return Reply(req, http::status::ok, body.dump(-1, ' ', false, json::error_handler_t::replace),
                 "application/json");
}

// Empty for any type that is not a number, so callers can tell "no number" from 0. A 64-bit
// integer beyond 2^53 may lose its last digits in the double.
std::optional<double> NumberArg(const CArg& a) {
    if (a.type == 'f' || a.type == 'd') {
        return a.f;
    }
    if (a.type == 'i' || a.type == 'h') {
        return static_cast<double>(a.i);
    }
    return std::nullopt;
}

constexpr double kMaxFade = 3600;

// An answer: the snapshot's name, then numbers.
std::vector<std::uint8_t> EncodeNameCount(const std::string& address, const std::string& name,
                                          std::initializer_list<std::int32_t> numbers) {
    CPNS::Osc::COscWriter w(address);
    w.String(name);
    for (std::int32_t n : numbers) {
        w.Int(n);
    }
    return w.Finish();
}

// Empty when the fade is acceptable, else the text for the client. isfinite turns away NaN and
// infinity; both ends count, so 0 and 3600 pass and 3600.5 does not.
std::string CheckFade(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxFade ? "" : "a fade of 0 to 3600 seconds";
}

// The folder as the user gave it, made absolute: the bridge's listing says where the files are.
std::filesystem::path Absolute(std::filesystem::path folder) {
    std::error_code ec;
    // An empty folder stays empty rather than being resolved against the working directory. If the
    // path cannot be resolved, ec is set and the folder is used as given, without an exception.
    std::filesystem::path absolute = folder.empty() ? folder : std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute;
}

}  // namespace

// The keys go out in the order written here, since ordered_json keeps insertion order.
json ReportJson(const CRecallReport& r) {
    return json{{"name", r.name},           {"restored", r.restored}, {"skipped", r.skipped},
                {"unreached", r.unreached}, {"stopped", r.stopped},   {"missing", r.missing},
                {"refused", r.refused},     {"plugIns", r.plugIns},   {"loaded", r.loaded},
                {"unloaded", r.unloaded},   {"couldNot", r.couldNot}, {"cancelled", r.cancelled},
                {"seconds", r.seconds},     {"sends", r.sends},       {"ticks", r.ticks},
                {"lateMs", r.lateMs}};
}

CSnapshotService::CSnapshotService(CBridge& bridge, std::filesystem::path folder)
    : m_bridge(bridge), m_store(Absolute(std::move(folder))) {
    Reread();
}

CSnapshotService::~CSnapshotService() {
    *m_alive = false;
}

// Rebuilds the names from the folder; files the store lists with an error are left out, so they
// get no node. The bridge is told last, when m_names is complete.
void CSnapshotService::Reread() {
    m_names.clear();
    for (const qvsnap::CListed& l : m_store.List()) {
        if (l.error.empty()) {
            m_names.push_back(l.name);
        }
    }
    m_bridge.SnapshotsChanged();
}

// Names the first host whose tree is not read yet; the others are not looked at, so a later try
// may name another one.
std::string CSnapshotService::Busy() const {
    for (const auto& host : m_bridge.Hosts()) {
        if (host->TreeUnread()) {
            return "the bridge is still reading " + host->Host().ToString() + "; save again in a moment";
        }
    }
    return {};
}

// The checks run from cheap to costly: name, busy hosts, capture, write. Nothing reaches the
// folder until all before it has passed, and `count` is set only on success.
bool CSnapshotService::Save(const std::string& name, const std::string& subtree, std::size_t& count,
                            std::string& error, bool* badInput) {
    // Always returns false, so a failing step can record whose fault it was and leave in one
    // statement. Callers that do not care pass no badInput.
    auto bad = [&](bool b) {
        if (badInput != nullptr) {
            *badInput = b;
        }
        return false;
    };
    if (std::string why = qvsnap::CheckName(name); !why.empty()) {
        error = why;
        return bad(true);
    }
    if (std::string busy = Busy(); !busy.empty()) {
        error = busy;
        return bad(false);
    }
    qvsnap::CSnapshot s;
    s.name = name;
    s.saved = qvsnap::UtcNow();
    // Capture is given m_links, so the links must match the present tree first.
    m_links.OnTree(m_bridge.View().mirrors);
    if (!Capture(m_bridge.Space(), m_bridge.View().mirrors, subtree.empty() ? "/" : subtree, s, error,
                 &m_links)) {
        return bad(true);
    }
    // Items of the file this one replaces (written by hand, say) stay with the plug-ins that stand as they
    // stood; only its plug-ins are read.
    if (std::any_of(s.plugIns.begin(), s.plugIns.end(), [](const auto& p) { return p.load.empty(); })) {
        // The reason is dropped on purpose: the first save under a name has no earlier file to
        // read, and that must not fail the save. This has to happen before m_store.Save replaces
        // that file.
        std::string ignored;
        if (std::vector<qvsnap::CSavedPlugIn> before; m_store.LoadPlugIns(name, before, ignored)) {
            qvsnap::CarryLoadItems(s, before);
        }
    }
    if (!m_store.Save(s, error)) {
        return bad(false);
    }
    count = s.controls.size();
    // Only the new name: listing the folder again would read every snapshot in it.
    if (!std::binary_search(m_names.begin(), m_names.end(), name)) {
        // Inserting at upper_bound keeps the list sorted, which the binary_search above depends
        // on. Saving over a known name changes no names, so the bridge is not told.
        m_names.insert(std::upper_bound(m_names.begin(), m_names.end(), name), name);
        m_bridge.SnapshotsChanged();
    }
    return true;
}

// Returns true once the recall has started, not when it has ended. On false, `then` is never
// called, so the caller must answer the request itself.
bool CSnapshotService::Recall(const std::string& name, double fadeSeconds, bool withPlugIns,
                              std::function<void(const CRecallReport&)> then, std::string& error,
                              bool* badInput) {
    auto bad = [&](bool b) {
        if (badInput != nullptr) {
            *badInput = b;
        }
        return false;
    };
    if (std::string why = CheckFade(fadeSeconds); !why.empty()) {
        error = why;
        return bad(true);
    }
    qvsnap::CSnapshot s;
    if (!m_store.Load(name, s, error)) {
        // Decides who is at fault: a bad name or a name without a file is the request's fault
        // (true), while a file that exists but does not load is the folder's (false). Over HTTP
        // these become 400 and 500.
        return bad(qvsnap::CheckName(name).empty()
                       ? !std::filesystem::exists(m_store.Folder() / qvsnap::PathOf(name + ".json"))
                       : true);
    }
    // Only now, with the new snapshot loaded, is the old recall given up; a request refused above
    // leaves it running.
    if (m_recall) {
        m_recall->Cancel();  // its requester hears that it was cancelled
    }
    CRecallSettings settings;
    settings.fadeSeconds = fadeSeconds;
    settings.withPlugIns = withPlugIns;
    // Each recall gets its own number. A report from an earlier recall that comes after this point
    // no longer matches m_recallId, and so cannot clear the newer m_recall.
    std::uint64_t id = ++m_recallId;
    // m_alive is the last member declared, so it is destroyed first. A report made while m_recall
    // is being destroyed finds the pointer expired and does not touch the half-destroyed service.
    std::weak_ptr<bool> alive = m_alive;
    auto recall =
        std::make_unique<CRecall>(m_bridge, m_links, std::move(s), settings,
                                  [this, alive, id, then = std::move(then)](const CRecallReport& r) {
                                      if (alive.expired()) {
                                          return;
                                      }
                                      if (id == m_recallId) {
                                          m_recall.reset();
                                      }
                                      // A cancelled recall leaves the current snapshot's name as
                                      // it was, since its values were not all set.
                                      if (!r.cancelled) {
                                          m_bridge.SetCurrentSnapshot(r.name);
                                      }
                                      if (then) {
                                          then(r);
                                      }
                                  });
    // Stored before Start, so that a report made during Start finds this recall in m_recall and
    // can clear it.
    m_recall = std::move(recall);
    m_recall->Start();
    return true;
}

bool CSnapshotService::Delete(const std::string& name, std::string& error, bool* badInput) {
    if (!m_store.Remove(name, error)) {
        if (badInput != nullptr) {
            *badInput = true;
        }
        return false;
    }
    // The name goes without reading the folder again. A recall of this snapshot under way is not
    // stopped: it holds its own copy of the contents.
    std::erase(m_names, name);
    m_bridge.SnapshotsChanged();
    return true;
}

// The listing has readable and unreadable files alike, the latter with their error, but only
// readable ones count as names.
json CSnapshotService::ListJson() {
    json list = json::array();
    std::vector<std::string> names;
    for (const qvsnap::CListed& l : m_store.List()) {
        if (l.error.empty()) {
            names.push_back(l.name);
        }
        if (!l.error.empty()) {
            list.push_back({{"name", l.name}, {"error", l.error}});
        } else {
            list.push_back(
                {{"name", l.name}, {"subtree", l.subtree}, {"saved", l.saved}, {"controls", l.controls}});
        }
    }
    // Files that another program put there (quorvantis-ctl on its own, a copy by hand) get their nodes too.
    if (names != m_names) {
        m_names = std::move(names);
        m_bridge.SnapshotsChanged();
    }
    return json{{"folder", qvsnap::Utf8(m_store.Folder())},
                {"current", m_bridge.View().state.snapshot},
                {"snapshots", std::move(list)}};
}

// Wrong arguments to a known command still return true: the sender gets /bridge/error, and the
// bridge must not go on to treat the message as an ordinary address. Successful changes go to
// `feedback`, while errors and the list go to `reply`.
bool CSnapshotService::OnOsc(const CMessage& m, const Reply& reply, const Reply& feedback) {
    const std::string base = kSnapshotNode;
    // The slash is part of the test so that a longer word, such as /bridge/snapshots, is not taken
    // for ours.
    if (m.address != base && !m.address.starts_with(base + "/")) {
        return false;
    }
    auto fail = [&](const std::string& why) { reply(EncodeStrings("/bridge/error", {m.address, why})); };
    auto text = [&](std::size_t k) { return k < m.args.size() && m.args[k].type == 's'; };
    // Skips the base and its slash: /bridge/snapshot has 16 characters, so /bridge/snapshot/save
    // gives "save" from 17. For the bare base, min holds the start at 16 and the command is empty,
    // where 17 would make substr throw.
    const std::string command = m.address.substr(std::min(m.address.size(), base.size() + 1));
    std::string error;
    if (command == "save") {
        if (!text(0) || m.args.size() > 2 || (m.args.size() == 2 && !text(1))) {
            fail("s:NAME [s:SUBTREE]");
            return true;
        }
        std::size_t count = 0;
        if (!Save(m.args[0].s, m.args.size() == 2 ? m.args[1].s : "/", count, error)) {
            fail(error);
            return true;
        }
        feedback(EncodeNameCount("/bridge/snapshot/saved", m.args[0].s, {static_cast<std::int32_t>(count)}));
        return true;
    }
    if (command == "recall") {
        double fade = 0;
        bool withPlugIns = false;
        bool ok = text(0);
        bool faded = false;
        // After the name, the fade and the flag may come in either order. "intro",
        // "--with-plugins", 2.5 gives a fade of 2.5 with plug-ins; a second number is refused,
        // because `faded` is already set and it is no text.
        for (std::size_t k = 1; ok && k < m.args.size(); ++k) {
            if (auto n = NumberArg(m.args[k]); n && !faded) {
                fade = *n;
                faded = true;
            } else if (text(k) && m.args[k].s == "--with-plugins") {
                withPlugIns = true;
            } else {
                ok = false;
            }
        }
        if (!ok) {
            fail("s:NAME [f:SECONDS] [s:--with-plugins]");
            return true;
        }
        if (!Recall(
                m.args[0].s, fade, withPlugIns,
                [feedback](const CRecallReport& r) {
                    // Before the report: a client that waits for the report has heard this by then.
                    std::vector<std::string> chains{r.name};
                    for (const std::string& p : r.loaded) {
                        chains.push_back("loaded " + p);
                    }
                    for (const std::string& p : r.unloaded) {
                        chains.push_back("unloaded " + p);
                    }
                    chains.insert(chains.end(), r.couldNot.begin(), r.couldNot.end());
                    // The first entry is the snapshot's name, so a size of 1 means there is
                    // nothing to tell and no message goes out.
                    if (chains.size() > 1) {
                        feedback(EncodeStrings("/bridge/snapshot/plugins", chains));
                    }
                    // Sent for every report; the numbers are restored, skipped, unreached, stopped
                    // and then 1 if cancelled, else 0. Clients read them by place, so the order
                    // must stay.
                    feedback(EncodeNameCount(
                        "/bridge/snapshot/recalled", r.name,
                        {static_cast<std::int32_t>(r.restored), static_cast<std::int32_t>(r.skipped),
                         static_cast<std::int32_t>(r.unreached), static_cast<std::int32_t>(r.stopped),
                         r.cancelled ? 1 : 0}));
                    std::vector<std::string> missing{r.name};
                    // Three lists share one message, in this order, without a mark of where one
                    // ends.
                    for (const auto* list : {&r.plugIns, &r.missing, &r.refused}) {
                        missing.insert(missing.end(), list->begin(), list->end());
                    }
                    if (missing.size() > 1) {
                        feedback(EncodeStrings("/bridge/snapshot/unreached", missing));
                    }
                },
                error)) {
            fail(error);
        }
        return true;
    }
    if (command == "delete") {
        if (!text(0) || m.args.size() != 1) {
            fail("s:NAME");
        } else if (!Delete(m.args[0].s, error)) {
            fail(error);
        } else {
            feedback(EncodeStrings("/bridge/snapshot/deleted", {m.args[0].s}));
        }
        return true;
    }
    if (command == "list") {
        std::vector<std::string> names;
        for (const qvsnap::CListed& l : m_store.List()) {
            // Unreadable files stay in the list with their error after the name, so a client
            // cannot take every entry for a name to recall.
            names.push_back(l.error.empty() ? l.name : l.name + ": " + l.error);
        }
        reply(EncodeStrings("/bridge/snapshot/list", names));
        return true;
    }
    // A snapshot's recall trigger: a message without a value recalls at once.
    const CNode* node = m_bridge.Space().Find(m.address);
    if (node != nullptr && node->kind == CNode::Kind::Snapshot && node->role == "recall" && m.args.empty()) {
        CArg none;
        // Typed as an integer so that OnSet's recall branch takes it as a fade and not as a wrong
        // type.
        none.type = 'i';
        if (std::string why = OnSet(*node, none); !why.empty()) {
            fail(why);
        }
        return true;
    }
    return false;  // the nodes' values and the rest: as any address
}

// The snapshot's name is read from the description of the trigger's parent node, not cut out of
// the address. Without a parent it is empty, and Recall gets to judge that.
std::string CSnapshotService::NameOfTrigger(const CNode& node) const {
    const CNode* parent = m_bridge.Space().Find(ParentOf(node.address));
    return parent != nullptr ? parent->description : std::string();
}

// The results of Save, Recall and Delete are ignored here and `error` is returned instead, so each
// of their failures has to leave a reason in it. Recalls from nodes pass no callback, so no report
// goes out for them.
std::string CSnapshotService::OnSet(const CNode& node, const CArg& arg) {
    std::string error;
    if (node.role == "recall") {
        auto fade = NumberArg(arg);
        // True and false both pull the trigger, with no fade; other types that are not numbers are
        // refused.
        if (!fade && arg.type != 'T' && arg.type != 'F') {
            return "a fade in seconds (0 at once)";
        }
        Recall(NameOfTrigger(node), fade.value_or(0), false, nullptr, error);
        return error;
    }
    if (node.role == "snapshot-select") {
        if (arg.type == 's') {
            // Looks only at the names already known; a file put in the folder since then is found
            // after a listing has taken it up.
            if (std::find(m_names.begin(), m_names.end(), arg.s) == m_names.end()) {
                return "no snapshot \"" + arg.s + "\"";
            }
            Recall(arg.s, 0, false, nullptr, error);
            return error;
        }
        auto number = NumberArg(arg);
        // The number is an index into m_names. With three names 0, 1 and 2 pass, 1.5 fails the
        // floor test and 3 the upper bound. NaN fails because it differs from itself, and with no
        // names even 0 is refused. The cast below relies on all of this.
        if (!number || *number < 0 || *number != std::floor(*number) ||
            *number >= static_cast<double>(m_names.size())) {
            return "the number of a snapshot, 0 to " + std::to_string(m_names.size()) + " less one";
        }
        Recall(m_names[static_cast<std::size_t>(*number)], 0, false, nullptr, error);
        return error;
    }
    if (arg.type != 's') {
        return "a snapshot's name";
    }
    std::size_t count = 0;
    if (node.role == "snapshot-save") {
        Save(arg.s, "/", count, error);
    } else if (node.role == "snapshot-recall") {
        Recall(arg.s, 0, false, nullptr, error);
    } else if (node.role == "snapshot-delete") {
        Delete(arg.s, error);
    } else {
        return "read-only";
    }
    return error;
}

// Each path that returns true has answered or has handed `answer` to a recall that will; on false
// it has not been called, so the caller can still use it.
bool CSnapshotService::OnHttp(const CHttpRequest& request, Answer answer) {
    std::string_view target(request.target().data(), request.target().size());
    // The query is cut off before matching; without a '?' find gives npos and the whole target is
    // kept.
    std::string_view path = target.substr(0, target.find('?'));
    const std::string_view base = kSnapshotHttp;
    // Indexing is in range: a path that starts with the base but is not equal to it is at least
    // one character longer.
    if (path != base && !(path.starts_with(base) && path[base.size()] == '/')) {
        return false;
    }
    if (path == base || path == std::string(base) + "/") {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            CHttpResponse res = Text(request, http::status::method_not_allowed, "GET lists the snapshots");
            res.set(http::field::allow, "GET, HEAD");
            answer(std::move(res));
        } else {
            answer(Json(request, ListJson()));
        }
        return true;
    }
    std::string_view command = path.substr(base.size() + 1);
    if (command != "save" && command != "recall" && command != "delete") {
        answer(Text(request, http::status::not_found, "no such snapshot request: " + std::string(path)));
        return true;
    }
    if (request.method() != http::verb::post) {
        CHttpResponse res = Text(request, http::status::method_not_allowed, "POST a JSON object");
        res.set(http::field::allow, "POST");
        answer(std::move(res));
        return true;
    }
    // A JSON body only: a form of another site cannot send one without the browser asking first.
    auto type = request.find(http::field::content_type);
    if (type == request.end() ||
        !std::string_view(type->value().data(), type->value().size()).starts_with("application/json")) {
        answer(Text(request, http::status::unsupported_media_type, "the body must be application/json"));
        return true;
    }
    // With exceptions off, malformed text gives a discarded value, which the next line must test
    // first. The type checks before each conversion matter for the same reason: reading a number
    // as a string would throw.
    json body = json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        answer(Text(request, http::status::bad_request, "expected {\"name\": \"…\", …}"));
        return true;
    }
    std::string name = body["name"];
    std::string error;
    bool badInput = false;
    // Takes badInput and error by reference, so it answers with what they hold when it is called,
    // after Save, Delete or Recall has set them.
    auto refuse = [&] {
        answer(
            Text(request, badInput ? http::status::bad_request : http::status::internal_server_error, error));
        return true;
    };
    if (command == "save") {
        std::string subtree = "/";
        if (body.contains("subtree")) {
            if (!body["subtree"].is_string()) {
                answer(Text(request, http::status::bad_request, "subtree: an address"));
                return true;
            }
            subtree = body["subtree"];
        }
        // A moment's wait, not a failure: a client tries again after Retry-After.
        if (std::string busy = Busy(); !busy.empty() && qvsnap::CheckName(name).empty()) {
            CHttpResponse res = Text(request, http::status::service_unavailable, busy);
            res.set(http::field::retry_after, "1");
            answer(std::move(res));
            return true;
        }
        std::size_t count = 0;
        if (!Save(name, subtree, count, error, &badInput)) {
            return refuse();
        }
        answer(Json(request, json{{"name", name}, {"subtree", subtree}, {"controls", count}}));
        return true;
    }
    if (command == "delete") {
        if (!Delete(name, error, &badInput)) {
            return refuse();
        }
        answer(Json(request, json{{"name", name}, {"deleted", true}}));
        return true;
    }
    double fade = 0;
    if (body.contains("fade")) {
        if (!body["fade"].is_number()) {
            answer(Text(request, http::status::bad_request, "fade: a number of seconds"));
            return true;
        }
        fade = body["fade"];
    }
    bool withPlugIns = false;
    if (body.contains("withPlugIns")) {
        if (!body["withPlugIns"].is_boolean()) {
            answer(Text(request, http::status::bad_request, "withPlugIns: true or false"));
            return true;
        }
        withPlugIns = body["withPlugIns"];
    }
    // The recall's callback and the failure path below both need the answer, and a std::function
    // must be copyable, so both share one through a pointer.
    auto shared = std::make_shared<Answer>(std::move(answer));
    // The report may come after `request` is gone. This small request keeps the two things that
    // Reply reads and leaves the body behind.
    CHttpRequest head;
    head.version(request.version());
    head.keep_alive(request.keep_alive());
    if (!Recall(
            name, fade, withPlugIns,
            [shared, head](const CRecallReport& r) { (*shared)(Json(head, ReportJson(r))); }, error,
            &badInput)) {
        // A failed Recall has not called its callback and never will, so the answer is taken back
        // for refuse, which uses `answer`.
        answer = std::move(*shared);
        return refuse();
    }
    return true;
}

void CSnapshotService::Stop() {
    if (m_recall) {
        m_recall->Cancel();
    }
}

void CSnapshotService::Touched(const CControlKey& key) {
    if (m_recall) {
        m_recall->Touched(key);
    }
}

void CSnapshotService::OnValue(const CControlKey& key) {
    if (m_recall) {
        m_recall->OnValue(key);
    }
}

void CSnapshotService::OnStructure() {
    // The links go first, so that the recall meets the new tree with links that match it.
    m_links.OnTree(m_bridge.View().mirrors);
    if (m_recall) {
        m_recall->OnStructure();
    }
}

// Looks up the text of the chosen list item and gives it to m_links, which ties it to the plug-in
// that appears. Item 0 and numbers past the end give an empty text, as does an item without one,
// and then nothing is noted: with 3 items only 1 and 2 count.
void CSnapshotService::LoadSent(const CNode& node, std::int32_t item) {
    std::string text = m_bridge.View().mirrors[node.host]->Read([&](const CMirrorState& s) {
        const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number);
        return c != nullptr && item > 0 && static_cast<std::size_t>(item) < c->items.size()
                   ? c->items[static_cast<std::size_t>(item)].value_or("")
                   : std::string();
    });
    if (!text.empty()) {
        m_links.Sent(*m_bridge.View().mirrors[node.host], node.host, node.dev, std::move(text));
    }
}

}  // namespace qvbridge
