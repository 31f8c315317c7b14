// Fuzzes a live endpoint over UDP for as long as asked: mutated seeds and random requests, sent as they are
// from several sockets and, when the endpoint has a token, also sealed in a session and as forged or
// damaged sealed datagrams. Every second it checks that the endpoint still answers a request of its own
// session; with a token it checks that the sockets without a session never got more bytes than they sent.
//
//   osc_endpoint_fuzz --host ADDRESS:PORT [--seconds N] [--seed N] [--corpus DIR]
//   (the token, when the endpoint has one, comes from CHAI_OSC_TOKEN and is never printed)
//
// Exit status: 0 the endpoint answered to the end; 1 it stopped answering or sent too much; 2 bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "chai/wire/client_session.h"
#include "chai/wire/encoder.h"

namespace {

using CPNS::Osc::CNetAddress;
using CPNS::Osc::COscClientSession;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Datagram;
using Clock = std::chrono::steady_clock;

// A UDP socket tied to one endpoint, with running totals of the payload bytes it sent and got.
// Each instance has a local port of its own, so the endpoint sees each as a separate source. It
// owns its descriptor, hence no copies.
class CSocket {
  public:
    explicit CSocket(const CNetAddress& to) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        // The port is held in host order and needs swapping; the address bytes are already in
        // network order and are copied as they are.
        s.sin_port = htons(to.port);
        std::memcpy(&s.sin_addr, to.ip.data(), 4);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        // Room for 1 MiB of replies, so that fewer are lost between two drains; a lost reply would
        // be missing from received.
        int room = 1 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~CSocket() { ::close(m_fd); }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    void Send(const Datagram& d) {
        // Never blocks: a datagram the kernel does not take is dropped, and its bytes stay out of
        // sent, so the total holds only what was accepted for sending.
        if (::send(m_fd, d.data(), d.size(), MSG_DONTWAIT) >= 0) {
            sent += d.size();
        }
    }
    // One datagram within the time-out; false when none came.
    bool Receive(Datagram& out, int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        // More than the largest UDP payload over IPv4, 65507 bytes, so nothing is cut off and the
        // byte count is exact.
        out.resize(65536);
        ssize_t n = ::recv(m_fd, out.data(), out.size(), MSG_DONTWAIT);
        // poll also wakes for a socket error, such as a refused port reported by ICMP; that counts
        // as no datagram.
        if (n < 0) {
            out.clear();
            return false;
        }
        // An empty datagram gives n = 0 and still returns true, so callers must be ready for an
        // empty out.
        out.resize(static_cast<std::size_t>(n));
        received += out.size();
        return true;
    }
    // Takes what is already queued without waiting. The contents are thrown away, but Receive
    // still adds their sizes to received, which the byte check in main relies on.
    void Drain() {
        Datagram d;
        while (Receive(d, 0)) {
        }
    }

    std::size_t sent = 0;
    std::size_t received = 0;

  private:
    int m_fd;
};

// Request() picks evenly among these by the array's own size, so a new address only has to be
// added here.
const char* const kAddresses[] = {
    "/chai/hello",       "/chai/devices", "/chai/inputs",     "/chai/property",    "/chai/info",
    "/chai/item",        "/chai/value",   "/chai/query",      "/chai/modifier",    "/chai/selector",
    "/chai/text",        "/chai/event",   "/chai/sourcelost", "/chai/signal",      "/chai/subscribe",
    "/chai/unsubscribe", "/chai/sealed",  "/chai/bye",        "/chai/hello/reply", "/x"};

// Makes the datagrams to send, all from one random engine. The same seed repeats the same sequence
// only if the seeds are the same, in the same order, and the callers draw from Pick in the same
// pattern; main draws more often when there is a session.
class CGenerator {
  public:
    CGenerator(std::uint64_t seed, std::vector<Datagram> seeds) : m_random(seed), m_seeds(std::move(seeds)) {}

