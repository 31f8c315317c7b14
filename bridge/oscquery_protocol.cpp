/*
 * Works out the answer to each HTTP request and the effect of each WebSocket message, leaving the
 * sockets to its caller. Open has to run before anything is served: it builds the access object
 * behind Admitted, SameOrigin and the gate in Handle, and until then Admitted and SameOrigin say
 * no. Handle goes from the gate through method and admission to the /ui/ files, and last to the
 * node lookup and its attributes. Snapshots and MidiLearn take requests that may change things, so
 * they make their own admission and origin checks. OnWsMessage changes the caller's set of paths
 * and passes sets to the bridge.
 */
#include "oscquery_protocol.h"

#include "midi/midi_nodes.h"
#include "midi/midi_service.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "access.h"
#include "bridge.h"
#include "connect/connect_info.h"
#include "network/interfaces.h"
#include "network/served.h"
#include "osc_pattern.h"
#include "program.h"
#include "service.h"
#include "static_files.h"
#include "web_access.h"

namespace qvbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json = nlohmann::ordered_json;

CHttpResponse TextAnswer(const CHttpRequest& req, http::status status, const std::string& body) {
    CHttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = body + "\n";
    // Works out Content-Length from the body, so it has to follow the line that fills the body.
    res.prepare_payload();
    return res;
}

