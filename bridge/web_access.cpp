/*
 * Decides whether an HTTP request is served, redirected or refused, and whether a WebSocket
 * upgrade may come from its page. Gate sees the login path first, then either checks Host (no
 * token configured) or asks Proven how the request proves itself. A right token in the login form
 * or in a page's query is exchanged for a cookie from CWebSessions, which stores a keyed digest
 * and later compares cookies against it. Admitted and UpgradeAllowed answer separate questions,
 * token and origin, and neither implies the other. No lock guards the session list, so calls that
 * open and check sessions must not overlap.
 */
#include "web_access.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "chai/wire/crypto.h"

#include "access.h"
#include "static_files.h"

namespace qvbridge {

namespace http = boost::beast::http;

namespace {

constexpr const char* kLoginPage = "/ui/login.html";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can be.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The view points into the request and lasts no longer than it. An absent field gives none, an
// empty one an empty view; the Origin and Host checks rely on that difference.
std::optional<std::string_view> Field(const CHttpRequest& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

// The value of one parameter of a query or of a form's body ("a=1&token=x"), decoded; none when absent.
std::optional<std::string> Parameter(std::string_view query, std::string_view wanted, bool form) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        std::size_t eq = part.find('=');
        // The first parameter of that name decides, even if a later one would match. Names are
        // compared as sent, without decoding.
        if (eq != std::string_view::npos && part.substr(0, eq) == wanted) {
            std::string value(part.substr(eq + 1));
            // Must come before the percent-decoding, so that an escaped plus survives: "a+b%2Bc"
            // becomes "a b+c".
            if (form) {
                std::replace(value.begin(), value.end(), '+', ' ');  // a form's space
            }
            return PercentDecode(value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The query without its token: what a page's address becomes once the cookie stands for the token.
std::string WithoutToken(std::string_view query) {
    // Drops each token parameter, with or without a value, and leaves the others still encoded and
    // in order: "a=1&token=x&b=2" becomes "a=1&b=2".
    std::string out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        if (!part.starts_with("token=") && part != "token") {
            out += out.empty() ? "" : "&";
            out += part;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return out;
}

CHttpResponse Plain(const CHttpRequest& request, http::status status, const std::string& body) {
    CHttpResponse res{status, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(request.keep_alive());
    res.body() = body + "\n";
    // Sets the length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    return res;
}

// Status 303 makes a browser fetch the location with GET even after a POST, so reloading the page
// that follows does not send the form again.
CHttpResponse SeeOther(const CHttpRequest& request, const std::string& location) {
    CHttpResponse res = Plain(request, http::status::see_other, "see " + location);
    res.set(http::field::location, location);
    return res;
}

// "host:port", "[v6]:port" or "host": the name or address alone.
std::string_view HostName(std::string_view host) {
    // "[::1]:9000" gives "::1" and "localhost:9000" gives "localhost". An unclosed bracket gives
    // an empty name, which HostNamesLoopback then refuses. Without a colon, rfind returns npos and
    // the whole text is kept.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    }
    return host.substr(0, host.rfind(':'));
}

}  // namespace

namespace {

namespace Crypto = CPNS::Osc::Crypto;

// As libsodium does: a system that cannot give random bytes leaves no safe way on.
void RandomOrAbort(std::span<std::uint8_t> out) {
    if (!Crypto::Random(out)) {
        std::cerr << "bridge: the system's random generator failed\n";
        std::abort();
    }
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

CWebSessions::CWebSessions(std::uint16_t port) : m_name("qv_session_" + std::to_string(port)) {
    // The crypto layer has to be ready before the key is drawn. The key is new in each run, so
    // cookies of an earlier run match nothing.
    if (std::string error; !Crypto::Ready(error)) {
        std::cerr << "bridge: " << error << "\n";
        std::abort();
    }
    RandomOrAbort(m_key);
}

// HMAC-SHA256 under a key of this run: the crypto layer's hash, on both platforms.
CWebSessions::CDigest CWebSessions::Digest(std::string_view id) const {
    CDigest digest{};
    if (!Crypto::Hmac(m_key, {AsBytes(id)}, digest)) {
        // Failing this way keeps the check closed: a fixed value such as all zeros would make any
        // two failed digests equal, and so admit any cookie.
        RandomOrAbort(digest);  // a digest that matches no cookie
    }
    return digest;
}

// The cookie carries 64 hex digits made from 32 random bytes. HttpOnly hides it from page scripts,
// SameSite=Strict keeps it off requests started by other sites, and with no expiry given the
// browser drops it at the end of its own session.
std::string CWebSessions::Open() {
    std::array<std::uint8_t, 32> id{};
    RandomOrAbort(id);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : id) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    id.fill(0);
    // Room is made before the new entry goes in, so the list stays within its limit; the browser
    // that logged in longest ago has to give the token again.
    if (m_sessions.size() >= kMaxWebSessions) {
        m_sessions.pop_front();
    }
    // The hex text is hashed, not the raw bytes, because Holds hashes the cookie's value just as
    // the browser sends it.
    m_sessions.push_back(Digest(hex));
    // Path=/ : the page's files are under /ui/, but its reads and its WebSocket are on the namespace's paths.
    return m_name + "=" + hex + "; Path=/; HttpOnly; SameSite=Strict";
}

bool CWebSessions::Holds(std::string_view header) const {
    bool found = false;
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        // Browsers separate cookies with "; ", so parts after the first begin with a blank.
        while (part.starts_with(' ')) {
            part.remove_prefix(1);
        }
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == m_name) {
            std::string_view value = part.substr(eq + 1);
            const CDigest digest = Digest(value);
            for (const CDigest& s : m_sessions) {
                // No early exit on a match: every stored digest is compared, so the time taken
                // does not show which entry matched.
                found |= Crypto::Equal(s, digest);
            }
        }
        if (semi == std::string_view::npos) {
            break;
        }
        header.remove_prefix(semi + 1);
    }
    return found;
}

bool OriginMatchesHost(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
    if (!origin) {
        return true;
    }
    if (!host || host->empty()) {
        return false;
    }
    constexpr std::string_view kScheme = "http://";
    return origin->size() > kScheme.size() && SameText(origin->substr(0, kScheme.size()), kScheme) &&
           SameText(origin->substr(kScheme.size()), *host);
}

bool HostNamesLoopback(std::optional<std::string_view> host) {
    if (!host) {
        return true;  // HTTP/1.0 without Host: nothing a browser sends
    }
    std::string name(HostName(*host));
    if (SameText(name, "localhost")) {
        return true;
    }
    boost::system::error_code ec;
    // Used as a test of form alone: any literal IPv4 or IPv6 address passes, loopback or not, and
    // any other name fails. No name is looked up.
    boost::asio::ip::make_address(name, ec);
    return !ec;
}

// The token is held by reference, so the caller's optional must outlive this object, and each
// request is checked against its current content.
CWebAccess::CWebAccess(const std::optional<std::string>& token, std::uint16_t port, std::filesystem::path ui)
    : m_token(token), m_sessions(port), m_ui(std::move(ui)) {}

CHttpResponse CWebAccess::LoginPage(const CHttpRequest& request) const {
    CStaticFile file;
    std::string why;
    if (ReadUiFile(m_ui, "login.html", file, why) != UiStatus::Ok) {
        // If the form can't be read, the client still gets a plain 401 with the reason.
        return Plain(request, http::status::unauthorized, "a token is needed (" + why + ")");
    }
    CHttpResponse res{http::status::ok, request.version()};
    res.set(http::field::content_type, file.contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(request.keep_alive());
    res.body() = std::move(file.body);
    res.prepare_payload();
    return res;
}

// Needs a configured token, since it dereferences m_token; callers test that first. The order
// matters to Gate: a request with both a query token and a valid cookie counts as Query, so its
// token is still taken out of the address.
CWebAccess::Proof CWebAccess::Proven(const CHttpRequest& request) const {
    if (auto auth = Field(request, http::field::authorization);
        auth && auth->starts_with("Bearer ") && TokenMatches(std::string(auth->substr(7)), *m_token)) {
        return Proof::Header;
    }
    std::string_view target(request.target().data(), request.target().size());
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        if (auto given = Parameter(target.substr(q + 1), "token", false);
            given && TokenMatches(*given, *m_token)) {
            return Proof::Query;
        }
    }
    if (auto cookie = Field(request, http::field::cookie); cookie && m_sessions.Holds(*cookie)) {
        return Proof::Cookie;
    }
    return Proof::None;
}

bool CWebAccess::Admitted(const CHttpRequest& request) const {
    return !m_token || Proven(request) != Proof::None;
}

// Says nothing about the token; Admitted answers that. Without a token the Host check matters here
// as well, because a page under a foreign name pointed at this machine would send an Origin and a
// Host that agree.
bool CWebAccess::UpgradeAllowed(const CHttpRequest& request) const {
    std::optional<std::string_view> host = Field(request, http::field::host);
    if (!m_token && !HostNamesLoopback(host)) {
        return false;
    }
    return OriginMatchesHost(Field(request, http::field::origin), host);
}

// The query is cut off first, so "/ui/login?x" counts as a login too.
bool CWebAccess::IsLogin(const CHttpRequest& request) {
    std::string_view target(request.target().data(), request.target().size());
    return request.method() == http::verb::post && target.substr(0, target.find('?')) == "/ui/login";
}

bool CWebAccess::LoginMatches(const CHttpRequest& request) const {
    std::optional<std::string> given = Parameter(request.body(), "token", true);
    // With no token configured no login matches, whatever the form holds.
    return m_token && given && TokenMatches(*given, *m_token);
}

CHttpResponse CWebAccess::LoginRefused(const CHttpRequest& request) {
    return SeeOther(request, std::string(kLoginPage) + "?wrong");
}

CHttpResponse CWebAccess::Login(const CHttpRequest& request) {
    // Checked before the token, so that another site's page cannot log a browser in here, even
    // with the right token.
    if (!OriginMatchesHost(Field(request, http::field::origin), Field(request, http::field::host))) {
        return Plain(request, http::status::forbidden, "a login from another site");
    }
    if (!m_token) {
        return SeeOther(request, "/ui/");
    }
    if (!LoginMatches(request)) {
        return LoginRefused(request);
    }
    CHttpResponse res = SeeOther(request, "/ui/");
    res.set(http::field::set_cookie, m_sessions.Open());
    return res;
}

std::optional<CHttpResponse> CWebAccess::Gate(const CHttpRequest& request) {
    std::string_view target(request.target().data(), request.target().size());
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // Comes before the token checks, as a browser without a session must be able to reach it.
    // Methods other than POST are sent on to the form.
    if (path == "/ui/login") {
        return request.method() == http::verb::post ? Login(request) : SeeOther(request, kLoginPage);
    }
    if (!m_token) {
        if (!HostNamesLoopback(Field(request, http::field::host))) {
            return Plain(request, http::status::forbidden,
                         "without a token the bridge answers to loopback names only");
        }
        return std::nullopt;
    }
    Proof proof = Proven(request);
    bool page = path == "/ui" || path.starts_with("/ui/");
    if (proof == Proof::None) {
        if (path == kLoginPage) {
            return LoginPage(request);
        }
        // Just the entry pages lead to the form. Other paths get a plain 401, so a script's read
        // sees a failure instead of being redirected to an HTML page.
        bool navigation = request.method() == http::verb::get || request.method() == http::verb::head;
        if (navigation && (path == "/ui" || path == "/ui/" || path == "/ui/index.html")) {
            // Nothing was proven, so a token found in the query is a wrong one and the form is
            // told so. One with a malformed escape decodes to nothing and counts as absent.
            bool wrong = Parameter(query, "token", false).has_value();
            return SeeOther(request, std::string(kLoginPage) + (wrong ? "?wrong" : ""));
        }
        return Plain(request, http::status::unauthorized, "a token is needed");
    }
    // A GET of "/ui/?token=x&a=1" is redirected to "/ui/?a=1" with a new cookie. Paths outside the
    // pages are served directly with their query token, so a client that keeps no cookies does not
    // open a session with each read.
    if (proof == Proof::Query && page && request.method() == http::verb::get) {
        // The token leaves the address bar and the history at once: the cookie stands for it from now on.
        std::string rest = WithoutToken(query);
        CHttpResponse res = SeeOther(request, std::string(path) + (rest.empty() ? "" : "?" + rest));
        res.set(http::field::set_cookie, m_sessions.Open());
        return res;
    }
    return std::nullopt;
}

}  // namespace qvbridge