    Datagram Next() {
        // Four equal shares: raw bytes, a mutated seed, a mutated request and an intact request.
        // Without seeds the second share mutates raw bytes instead.
        switch (Pick(4)) {
            case 0:
                return Random();
            case 1:
                return Mutate(m_seeds.empty() ? Random() : m_seeds[Pick(m_seeds.size())]);
            case 2:
                return Mutate(Request());
            default:
                return Request();
        }
    }
    Datagram Mutate(Datagram d) {
        // One to four changes, each applied to the result of the one before, so a datagram may be
        // cut short and then grow again.
        for (std::size_t n = 1 + Pick(4); n > 0; --n) {
            switch (Pick(5)) {
                case 0:
                    // A cut may have left nothing, and then there is no byte to change; the round
                    // is spent without effect.
                    if (!d.empty()) {
                        d[Pick(d.size())] ^= static_cast<std::uint8_t>(1 << Pick(8));
                    }
                    break;
                case 1:
                    if (!d.empty()) {
                        d[Pick(d.size())] = static_cast<std::uint8_t>(Pick(256));
                    }
                    break;
                case 2:
                    // Cuts to any length from 0 to the present one: 10 bytes become 0 to 10, so
                    // the datagram may also stay whole.
                    d.resize(Pick(d.size() + 1));
                    break;
                case 3:
                    // The + 1 lets the new byte go after the last one too, and makes this work on
                    // an empty datagram.
                    d.insert(d.begin() + static_cast<long>(Pick(d.size() + 1)),
                             static_cast<std::uint8_t>(Pick(256)));
                    break;
                default: {
                    // Joins a second request on the end, so that what follows the first message is
                    // itself mostly plausible.
                    Datagram other = Request();
                    d.insert(d.end(), other.begin(), other.end());
                    break;
                }
            }
        }
        return d;
    }
    // A well-formed message to a known address with a random tag string, mostly ints.
    Datagram Request() {
        COscWriter w(kAddresses[Pick(std::size(kAddresses))]);
        // Zero to seven arguments. Of six equal cases three fall to the default, so about half of
        // the arguments are ints.
        for (std::size_t n = Pick(8); n > 0; --n) {
            switch (Pick(6)) {
                case 0:
                    w.String(std::string(Pick(40), static_cast<char>('a' + Pick(26))));
                    break;
                case 1: {
                    Datagram blob(Pick(48));
                    for (auto& b : blob) {
                        b = static_cast<std::uint8_t>(Pick(256));
                    }
                    w.Blob(blob);
                    break;
                }
                case 2:
                    w.Nil();
                    break;
                default:
                    // One int in three spans the full 32 bits, negatives included; the others are
                    // 0 to 69, small enough to hit plausible indexes and codes.
                    w.Int(Pick(3) == 0 ? static_cast<std::int32_t>(m_random())
                                       : static_cast<std::int32_t>(Pick(70)));
            }
        }
        Datagram message = w.Finish();
        // One request in eight becomes a bundle of one to four copies of the same message.
        if (Pick(8) == 0) {
            std::vector<Datagram> parts(1 + Pick(4), message);
            return CPNS::Osc::EncodeBundle(parts);
        }
        return message;
    }
    // A number from 0 to n - 1. For n = 0 it gives 0 rather than dividing by zero, so a caller
    // must still check that a container is not empty before indexing with it.
    std::size_t Pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_random() % n); }

  private:
    Datagram Random() {
        Datagram d(Pick(256));
        for (auto& b : d) {
            b = static_cast<std::uint8_t>(Pick(256));
        }
        return d;
    }

    std::mt19937_64 m_random;
    std::vector<Datagram> m_seeds;
};

// The controller's own session (or none without a token): opens it, and asks whether the endpoint answers.
class CProbe {
  public:
    CProbe(const CNetAddress& to, const char* token) : m_socket(to) {
        if (token != nullptr && *token != '\0') {
            m_session.emplace(token);
        }
    }
    bool Open() {
        if (!m_session) {
            return true;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            Datagram reply;
            m_socket.Send(m_session->Hello(++m_tag));
            std::optional<Datagram> answer;
            while (m_socket.Receive(reply, 1000)) {
                if ((answer = m_session->Answer(reply))) {
                    break;
                }
            }
            if (!answer) {
                continue;
            }
            m_socket.Send(*answer);
            while (m_socket.Receive(reply, 1000)) {
                if (m_session->Accept(reply)) {
                    return true;
                }
            }
        }
        return false;
    }
    void Send(const Datagram& d) { m_socket.Send(m_session ? m_session->Seal(d) : d); }
    // /chai/devices answered with its end within 2 s, up to 3 tries; from the second on in a new session, as
    // a controller does (the fuzzed traffic of the session may have said /chai/bye, which ends it).
    bool Alive() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0 && m_session && !Open()) {
                continue;
            }
            m_socket.Drain();
            const std::int32_t tag = ++m_tag;
            Send(COscWriter("/chai/devices").Int(tag).Finish());
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            Datagram reply;
            while (Clock::now() < deadline && m_socket.Receive(reply, 100)) {
                if (m_session) {
                    auto inner = m_session->Open(reply);
                    if (!inner) {
                        continue;
                    }
                    reply = *inner;
                }
                static const std::string end = "/chai/devices/end";
                if (reply.size() > end.size() &&
                    std::memcmp(reply.data(), end.c_str(), end.size() + 1) == 0) {
                    return true;
                }
            }
        }
        return false;
    }
    bool Sealed() const { return m_session.has_value(); }
    // A sealed datagram of this session damaged on the way: the gate must drop it.
    Datagram Forged(CGenerator& g, const Datagram& inner) {
        Datagram d = m_session->Seal(inner);
        return g.Mutate(d);
    }
    void Drain() { m_socket.Drain(); }

  private:
    CSocket m_socket;
    std::optional<COscClientSession> m_session;
    std::int32_t m_tag = 0;
};

