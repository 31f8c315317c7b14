// Who may use the bridge over HTTP and WebSocket. A request proves the token (a Bearer header, `token=` in the
// query, or the login form); a browser that did so once holds a session cookie that stands for it, so that the
// page's files, its reads and its WebSocket carry no token in any address. A browser's WebSocket is taken only
// from a page of the bridge itself: its Origin names the host that the request was sent to.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "oscquery_server.h"

namespace qvbridge {

inline constexpr std::size_t kMaxWebSessions = 256;  // browsers logged in at once; the oldest goes past it

// The sessions handed out since the bridge started (in memory only: a restart asks for the token again).
class CWebSessions {
  public:
    explicit CWebSessions(std::uint16_t port);
    // Cookies are not kept apart by port: two bridges on one machine need names of their own.
    const std::string& CookieName() const { return m_name; }
    // A new session: the value of the Set-Cookie header that hands it to the browser.
    std::string Open();
    // Whether a Cookie header holds a session of ours.
    bool Holds(std::string_view cookieHeader) const;

  private:
    using CDigest = std::array<std::uint8_t, 32>;
    CDigest Digest(std::string_view id) const;

    std::string m_name;
    std::array<std::uint8_t, 32> m_key{};  // of this run, for the digests
    std::deque<CDigest> m_sessions;  // digests of the ids, not the ids: a lookup's time tells nothing of them
};

// The browser's Origin against the Host its request named: the same scheme-less authority, case aside.
// Without an Origin (a client that is no browser) it holds; with one but no Host, it does not.
bool OriginMatchesHost(std::optional<std::string_view> origin, std::optional<std::string_view> host);
// Without a token, a name in Host could be anyone's (a page of another site whose name was pointed at
// loopback): only addresses and `localhost` are taken then.
bool HostNamesLoopback(std::optional<std::string_view> host);

class CWebAccess {
  public:
    // ui: the web surface's folder, whose login.html is the one file served before the token is given.
    CWebAccess(const std::optional<std::string>& token, std::uint16_t port, std::filesystem::path ui = {});

    // An answer that stands in for the request's own (the login form's, a redirect that may hand out a session,
    // a refusal), or none when the request goes on to be served.
    std::optional<CHttpResponse> Gate(const CHttpRequest& request);
    // Whether the request proves the token or holds a session (always, without a token).
    bool Admitted(const CHttpRequest& request) const;
    // A WebSocket upgrade: only from the bridge's own pages, or from a client that is no browser.
    bool UpgradeAllowed(const CHttpRequest& request) const;
    // The login form's post, which presents a token in its body (a door for guesses like the others).
    static bool IsLogin(const CHttpRequest& request);
    bool LoginMatches(const CHttpRequest& request) const;
    // The answer to a login with a wrong token: the form again, saying so.
    static CHttpResponse LoginRefused(const CHttpRequest& request);

  private:
    enum class Proof { None, Header, Query, Cookie };
    Proof Proven(const CHttpRequest& request) const;
    CHttpResponse Login(const CHttpRequest& request);
    CHttpResponse LoginPage(const CHttpRequest& request) const;

    const std::optional<std::string>& m_token;
    CWebSessions m_sessions;
    std::filesystem::path m_ui;
};

}  // namespace qvbridge