// The query's parameters: "VALUE&token=x" -> {"VALUE", ""}, {"token", "x"}.
bool PageIdValid(std::string_view id) {
    // The length is tested first, then each character against ranges spelled out here, so the
    // locale plays no part. "abc" fails on length alone; sixteen letters pass, and one space among
    // them fails the whole id.
    return id.size() >= 16 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Order and duplicates are kept: "a=1&a=2" gives two pairs, and the caller decides which one
// counts. Only the first '=' divides, so "a=b=c" gives {"a", "b=c"}.
std::vector<std::pair<std::string, std::string>> QueryParameters(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        std::size_t eq = part.find('=');
        // Without an '=' eq is npos, and substr(0, npos) takes the whole part as the name.
        auto name = PercentDecode(part.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : PercentDecode(part.substr(eq + 1));
        // A part with a malformed escape or an empty name is dropped alone; the parts around it
        // still count.
        if (name && value && !name->empty()) {
            out.emplace_back(*name, *value);
        }
        // The last part ends the loop here. Going on would make amp + 1 wrap to 0, remove nothing
        // and read the same part for ever.
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

namespace {

// A JSON body already written as text.
CHttpResponse JsonText(const CHttpRequest& req, std::string&& body) {
    CHttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

CHttpResponse Json(const CHttpRequest& req, const json& body) {
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character; the default handler would throw in the middle of an answer. The -1 keeps the JSON
    // on one line.
    return JsonText(req, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The attribute names a query may ask for. Handle answers 400 for a name outside this set, and 204
// for one in it that the node at hand does not have.
const std::set<std::string>& KnownAttributes() {
    static const std::set<std::string> known{
        "FULL_PATH", "CONTENTS", "TYPE",    "VALUE",    "RANGE",      "ACCESS", "DESCRIPTION", "UNIT",
        "CLIPMODE",  "QV_ROLE",  "QV_KIND", "QV_ITEMS", "QV_DISPLAY", "QV_ID",  "QV_STALE",    "QV_INDEX"};
    return known;
}

}  // namespace

COscQueryProtocol::COscQueryProtocol(CBridge& bridge) : m_bridge(bridge) {
    // Only the folder is settled here. The access object needs the port as well, so it waits for
    // Open.
    m_ui = bridge.Options().ui.empty() ? DefaultUiFolder() : std::filesystem::path(bridge.Options().ui);
}

// Defined here rather than in the header, where CWebAccess is only declared: the unique_ptr needs
// the complete type to delete it.
COscQueryProtocol::~COscQueryProtocol() = default;

void COscQueryProtocol::Open(const CPNS::Osc::CNetAddress& local) {
    m_local = local;
    m_access = std::make_unique<CWebAccess>(m_bridge.Options().token, m_local.port, m_ui);
    std::error_code missing;
    // The overload with an error code reports a folder that cannot be read as "not a file" instead
    // of throwing, so startup goes on either way.
    if (!std::filesystem::is_regular_file(m_ui / "index.html", missing)) {
        // The default folder (an --ui that names none is refused with the options): serve on, but say so.
        std::cerr << "quorvantis-bridge: no web surface in " << m_ui.string()
                  << " (--ui DIR names one); /ui/ answers 404\n";
    }
}

// Binary data is OSC and sets values; text is a JSON command and changes only `listens`. Nothing
// is sent back on success: the client hears of a refusal through `error`, once for each thing
// refused.
void COscQueryProtocol::OnWsMessage(bool text, std::span<const std::uint8_t> bytes, CListens& listens,
                                    const std::function<void(std::string)>& error) {
    auto Error = [&](const std::string& why) {
        error(json{{"COMMAND", "ERROR"}, {"DATA", why}}.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    if (!text) {
        const char* fault = nullptr;
        // One datagram may hold several messages. Each is handled by itself, so a refused one does
        // not stop those after it.
        std::vector<CMessage> messages = DecodeDatagram(bytes, &fault);
        if (messages.empty()) {
            Error(std::string("not an OSC message: ") + (fault != nullptr ? fault : "empty"));
            return;
        }
        for (const CMessage& m : messages) {
            if (IsPattern(m.address)) {
                std::string why;
                for (const std::string& address : m_bridge.Resolve(m.address, why)) {
                    const CNode* node = m_bridge.Space().Find(address);
                    // Only controls are set; other nodes that the pattern matches are passed over
                    // without an error. A pattern with no argument or with several still resolves,
                    // but sets nothing and is refused once below.
                    if (m.args.size() == 1 && node != nullptr && node->kind == CNode::Kind::Control) {
                        if (std::string refused = m_bridge.Set(address, m.args[0]); !refused.empty()) {
                            Error(address + ": " + refused);
                        }
                    }
                }
                // Reported once for the whole pattern, after the refusals of single addresses. If
                // Resolve gave a reason, it is told in place of the one about the number of
                // values.
                if (!why.empty() || m.args.size() != 1) {
                    Error(m.address + ": " + (why.empty() ? "a pattern takes one value" : why));
                }
                continue;
            }
            // Has to come before the one-value check, which would refuse a message without
            // arguments. Set takes an argument in any case, so a trigger is given one tagged 'I'.
            if (m.args.empty() && m_bridge.Triggers(m.address)) {
                m_bridge.Set(m.address, CArg{'I', 0, 0, {}});
                continue;
            }
            if (m.args.size() != 1) {
                Error(m.address + ": one value");
                continue;
            }
            std::string why = m_bridge.Set(m.address, m.args[0]);
            if (!why.empty()) {
                Error(m.address + ": " + why);
            }
        }
        return;
    }
    // The final false turns exceptions off: malformed text gives a discarded value, which the next
    // test catches. That test asks contains before it reads a member, because operator[] on this
    // non-const object would insert a missing one.
    json message = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("COMMAND") ||
        !message["COMMAND"].is_string()) {
        Error("expected {\"COMMAND\": ..., \"DATA\": ...}");
        return;
    }
    std::string command = message["COMMAND"];
    if (command == "LISTEN" || command == "IGNORE") {
        if (!message.contains("DATA") || !message["DATA"].is_string()) {
            Error(command + " takes a path in DATA");
            return;
        }
        std::string path = message["DATA"];
        // "/a/" and "/a" become the same entry, so an IGNORE in one spelling undoes a LISTEN in
        // the other. The size test keeps the root "/" from becoming empty.
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        if (command == "IGNORE") {
            // The path is not looked up, so a client can also drop one whose node has gone since.
            // Erasing a path that is not in the set does nothing.
            listens.erase(path);
        } else if (m_bridge.Space().Find(path) == nullptr) {
            Error("no such path: " + path);
        } else if (listens.size() >= kMaxListens) {
            // Tested before the insert, so the set never grows beyond kMaxListens entries.
            Error("too many paths listened to");
        } else {
            listens.insert(path);
        }
        return;
    }
    Error("unknown command " + command);
}

std::filesystem::path DefaultUiFolder() {
    const std::filesystem::path folder = ProgramFolder();
    if (folder.empty()) {
        // A relative path, so here the folder depends on the directory the program was started in.
        return "share/quorvantis/ui";
    }
    // Beside the program in the Windows package; in share/ of an installed tree or a build.
    std::error_code ec;
    if (std::filesystem::is_directory(folder / "ui", ec)) {
        return folder / "ui";
    }
    // A program in /opt/q/bin gives /opt/q/share/quorvantis/ui. Whether that folder exists is not
    // tested here; Open tells of a missing index.html.
    return folder.parent_path() / "share" / "quorvantis" / "ui";
}

bool COscQueryProtocol::Admitted(const CHttpRequest& request) const {
    return m_access && m_access->Admitted(request);
}

std::optional<CHttpResponse> COscQueryProtocol::Refusal(const CHttpRequest& request,
                                                        const boost::asio::ip::address& from) {
    const std::optional<std::string>& token = m_bridge.Options().token;
    // With no token set there is nothing to guess, so no request is held back or counted.
    if (!token) {
        return std::nullopt;
    }
    // What matters here is only that a token was offered, in the header, the query or the login
    // form; whether it is right is decided below. A request that offers none returns before the
    // guess counter, so a browser's first visit without a token is not taken for a wrong guess.
    bool presented = request.find(http::field::authorization) != request.end();
    std::string_view target(request.target().data(), request.target().size());
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        for (const auto& [name, value] : QueryParameters(target.substr(q + 1))) {
            presented = presented || name == "token";
        }
    }
    const bool login = m_access && CWebAccess::IsLogin(request);  // the login form's token is in its body
    presented = presented || login;
    if (!presented) {
        return std::nullopt;  // answered 401 as any request without the token
    }
    // The counter is given the comparison as a function and answers with a verdict. A login is
    // compared by its body, other requests by Admitted, the same test that serves them later.
    switch (m_bridge.Guesses().Check(
        from, [&] { return login ? m_access->LoginMatches(request) : Admitted(request); })) {
        case CGuessLimit::Verdict::Right:
            return std::nullopt;
        case CGuessLimit::Verdict::Wrong:
            return login ? CWebAccess::LoginRefused(request)
                         : TextAnswer(request, http::status::unauthorized, "wrong token");
        case CGuessLimit::Verdict::Held:
            break;
    }
    // Asked once, so that the text and the Retry-After header name the same number of seconds.
    const long wait = m_bridge.Guesses().RetryAfter(from);
    CHttpResponse res =
        TextAnswer(request, http::status::too_many_requests,
                   "too many wrong tokens from this address: retry in " + std::to_string(wait) + " s");
    res.set(http::field::retry_after, std::to_string(wait));
    return res;
}

bool COscQueryProtocol::SameOrigin(const CHttpRequest& request) const {
    // The test for upgrades also guards the requests in Snapshots and MidiLearn that change
    // things. Before Open the answer is no.
    return m_access && m_access->UpgradeAllowed(request);
}

CHttpResponse COscQueryProtocol::HostInfo(const CHttpRequest& request, const tcp::endpoint& via) {
    CPNS::Osc::CNetAddress osc = m_bridge.OscAddress();
    // A wildcard is no address to send to: the one this request came in on is one the client can reach.
    std::vector<CInterfaceAddress> interfaces = InterfaceAddresses();
    // The OSC socket and the HTTP port may be bound to different addresses, so each is resolved by
    // itself, both against the address this request came in on.
    std::string ip = UsableAddress(ToEndpoint(osc).address(), via.address(), interfaces).to_string();
    std::string wsIp = UsableAddress(ToEndpoint(m_local).address(), via.address(), interfaces).to_string();
    json extensions = json::object();
    for (const char* e : {"ACCESS", "VALUE", "RANGE", "DESCRIPTION", "UNIT", "CLIPMODE", "LISTEN",
                          "PATH_ADDED", "PATH_REMOVED", "PATH_RENAMED", "PATH_CHANGED", "QV_ROLE", "QV_DEPTH",
                          kSubsExtension, kNodesExtension}) {
        extensions[e] = true;
    }
    // Named with false rather than left out, so a client can tell "not supported" from "not
    // mentioned".
    for (const char* e : {"TAGS", "EXTENDED_TYPE", "CRITICAL", "OVERLOADS", "HTML"}) {
        extensions[e] = false;
    }
    return Json(request, json{{"NAME", m_bridge.Options().name},
                              {"OSC_IP", ip},
                              {"OSC_PORT", osc.port},
                              {"OSC_TRANSPORT", "UDP"},
                              {"WS_IP", wsIp},
                              {"WS_PORT", m_local.port},
                              {"EXTENSIONS", extensions}});
}

// When this returns false `answer` has been moved nowhere and not called, so the caller can go on
// to other handlers. Both refusals below call it at once and return true.
bool COscQueryProtocol::Snapshots(const CHttpRequest& request, std::function<void(CHttpResponse)> answer) {
    std::string_view target(request.target().data(), request.target().size());
    if (!target.starts_with(kSnapshotHttp)) {
        return false;
    }
    // Admission comes before origin: a request without the token learns only that it needs one
    // (401), not that its origin is wrong (403).
    if (!Admitted(request)) {
        answer(TextAnswer(request, http::status::unauthorized, "a token is needed"));
        return true;
    }
    // Saving, recalling and deleting change things: not from a page of another site.
    if (request.method() != http::verb::get && request.method() != http::verb::head && !SameOrigin(request)) {
        answer(TextAnswer(request, http::status::forbidden, "a request from another origin"));
        return true;
    }
    return m_bridge.Snapshots().OnHttp(request, std::move(answer));
}

std::optional<CHttpResponse> COscQueryProtocol::MidiLearn(const CHttpRequest& request) {
    std::string_view target(request.target().data(), request.target().size());
    // Cuts off the query, so "?token=..." does not spoil the exact comparison with the two
    // addresses. Without a '?' the find gives npos and the target stays whole.
    target = target.substr(0, target.find('?'));
    bool learn = target == midi::kMidiLearnNode;
    if (request.method() != http::verb::post || (!learn && target != midi::kMidiForgetNode)) {
        return std::nullopt;
    }
    if (!Admitted(request)) {
        return TextAnswer(request, http::status::unauthorized, "a token is needed");
    }
    // Learning and forgetting change the map file: not from a page of another site.
    if (!SameOrigin(request)) {
        return TextAnswer(request, http::status::forbidden, "a request from another origin");
    }
    if (m_bridge.Midi() == nullptr) {
        return TextAnswer(request, http::status::not_found, "the bridge serves no MIDI controllers");
    }
    // Text that is not JSON gives a discarded value, which is no object and so ends in the 400
    // below. The size test also refuses a body with members besides "path".
    json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("path") || !body["path"].is_string()) {
        return TextAnswer(request, http::status::bad_request, "the body is {\"path\": ADDRESS}");
    }
    const std::string path = body["path"].get<std::string>();
    // An empty string means success; anything else is the reason, sent back as the text of a 422.
    std::string why = learn ? m_bridge.Midi()->Learn(path) : m_bridge.Midi()->Forget(path);
    if (!why.empty()) {
        return TextAnswer(request, http::status::unprocessable_entity, why);
    }
    // Answers with the status as it stands after the change, so the client need not ask again to
    // see it.
    return Json(request, m_bridge.Midi()->Status());
}

CHttpResponse COscQueryProtocol::Handle(const CHttpRequest& request, const tcp::endpoint& via,
                                        std::unique_ptr<CNamespaceStream>* stream) {
    if (m_access) {
        // Comes before the method check, so what the gate answers itself is not bound to GET and
        // HEAD.
        if (std::optional<CHttpResponse> gated = m_access->Gate(request)) {
            return std::move(*gated);
        }
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        CHttpResponse res = TextAnswer(request, http::status::method_not_allowed, "only GET and HEAD");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    if (!Admitted(request)) {
        return TextAnswer(request, http::status::unauthorized, "a token is needed");
    }
    std::string_view target(request.target().data(), request.target().size());
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (rawPath.empty() || rawPath[0] != '/') {
        return TextAnswer(request, http::status::bad_request, "the target must be a path");
    }
    // The redirect adds the slash that a browser needs to resolve the page's relative links below
    // /ui/ and not below the root.
    if (rawPath == "/ui") {
        CHttpResponse res = TextAnswer(request, http::status::moved_permanently, "see /ui/");
        res.set(http::field::location, "/ui/");
        return res;
    }
    // Has to stand before the /ui/ prefix test, which would look for a file of this name.
    if (rawPath == "/ui/connect.json") {
        return Json(request, ConnectJson(ConnectUrls(ToEndpoint(m_local).address(), m_local.port,
                                                     m_bridge.AnnouncedHost())));
    }
    if (rawPath.starts_with("/ui/")) {
        CStaticFile file;
        std::string why;
        // substr(4) drops "/ui/" and passes on the rest as it was sent, with its escapes not yet
        // decoded.
        switch (ReadUiFile(m_ui, rawPath.substr(4), file, why)) {
            case UiStatus::BadPath:
                return TextAnswer(request, http::status::bad_request, why);
            case UiStatus::NotFound:
                return TextAnswer(request, http::status::not_found, why);
            case UiStatus::Ok:
                break;
        }
        CHttpResponse res{http::status::ok, request.version()};
        res.set(http::field::content_type, file.contentType);
        // Keeps the browser to the content type given above instead of guessing one from the
        // bytes.
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(request.keep_alive());
        res.body() = std::move(file.body);
        res.prepare_payload();
        return res;
    }
    std::string attribute;
    int depth = kAllLevels;
    bool subs = false;
    // The first name that is not an option is the attribute and later ones are ignored, while the
    // last DEPTH wins: "VALUE&DEPTH=2&RANGE" asks for VALUE with depth 2. The token is skipped, or
    // it would be taken for an attribute.
    for (const auto& [name, value] : QueryParameters(query)) {
        if (name == kSubsExtension) {
            subs = true;
        } else if (name == "DEPTH") {
            // A large host's whole tree is tens of megabytes: a client may read it a few levels at a time.
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                return TextAnswer(request, http::status::bad_request,
                                  "DEPTH takes a number of levels, 0 to 999");
            }
            // Cannot throw or overflow: the test above lets through only one to three digits, so
            // "-1", "1000" and an empty value never get here.
            depth = std::stoi(value);
        } else if (name != "token" && attribute.empty()) {
            attribute = name;
        }
    }
    // Answered before the path is looked up, so it works on a path that names no node too.
    if (attribute == "HOST_INFO") {
        return HostInfo(request, via);
    }
    // The path as written first: it is the OSC address itself, with the naming's own % escapes (as clients
    // build URLs from FULL_PATH); then URL-decoded, for clients that encode those % once more.
    std::string written(rawPath);
    if (written.size() > 1 && written.back() == '/') {
        written.pop_back();
    }
    // "/a%20b" finds a node whose address holds just those characters. Only when there is none is
    // the path decoded, so "/a%2520b" reaches the same node on the second try.
    const CNode* node = m_bridge.Space().Find(written);
    if (node == nullptr) {
        std::optional<std::string> path = PercentDecode(rawPath);
        // An escaped "%00" would put a NUL inside the address; it is refused like a malformed
        // escape.
        if (!path || path->find('\0') != std::string::npos) {
            return TextAnswer(request, http::status::bad_request, "malformed escape in the path");
        }
        if (path->size() > 1 && path->back() == '/') {
            path->pop_back();
        }
        node = m_bridge.Space().Find(*path);
        if (node == nullptr) {
            return TextAnswer(request, http::status::not_found, "no such path: " + *path);
        }
    }
    if (attribute.empty()) {
        // Written straight into the body: a large host's tree is never built as a JSON tree.
        std::optional<json> extra;
        if (node->address == midi::kMidiNode && m_bridge.Midi() != nullptr) {
            extra =
                json{{"QV_MIDI", m_bridge.Midi()->Status()}};  // the ports and the mappings beside the nodes
        }
        // A body sent in pieces without a length known beforehand needs chunked coding, which came
        // with HTTP/1.1, and HEAD has no body to send. Those requests, and callers without
        // `stream`, get the whole text built below.
        if (stream != nullptr && request.method() == http::verb::get && request.version() == 11) {
            *stream = std::make_unique<CNamespaceStream>(m_bridge.View(), node->address, depth, subs,
                                                         std::move(extra));
            return JsonText(request, {});
        }
        std::string body;
        WriteNodeJson(body, m_bridge.View(), *node, true, depth, subs, extra ? &*extra : nullptr);
        return JsonText(request, std::move(body));
    }
    if (KnownAttributes().count(attribute) == 0) {
        return TextAnswer(request, http::status::bad_request, "unknown attribute " + attribute);
    }
    // The contents are asked for only when they are the attribute wanted, so a query for a single
    // value need not gather the node's children.
    json full = NodeJson(m_bridge.View(), *node, attribute == "CONTENTS", depth, subs);
    if (!full.contains(attribute)) {
        // The attribute is a known one but this node has none: 204, with neither body nor content
        // type, tells that apart from the 400 above.
        CHttpResponse res{http::status::no_content, request.version()};
        res.keep_alive(request.keep_alive());
        res.prepare_payload();
        return res;
    }
    // The answer is an object with that one member, such as {"VALUE": ...}, and not the bare
    // value.
    return Json(request, json{{attribute, full[attribute]}});
}

}  // namespace qvbridge