// A folder that cannot be opened gives no seeds and no message, and the run goes on without them.
// Entries come in no guaranteed order, which matters when a run is to be repeated.
std::vector<Datagram> ReadCorpus(const std::string& folder) {
    std::vector<Datagram> seeds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, corpus;
    long seconds = 60;
    // Used unless --seed is given; it is printed at the start so that a run can be repeated.
    std::uint64_t seed = std::random_device()();
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // Each option takes a value, so arguments are read in pairs, and the extra ++k at the end
        // of the loop steps over the value.
        const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "osc_endpoint_fuzz: %s needs a value\n", arg.c_str());
            return 2;
        }
        if (arg == "--host") {
            host = value;
        } else if (arg == "--seconds") {
            seconds = std::strtol(value, nullptr, 10);
        } else if (arg == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (arg == "--corpus") {
            corpus = value;
        } else {
            std::fprintf(stderr, "osc_endpoint_fuzz: unknown option %s\n", arg.c_str());
            return 2;
        }
        ++k;
    }
    std::string error;
    auto to = CPNS::Osc::ParseEndpoint(host, error);
    // CSocket builds IPv4 addresses only, hence family 4. Text that is no number makes strtol
    // return 0, so it is refused here as well.
    if (!to || to->family != 4 || seconds <= 0) {
        std::fprintf(stderr, "osc_endpoint_fuzz: --host IPv4:PORT and --seconds N > 0 are needed %s\n",
                     error.c_str());
        return 2;
    }
    std::printf("osc_endpoint_fuzz: %s for %ld s, seed %llu\n", to->ToString().c_str(), seconds,
                static_cast<unsigned long long>(seed));
    CGenerator generator(seed, corpus.empty() ? std::vector<Datagram>{} : ReadCorpus(corpus));
    CProbe probe(*to, std::getenv("CHAI_OSC_TOKEN"));
    // Done before any fuzzing, so a failure here points to the token or the address and not to the
    // load.
    if (!probe.Open()) {
        std::fprintf(stderr, "osc_endpoint_fuzz: no session with the endpoint (wrong token?)\n");
        return 1;
    }
    // Four sources that never go through a handshake. They are kept apart from the probe's socket,
    // whose replies must not enter their byte totals.
    std::vector<std::unique_ptr<CSocket>> strangers;
    for (int k = 0; k < 4; ++k) {
        strangers.push_back(std::make_unique<CSocket>(*to));
    }
    const auto start = Clock::now();
    auto checked = start, reported = start;
    std::size_t datagrams = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        for (int burst = 0; burst < 200; ++burst) {
            Datagram d = generator.Next();
            strangers[generator.Pick(strangers.size())]->Send(d);
            ++datagrams;
            // With a session the same datagram also goes out sealed, which takes it past the gate
            // to the request handling behind it.
            if (probe.Sealed()) {
                probe.Send(d);
                if (generator.Pick(4) == 0) {
                    probe.Send(probe.Forged(generator, d));
                }
                datagrams += 2;
            }
        }
        // This is what brings the received totals up to date for the check below, and it keeps the
        // receive buffers from filling up.
        for (auto& s : strangers) {
            s->Drain();
        }
        probe.Drain();
        ::usleep(1000);  // the endpoint's queue drains too; a flood only measures the socket buffer
        const auto now = Clock::now();
        if (now - checked >= std::chrono::seconds(1)) {
            checked = now;
            if (!probe.Alive()) {
                std::fprintf(stderr,
                             "osc_endpoint_fuzz: the endpoint stopped answering after %zu datagrams\n",
                             datagrams);
                return 1;
            }
            // Without a token a short request may rightly bring a long list, so the comparison
            // makes sense only behind a gate. It uses running totals per socket: 5000 bytes got
            // for 5000 sent pass, 5001 fail.
            if (probe.Sealed()) {
                for (auto& s : strangers) {
                    if (s->received > s->sent) {
                        std::fprintf(
                            stderr,
                            "osc_endpoint_fuzz: a source without a session got %zu bytes for %zu sent\n",
                            s->received, s->sent);
                        return 1;
                    }
                }
            }
        }
        if (now - reported >= std::chrono::seconds(10)) {
            reported = now;
            std::printf("osc_endpoint_fuzz: %zu datagrams in %lld s\n", datagrams,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
            // Output to a pipe or a file is buffered, and progress would otherwise show up late.
            std::fflush(stdout);
        }
    }
    std::size_t sent = 0, received = 0;
    for (auto& s : strangers) {
        sent += s->sent;
        received += s->received;
    }
    std::printf("osc_endpoint_fuzz: done, %zu datagrams; sources without a session sent %zu bytes, got %zu\n",
                datagrams, sent, received);
    return 0;
}
