#include <windows.h>
// windns.h needs windows.h first.
#include <windns.h>

#include <iostream>
#include <string>
#include <vector>

#include "dns_sd.h"

namespace qvbridge {

namespace {

constexpr DWORD kRequestPending = 9506;  // DNS_REQUEST_PENDING: registration goes on in the background

// dnsapi's DNS-SD functions are there from Windows 10 1809 on: looked up at run time, so that the program
// starts on older systems (and on Wine, which lacks them) and only the announcement is left out.
struct CDnsApi {
    decltype(&DnsServiceConstructInstance) construct = nullptr;
    decltype(&DnsServiceFreeInstance) free = nullptr;
    decltype(&DnsServiceRegister) reg = nullptr;
    decltype(&DnsServiceDeRegister) dereg = nullptr;

    bool Load() {
        HMODULE dll = LoadLibraryW(L"dnsapi.dll");
        if (dll == nullptr) {
            return false;
        }
        construct = reinterpret_cast<decltype(construct)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DnsServiceConstructInstance")));
        free = reinterpret_cast<decltype(free)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DnsServiceFreeInstance")));
        reg = reinterpret_cast<decltype(reg)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DnsServiceRegister")));
        dereg = reinterpret_cast<decltype(dereg)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DnsServiceDeRegister")));
        return construct != nullptr && free != nullptr && reg != nullptr && dereg != nullptr;
    }
};

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::wstring HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) {
        return L"quorvantis";
    }
    return std::wstring(name, size);
}

VOID WINAPI OnRegistered(DWORD status, PVOID, PDNS_SERVICE_INSTANCE instance) {
    if (status != ERROR_SUCCESS) {
        std::cerr << "bridge: DNS-SD not announced (the system's DNS-SD answered " << status << ")\n";
    }
    if (instance != nullptr) {
        static CDnsApi api;
        static const bool loaded = api.Load();
        if (loaded) {
            api.free(instance);
        }
    }
}

}  // namespace

struct CDnsSd::CWindows {
    CDnsApi api;
    struct CService {
        PDNS_SERVICE_INSTANCE instance = nullptr;
        DNS_SERVICE_REGISTER_REQUEST request{};
    };
    std::vector<CService> services;
};

CDnsSd::CDnsSd(std::string name, std::uint16_t httpPort, std::uint16_t oscPort)
    : m_name(std::move(name)), m_httpPort(httpPort), m_oscPort(oscPort) {
    auto state = new CWindows();
    if (!state->api.Load()) {
        std::cerr << "bridge: DNS-SD not announced (this Windows has no DnsServiceRegister: 10 1809 or later "
                     "needed)\n";
        delete state;
        return;
    }
    const std::wstring host = HostName() + L".local";
    const std::wstring instance = Wide(m_name);
    struct CKind {
        const wchar_t* type;
        std::uint16_t port;
    };
    state->services.reserve(2);
    for (const CKind& kind :
         {CKind{L"._oscjson._tcp.local", m_httpPort}, CKind{L"._osc._udp.local", m_oscPort}}) {
        const std::wstring service = instance + kind.type;
        CWindows::CService& s = state->services.emplace_back();
        s.instance = state->api.construct(service.c_str(), host.c_str(), nullptr, nullptr, kind.port, 0, 0, 0,
                                          nullptr, nullptr);
        if (s.instance == nullptr) {
            state->services.pop_back();
            continue;
        }
        s.request.Version = DNS_QUERY_REQUEST_VERSION1;
        s.request.InterfaceIndex = 0;
        s.request.pServiceInstance = s.instance;
        s.request.pRegisterCompletionCallback = &OnRegistered;
        s.request.pQueryContext = nullptr;
        s.request.unicastEnabled = FALSE;
        const DWORD status = state->api.reg(&s.request, nullptr);
        if (status != kRequestPending) {
            std::cerr << "bridge: DNS-SD not announced (DnsServiceRegister answered " << status << ")\n";
            state->api.free(s.instance);
            state->services.pop_back();
            break;
        }
    }
    if (state->services.empty()) {
        delete state;
        return;
    }
    m_windows = state;
}

CDnsSd::~CDnsSd() {
    if (m_windows == nullptr) {
        return;
    }
    for (CWindows::CService& s : m_windows->services) {
        m_windows->api.dereg(&s.request, nullptr);
        m_windows->api.free(s.instance);
    }
    delete m_windows;
}

}  // namespace qvbridge
