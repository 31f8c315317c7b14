// The bridge's pieces for serving a network, on their own: sessions that stand for the token, the origin rule,
// the login form and the address bar's token, --allow ranges, and the addresses worked out from a machine's
// interfaces.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "network/cidr.h"
#include "network/served.h"
#include "web_access.h"

namespace qvbridge {
namespace {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

CHttpRequest Request(http::verb verb, const std::string& target,
                     std::vector<std::pair<http::field, std::string>> fields = {}, std::string body = "") {
    CHttpRequest r{verb, target, 11};
    r.set(http::field::host, "192.0.2.10:8080");
    for (auto& [f, v] : fields) {
        r.set(f, v);
    }
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// Cuts the attributes off and keeps name=value, which is what a browser sends back in its Cookie
// field.
std::string CookieOf(const CHttpResponse& res) {
    std::string set(res[http::field::set_cookie]);
    return set.substr(0, set.find(';'));
}

TEST(WebSessions, ACookieStandsForTheTokenOnlyWhereItWasHandedOut) {
    // The port becomes part of the cookie's name, as the prefix checked below shows.
    CWebSessions sessions(8080);
    std::string set = sessions.Open();
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(set.find("; Path=/"), std::string::npos);
    std::string cookie = set.substr(0, set.find(';'));
    ASSERT_TRUE(cookie.starts_with("qv_session_8080="));
    EXPECT_TRUE(sessions.Holds(cookie));
    // A browser sends all its cookies for the host in one field, so the session has to be found
    // between others.
    EXPECT_TRUE(sessions.Holds("theme=dark; " + cookie + "; other=1"));
    // The right name with an id that was not handed out, then the real id one character short:
    // only the complete id counts.
    EXPECT_FALSE(sessions.Holds("qv_session_8080=" + std::string(64, '0')));
    EXPECT_FALSE(sessions.Holds(cookie.substr(0, cookie.size() - 1)));
    EXPECT_FALSE(sessions.Holds(""));
    // Another bridge on the same machine (cookies are not kept apart by port) neither takes it nor shadows it.
    CWebSessions other(8081);
    EXPECT_FALSE(other.Holds(cookie));
    std::string otherCookie = other.Open();
    otherCookie = otherCookie.substr(0, otherCookie.find(';'));
    // The other bridge's cookie comes first here and must not end the search before this bridge's
    // own is reached.
    EXPECT_TRUE(sessions.Holds(otherCookie + "; " + cookie));
    // Each login its own id; the oldest goes when there are too many.
    EXPECT_NE(sessions.Open(), set);
    // This many new sessions fill the whole allowance by themselves, so the first one, opened
    // before them, must have gone.
    for (std::size_t k = 0; k < kMaxWebSessions; ++k) {
        sessions.Open();
    }
    EXPECT_FALSE(sessions.Holds(cookie));
}

TEST(WebAccess, OriginMustNameTheRequestsHost) {
    struct {
        std::optional<std::string_view> origin, host;
        bool same;
    } const cases[] = {
        {std::nullopt, "anything:1", true},  // no browser
        {"http://studio.local:8080", "studio.local:8080", true},
        {"http://192.0.2.10:8080", "192.0.2.10:8080", true},
        {"http://[fd00::2]:8080", "[fd00::2]:8080", true},
        {"HTTP://Studio.Local:8080", "studio.local:8080", true},
        {"http://192.0.2.10:8081", "192.0.2.10:8080", false},
        {"https://192.0.2.10:8080", "192.0.2.10:8080", false},
        {"http://evil.example", "192.0.2.10:8080", false},
        {"http://192.0.2.10:8080.evil.example", "192.0.2.10:8080", false},
        {"null", "192.0.2.10:8080", false},
        {"http://192.0.2.10:8080", std::nullopt, false},
        {"http://", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.same)
            << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
    }
    for (std::string_view host :
         {"127.0.0.1:8080", "localhost:8080", "[::1]:8080", "192.0.2.10:8080", "localhost"}) {
        EXPECT_TRUE(HostNamesLoopback(host)) << host;
    }
    // The second begins like a loopback address but is a name in another domain, so comparing the
    // start is not enough. An unclosed bracket and an empty host are refused too.
    for (std::string_view host : {"evil.example:8080", "127.0.0.1.evil.example:8080", "[::1:8080", ""}) {
        EXPECT_FALSE(HostNamesLoopback(host)) << host;
    }
}

TEST(WebAccess, TheTokenLeavesTheAddressForACookieAndTheLoginFormGivesOneToo) {
    // The spaces are there for a reason: the token arrives as %20 in an address, as + in a form
    // and as it stands in a Bearer field, and each has to come out the same.
    std::optional<std::string> token = "correct horse battery";
    CWebAccess access(token, 8080);

    // Not proven: the page's address leads to the login form, which is served; everything else is refused.
    auto page = access.Gate(Request(http::verb::get, "/ui/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result(), http::status::see_other);
    EXPECT_EQ((*page)[http::field::location], "/ui/login.html");
    auto login =
        access.Gate(Request(http::verb::get, "/ui/login.html"));  // no folder here: refused, says why
    ASSERT_TRUE(login);
    EXPECT_EQ(login->result(), http::status::unauthorized);
    // A wrong token in the page's address also leads to the form, but with "wrong" in the query,
    // which sets it apart from a first visit.
    auto wrongInAddress = access.Gate(Request(http::verb::get, "/ui/?token=wrong"));
    ASSERT_TRUE(wrongInAddress);
    EXPECT_EQ((*wrongInAddress)[http::field::location], "/ui/login.html?wrong");
    // Only the page's own address is redirected. Scripts, the root and the host's queries get a
    // plain 401, which a program can act on, where a redirect would hand it a login page.
    for (const char* target : {"/ui/app.js", "/", "/?HOST_INFO", "/?token=wrong"}) {
        auto refused = access.Gate(Request(http::verb::get, target));
        ASSERT_TRUE(refused) << target;
        EXPECT_EQ(refused->result(), http::status::unauthorized) << target;
    }

    // The token in the page's address: the same address without it, and a session in its place.
    auto redirected = access.Gate(Request(http::verb::get, "/ui/?token=correct%20horse%20battery&k=1"));
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->result(), http::status::see_other);
    EXPECT_EQ((*redirected)[http::field::location], "/ui/?k=1");
    std::string cookie = CookieOf(*redirected);
    // The same target that was refused above without a cookie, so the cookie alone makes the
    // difference.
    auto withCookie = Request(http::verb::get, "/ui/app.js", {{http::field::cookie, cookie}});
    EXPECT_FALSE(access.Gate(withCookie));
    EXPECT_TRUE(access.Admitted(withCookie));
    // A client that is no browser proves it each time, and gets no cookie.
    EXPECT_FALSE(access.Gate(Request(http::verb::get, "/?token=correct%20horse%20battery")));
    EXPECT_FALSE(access.Gate(
        Request(http::verb::get, "/", {{http::field::authorization, "Bearer correct horse battery"}})));

    // The login form: a right token gives a session, a wrong one the form again, another site's form nothing.
    auto form = [&](const std::string& body, const std::string& origin) {
        return *access.Gate(Request(
            http::verb::post, "/ui/login",
            {{http::field::content_type, "application/x-www-form-urlencoded"}, {http::field::origin, origin}},
            body));
    };
    CHttpResponse ok = form("token=correct+horse+battery", "http://192.0.2.10:8080");
    EXPECT_EQ(ok.result(), http::status::see_other);
    EXPECT_EQ(ok[http::field::location], "/ui/");
    EXPECT_TRUE(access.Admitted(Request(http::verb::get, "/", {{http::field::cookie, CookieOf(ok)}})));
    // The start of the right token, to show that the whole of it is compared. The answer must not
    // set a cookie.
    CHttpResponse wrong = form("token=correct+horse", "http://192.0.2.10:8080");
    EXPECT_EQ(wrong[http::field::location], "/ui/login.html?wrong");
    EXPECT_TRUE(wrong[http::field::set_cookie].empty());
    // The token is right here, so the refusal can only come from the origin.
    EXPECT_EQ(form("token=correct+horse+battery", "http://evil.example").result(), http::status::forbidden);

    // A WebSocket with the cookie: only from the bridge's own page.
    auto upgrade = [&](const std::string& origin) {
        return access.UpgradeAllowed(
            Request(http::verb::get, "/", {{http::field::cookie, cookie}, {http::field::origin, origin}}));
    };
    EXPECT_TRUE(upgrade("http://192.0.2.10:8080"));
    EXPECT_FALSE(upgrade("http://192.0.2.10:9999"));
}

TEST(WebAccess, WithoutATokenOnlyLoopbackNamesAreAnswered) {
    std::optional<std::string> none;
    CWebAccess access(none, 8080);
    // Builds its own request because Request always starts from the network address as host, and
    // here the host is what is being tested.
    auto at = [](const std::string& host) {
        CHttpRequest r{http::verb::get, "/", 11};
        r.set(http::field::host, host);
        return r;
    };
    EXPECT_FALSE(access.Gate(at("127.0.0.1:8080")));
    EXPECT_FALSE(access.Gate(at("localhost:8080")));
    // Another site's name may be made to resolve to 127.0.0.1. The browser then connects to the
    // bridge but still sends that name as the host, which is how such a request is recognised.
    auto rebound = access.Gate(at("evil.example:8080"));
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->result(), http::status::forbidden);
}

TEST(Cidr, RangesAndTheirMistakes) {
    std::string why;
    struct {
        const char* range;
        const char* address;
        bool in;
    } const cases[] = {
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.0/24", "::ffff:192.168.1.5", true},
        {"10.0.0.0/8", "10.255.1.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "fd00::1", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"192.168.1.128/25", "192.168.1.127", false},
    };
    for (const auto& c : cases) {
        auto r = ParseCidr(c.range, why);
        ASSERT_TRUE(r) << c.range << ": " << why;
        EXPECT_EQ(r->Contains(ip::make_address(c.address)), c.in) << c.range << " " << c.address;
    }
    for (const char* bad : {"", "192.168.1.0/", "192.168.1.0/33", "fd00::/129", "192.168.1.1/24", "host/24",
                            "192.168.1.0/2x", "192.168.1.0/-1"}) {
        EXPECT_FALSE(ParseCidr(bad, why)) << bad;
    }
}

TEST(ServedAddresses, AWildcardIsEveryAddressAndNeverItself) {
    // Each entry is the interface's name, its index, the address and whether it is loopback. eth0
    // holds three addresses, one of them link-local, so the tests can tell which one is picked.
    std::vector<CInterfaceAddress> machine = {
        {"lo", 1, ip::make_address("127.0.0.1"), true},
        {"lo", 1, ip::make_address("::1"), true},
        {"eth0", 2, ip::make_address("192.0.2.2"), false},
        {"eth0", 2, ip::make_address("fe80::1"), false},
        {"eth0", 2, ip::make_address("fd00::2"), false},
        {"wlan0", 3, ip::make_address("198.51.100.7"), false},
    };
    auto v4 = ip::make_address("0.0.0.0");
    auto v6 = ip::make_address("::");
    // Addresses other machines can reach come first and loopback last, though the list of
    // interfaces starts with loopback.
    EXPECT_EQ(PageUrls(v4, 80, machine),
              (std::vector<std::string>{"http://192.0.2.2:80/ui/", "http://198.51.100.7:80/ui/",
                                        "http://127.0.0.1:80/ui/"}));
    // The IPv6 wildcard serves IPv4 as well, so both kinds are listed. fe80::1 is left out: a
    // link-local address is of no use without naming the interface. IPv6 addresses need brackets
    // to keep their colons apart from the port's.
    EXPECT_EQ(PageUrls(v6, 80, machine),
              (std::vector<std::string>{"http://192.0.2.2:80/ui/", "http://198.51.100.7:80/ui/",
                                        "http://[fd00::2]:80/ui/", "http://127.0.0.1:80/ui/",
                                        "http://[::1]:80/ui/"}));
    EXPECT_EQ(PageUrls(ip::make_address("198.51.100.7"), 80, machine),
              (std::vector<std::string>{"http://198.51.100.7:80/ui/"}));

    // Announced where served: every interface for a wildcard, the one holding the address, lo for loopback.
    EXPECT_EQ(AnnouncedInterfaces(v4, machine), std::vector<unsigned>{});
    EXPECT_EQ(AnnouncedInterfaces(ip::make_address("198.51.100.7"), machine), std::vector<unsigned>{3});
    EXPECT_EQ(AnnouncedInterfaces(ip::make_address("127.0.0.1"), machine), std::vector<unsigned>{1});
    EXPECT_FALSE(AnnouncedInterfaces(ip::make_address("203.0.113.1"), machine));

    // What a client is told to send to: the address it came in on, never the wildcard.
    EXPECT_EQ(UsableAddress(v4, ip::make_address("198.51.100.7"), machine), ip::make_address("198.51.100.7"));
    // The IPv6 form of an IPv4 address must come back as plain IPv4.
    EXPECT_EQ(UsableAddress(v4, ip::make_address("::ffff:192.0.2.2"), machine),
              ip::make_address("192.0.2.2"));
    EXPECT_EQ(UsableAddress(v4, ip::make_address("::1"), machine),
              ip::make_address("127.0.0.1"));  // v4 socket
    // An IPv4 socket cannot be reached at fd00::2, so the answer is the IPv4 address of eth0,
    // which holds it.
    EXPECT_EQ(UsableAddress(v4, ip::make_address("fd00::2"), machine), ip::make_address("192.0.2.2"));
    EXPECT_EQ(UsableAddress(v4, ip::address(), machine), ip::make_address("192.0.2.2"));
    EXPECT_EQ(UsableAddress(ip::make_address("127.0.0.1"), ip::make_address("127.0.0.1"), machine),
              ip::make_address("127.0.0.1"));
    // With no interfaces known, the address the client came in on is still good enough to give
    // back.
    EXPECT_EQ(UsableAddress(v4, ip::make_address("127.0.0.1"), {}), ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace qvbridge
