// DNS-SD through the system's own DnsServiceRegister (Windows 10 1809 and
// later). Looked up in dnsapi.dll when the tap starts rather than linked,
// so that the tap still runs on a Windows, or a Wine, without it: there it
// is the one line "no DNS-SD" and everything else goes on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>

#include "oscquery/dnssd.hpp"
#include "oscquery/windns_missing.hpp"
#include "platform/system/utf16_win32.hpp"

namespace oscquery {
namespace {

using Construct = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD,
                                                 DWORD, PCWSTR*, PCWSTR*);
using Free = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using Register = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

VOID WINAPI onRegistered(DWORD, PVOID, PDNS_SERVICE_INSTANCE instance) {
    // The system hands back its own copy; ours is freed at the end.
    (void)instance;
}

}  // namespace

struct Announcer::Impl {
    HMODULE dll = nullptr;
    Construct construct = nullptr;
    Free free = nullptr;
    Register registerService = nullptr, deregister = nullptr;
    struct Entry {
        PDNS_SERVICE_INSTANCE instance = nullptr;
        DNS_SERVICE_REGISTER_REQUEST request{};
    };
    std::vector<Entry> entries;
};

Announcer::Announcer() : impl_(std::make_unique<Impl>()) {}

Announcer::~Announcer() { stop(); }

namespace {

// The system's DNS-SD functions, and whether this Windows has them.
bool load(Announcer::Impl& m) {
    if (m.dll == nullptr) m.dll = ::LoadLibraryW(L"dnsapi.dll");
    if (m.dll != nullptr) {
        // GetProcAddress hands back a generic function pointer to be cast
        // to the function's own type.
        m.construct = reinterpret_cast<Construct>(reinterpret_cast<void*>(::GetProcAddress(m.dll, "DnsServiceConstructInstance")));
        m.free = reinterpret_cast<Free>(reinterpret_cast<void*>(::GetProcAddress(m.dll, "DnsServiceFreeInstance")));
        m.registerService = reinterpret_cast<Register>(reinterpret_cast<void*>(::GetProcAddress(m.dll, "DnsServiceRegister")));
        m.deregister = reinterpret_cast<Register>(reinterpret_cast<void*>(::GetProcAddress(m.dll, "DnsServiceDeRegister")));
    }
    return m.construct != nullptr && m.free != nullptr && m.registerService != nullptr && m.deregister != nullptr;
}

void withdraw(Announcer::Impl& m) {
    for (Announcer::Impl::Entry& e : m.entries) {
        m.deregister(&e.request, nullptr);
        m.free(e.instance);
    }
    m.entries.clear();
}

// Registers each service; the system answers later, on its own thread.
bool announceAll(Announcer::Impl& m, const std::vector<Service>& services, std::string& error) {
    wchar_t computer[256];
    DWORD size = 256;
    std::wstring host = ::GetComputerNameExW(ComputerNameDnsHostname, computer, &size) ? computer : L"localhost";
    host += L".local";
    // The requests stay where they are until they are withdrawn.
    m.entries.reserve(services.size());
    for (const Service& s : services) {
        const std::wstring instance = platform::utf16FromUtf8(s.name + "." + s.type + ".local");
        std::vector<std::wstring> keys, values;
        for (const std::string& t : s.txt) {
            const std::size_t eq = t.find('=');
            keys.push_back(platform::utf16FromUtf8(t.substr(0, eq)));
            values.push_back(eq == std::string::npos ? std::wstring() : platform::utf16FromUtf8(t.substr(eq + 1)));
        }
        std::vector<PCWSTR> k, v;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            k.push_back(keys[i].c_str());
            v.push_back(values[i].c_str());
        }
        Announcer::Impl::Entry e;
        e.instance = m.construct(instance.c_str(), host.c_str(), nullptr, nullptr, static_cast<WORD>(s.port), 0, 0,
                                 static_cast<DWORD>(k.size()), k.empty() ? nullptr : k.data(),
                                 v.empty() ? nullptr : v.data());
        if (e.instance == nullptr) continue;
        e.request.Version = DNS_QUERY_REQUEST_VERSION1;
        e.request.pServiceInstance = e.instance;
        e.request.pRegisterCompletionCallback = onRegistered;
        m.entries.push_back(e);
        const DWORD rc = m.registerService(&m.entries.back().request, nullptr);
        if (rc != DNS_REQUEST_PENDING) {
            error = "not announced by DNS-SD: DnsServiceRegister said " + std::to_string(rc);
            m.free(e.instance);
            m.entries.pop_back();
            return false;
        }
    }
    return true;
}

}  // namespace

bool Announcer::start(const std::vector<Service>& services, std::string& error) {
    Impl& m = *impl_;
    if (!load(m)) {
        error = "not announced by DNS-SD: this Windows has no DnsServiceRegister (Windows 10 1809 or later)";
        stop();
        return false;
    }
    if (!announceAll(m, services, error)) {
        stop();
        return false;
    }
    return true;
}

void Announcer::update(const std::vector<Service>& services) {
    Impl& m = *impl_;
    if (m.dll == nullptr) return;
    withdraw(m);
    std::string error;
    if (!announceAll(m, services, error)) std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
}

void Announcer::stop() {
    Impl& m = *impl_;
    if (m.deregister != nullptr && m.free != nullptr) withdraw(m);
    m.entries.clear();
    if (m.dll != nullptr) ::FreeLibrary(m.dll);
    m.dll = nullptr;
}

}  // namespace oscquery
