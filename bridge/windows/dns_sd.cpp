#include <windows.h>
// windns.h needs windows.h first.
#include <windns.h>

#include <iostream>
#include <mutex>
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

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr,
                        nullptr);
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

// The host name that a registration was confirmed under, for AnnouncedHost. The callback may come after the
// announcement is gone (a late answer), so it writes to this process-wide slot rather than to the object.
std::mutex g_announcedMutex;
std::string g_announcedHost;  // under g_announcedMutex

CDnsApi& Api() {
    static CDnsApi api;
    static const bool loaded = api.Load();
    (void)loaded;
    return api;
}

VOID WINAPI OnRegistered(DWORD status, PVOID, PDNS_SERVICE_INSTANCE instance) {
    if (status != ERROR_SUCCESS) {
        std::cerr << "bridge: DNS-SD not announced (the system's DNS-SD answered " << status << ")\n";
    } else {
        std::lock_guard lock(g_announcedMutex);
        if (g_announcedHost.empty()) {
            g_announcedHost = Narrow(HostName()) + ".local";
        }
    }
    if (instance != nullptr && Api().free != nullptr) {
        Api().free(instance);
    }
}

VOID WINAPI OnDeregistered(DWORD, PVOID, PDNS_SERVICE_INSTANCE instance) {
    if (instance != nullptr && Api().free != nullptr) {
        Api().free(instance);
    }
}

}  // namespace

struct CDnsSd::CWindows {
    struct CService {
        PDNS_SERVICE_INSTANCE instance = nullptr;
        DNS_SERVICE_REGISTER_REQUEST request{};
    };
    std::vector<CService> services;
};

CDnsSd::CDnsSd(std::string name, std::vector<CDnsSdService> services)
    : m_name(std::move(name)), m_services(std::move(services)) {
    CDnsApi& api = Api();
    if (api.construct == nullptr || api.free == nullptr || api.reg == nullptr || api.dereg == nullptr) {
        std::cerr << "bridge: DNS-SD not announced (this Windows has no DnsServiceRegister: 10 1809 or later "
                     "needed)\n";
        return;
    }
    auto state = std::make_unique<CWindows>();
    const std::wstring host = HostName() + L".local";
    const std::wstring instance = Wide(m_name);
    std::size_t registrations = 0;
    for (const CDnsSdService& s : m_services) {
        registrations += s.interfaces.empty() ? 1 : s.interfaces.size();
    }
    // The requests are handed to the system by address: they must not move while registered.
    state->services.reserve(registrations);
    bool refused = false;
    for (const CDnsSdService& s : m_services) {
        const std::wstring service = instance + L"." + Wide(s.type) + L".local";
        // The TXT record's "key=value" strings, as the API takes them: keys and values apart.
        std::vector<std::wstring> keys, values;
        for (const std::string& t : s.txt) {
            const std::size_t eq = t.find('=');
            keys.push_back(Wide(t.substr(0, eq)));
            values.push_back(eq == std::string::npos ? std::wstring() : Wide(t.substr(eq + 1)));
        }
        std::vector<PCWSTR> keyPointers, valuePointers;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keyPointers.push_back(keys[i].c_str());
            valuePointers.push_back(values[i].c_str());
        }
        // The API takes one interface, or every one (0); the family cannot be chosen: the system gives the
        // interface's addresses of both.
        std::vector<unsigned> interfaces = s.interfaces;
        if (interfaces.empty()) {
            interfaces.push_back(0);
        }
        for (unsigned index : interfaces) {
            if (refused) {
                break;
            }
            CWindows::CService& r = state->services.emplace_back();
            r.instance = api.construct(service.c_str(), host.c_str(), nullptr, nullptr, s.port, 0, 0,
                                       static_cast<DWORD>(keyPointers.size()),
                                       keyPointers.empty() ? nullptr : keyPointers.data(),
                                       valuePointers.empty() ? nullptr : valuePointers.data());
            if (r.instance == nullptr) {
                state->services.pop_back();
                continue;
            }
            r.request.Version = DNS_QUERY_REQUEST_VERSION1;
            r.request.InterfaceIndex = index;
            r.request.pServiceInstance = r.instance;
            r.request.pRegisterCompletionCallback = &OnRegistered;
            r.request.pQueryContext = nullptr;
            r.request.unicastEnabled = FALSE;
            const DWORD status = api.reg(&r.request, nullptr);
            if (status != kRequestPending) {
                std::cerr << "bridge: DNS-SD not announced (DnsServiceRegister answered " << status << ")\n";
                api.free(r.instance);
                state->services.pop_back();
                refused = true;
            }
        }
    }
    if (state->services.empty()) {
        return;
    }
    m_windows = std::move(state);
}

CDnsSd::~CDnsSd() {
    if (m_windows == nullptr) {
        return;
    }
    for (CWindows::CService& s : m_windows->services) {
        // A request of its own for the withdrawal, whose answer touches nothing of this object.
        DNS_SERVICE_REGISTER_REQUEST request = s.request;
        request.pRegisterCompletionCallback = &OnDeregistered;
        Api().dereg(&request, nullptr);
        Api().free(s.instance);
    }
    std::lock_guard lock(g_announcedMutex);
    g_announcedHost.clear();
}

std::string CDnsSd::AnnouncedHost() const {
    if (m_windows == nullptr) {
        return {};
    }
    std::lock_guard lock(g_announcedMutex);
    return g_announcedHost;
}

}  // namespace qvbridge
