// What the running trackosc exposes: one UDP socket, connected to
// 127.0.0.1:7022; nothing listening, nothing read from the socket, no file
// opened for writing, nothing written to stdout or stderr.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "udp_receiver.hpp"

namespace {

using namespace std::chrono_literals;

// Each entry reads "7 -> socket:[48213]". If the directory cannot be opened, for instance because
// the process has gone, the list is empty and the caller's count of one socket fails.
std::vector<std::string> fdTargets(pid_t pid) {
    std::vector<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return targets;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[256] = {};
        // readlink does not end the text with a zero, so its result gives the length. A descriptor
        // closed since readdir returns -1 and is left out.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
        if (n > 0) targets.push_back(std::string(e->d_name) + " -> " + std::string(buf, static_cast<std::size_t>(n)));
    }
    ::closedir(d);
    return targets;
}

// The /proc/net/udp line of the socket with this inode, split into fields.
std::vector<std::string> udpEntry(const std::string& inode) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // Split at blanks, tx:rx and tr:tm are one field each, which puts the inode at index 9.
        // The size test keeps short lines from being indexed past their end.
        if (f.size() > 9 && f[9] == inode) return f;
    }
    return {};
}

// The blanks around the inode keep 123 from matching inside 41234. A table that cannot be opened
// yields no lines and counts as not holding it.
bool inTable(const char* path, const std::string& inode) {
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line))
        if (line.find(" " + inode + " ") != std::string::npos) return true;
    return false;
}

// Judged from the kernel's side: a descriptor's link gives the socket's inode, and the inode finds
// its row in the /proc/net tables.
TEST(SurfaceTest, OneConnectedUdpSocketAndNothingElse) {
    UdpReceiver receiver(7022);
    BridgeProcess bridge({TRACKOSC_EXE});
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(bridge.running());

    std::vector<std::string> sockets, others;
    for (const std::string& t : fdTargets(bridge.pid())) {
        const std::string fd = t.substr(0, t.find(' '));
        // The socket test comes first, so a socket on descriptor 0, 1 or 2 counts too; otherwise
        // those three are ignored, whatever they point to.
        if (t.find("socket:[") != std::string::npos)
            sockets.push_back(t);
        else if (fd != "0" && fd != "1" && fd != "2")
            others.push_back(t);
    }
    // This has to be an ASSERT, because sockets[0] is read below.
    ASSERT_EQ(sockets.size(), 1u) << "descriptors: " << ::testing::PrintToString(fdTargets(bridge.pid()));
    EXPECT_TRUE(others.empty()) << "files held open: " << ::testing::PrintToString(others);

    const std::string& s = sockets[0];
    // "7 -> socket:[48213]" has its brackets at 12 and 18, so five characters from 13 on are
    // taken: "48213".
    const std::string inode = s.substr(s.find('[') + 1, s.find(']') - s.find('[') - 1);
    const std::vector<std::string> udp = udpEntry(inode);
    ASSERT_FALSE(udp.empty()) << "the socket is not an IPv4 UDP socket";
    // fields: sl local remote st tx:rx ...; addresses are hex, host order for IPv4
    EXPECT_EQ(udp[1].substr(0, 8), "0100007F") << "bound to the loopback address by connect";
    // The address bytes 7F 00 00 01 are printed as one host-order word, 0100007F on a
    // little-endian machine. The port is printed by value: 0x1B6E is 7022.
    EXPECT_EQ(udp[2], "0100007F:1B6E") << "connected to 127.0.0.1:7022";
    // UDP rows borrow the TCP state numbers: 01 once connected, 07 when not.
    EXPECT_EQ(udp[3], "01") << "connected (established)";
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp6", "/proc/net/raw", "/proc/net/unix"})
        EXPECT_FALSE(inTable(table, inode)) << table;

    // Datagrams sent to the bridge's port stay queued: it never reads.
    const unsigned localPort = std::stoul(udp[1].substr(9), nullptr, 16);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The local port came from the hex digits after the eight of the address and the colon:
    // "0100007F:9C40" gives 40000.
    to.sin_port = htons(static_cast<std::uint16_t>(localPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Twelve bytes go out, a padded OSC address and an empty type tag string; sizeof counts the
    // literal's own final zero, hence the - 1 below.
    const char probe[] = "/probe\0\0,\0\0\0";
    // The probes must leave from the receiver's socket: a connected UDP socket accepts datagrams
    // only from its peer, here port 7022, and from another port they would never be queued.
    for (int i = 0; i < 3; ++i)
        ::sendto(receiver.fd(), probe, sizeof probe - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(300ms);
    // The first row is a snapshot from before the probes, so the table is read again.
    const std::vector<std::string> later = udpEntry(inode);
    ASSERT_FALSE(later.empty());
    const std::string rxQueue = later[4].substr(later[4].find(':') + 1);
    // The kernel counts buffer memory here, not payload bytes, so the test can ask only for a
    // value other than zero.
    EXPECT_NE(std::stoul(rxQueue, nullptr, 16), 0u) << "the bridge read what was sent to it";
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.outputBytes(), 0);
}

// The system calls of a short run, traced: every file opened read-only,
// nothing written but datagrams, no listening, no reading from the socket.
TEST(SurfaceTest, TracedRunOpensNothingForWritingAndNeverReadsTheSocket) {
    if (::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    UdpReceiver receiver(7022);
    char traceTemplate[] = "/tmp/trackosc-trace-XXXXXX";
    // mkstemp writes the final name into the array, so the name is copied only after this call.
    // strace opens the file by name and does not need this descriptor.
    const int traceFd = ::mkstemp(traceTemplate);
    ::close(traceFd);
    const std::string trace = traceTemplate;
    {
        BridgeProcess strace({"strace", "-f", "-qq", "-o", trace, "-e",
                              "trace=open,openat,creat,write,writev,pwrite64,read,readv,recvfrom,recvmsg,"
                              "recvmmsg,listen,bind,accept,accept4,socket,connect",
                              TRACKOSC_EXE});
        std::this_thread::sleep_for(1500ms);
        // End the traced trackosc by its pid (strace's child); strace then exits.
        std::ifstream children("/proc/" + std::to_string(strace.pid()) + "/task/" + std::to_string(strace.pid()) +
                               "/children");
        pid_t child = 0;
        children >> child;
        // An unread pid stays 0, and kill with 0 would signal the test's own process group.
        ASSERT_GT(child, 0) << "no traced process";
        ::kill(child, SIGTERM);
        // Up to 2 s for strace to finish, so that the trace is complete before it is read.
        for (int i = 0; i < 100 && strace.running(); ++i) std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(trace);
    std::string line, inetFd;
    std::vector<std::string> offending;
    int inetSockets = 0, connects = 0;
    // "socket(AF_INET, SOCK_DGRAM|SOCK_CLOEXEC, IPPROTO_UDP) = 3" gives AF_INET, SOCK_DGRAM and 3,
    // since \w stops at the bar. A call that returned -1 does not match.
    const std::regex socketCall(R"(socket\((AF_\w+), (SOCK_\w+)[^)]*\) = (\d+))");
    const std::regex openCall(R"(\b(open|openat|creat)\()");
    const std::regex forbidden(R"(\b(write|writev|pwrite64|listen|bind|accept4?|recvfrom|recvmsg|recvmmsg)\()");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, socketCall)) {
            if (m[1] == "AF_INET") {
                ++inetSockets;
                // Kept for the read check below, which concerns this descriptor alone.
                inetFd = m[3];
                if (m[2] != "SOCK_DGRAM") offending.push_back(line);
            } else if (m[1] != "AF_UNIX") {
                offending.push_back(line);
            }
        } else if (line.find("connect(") != std::string::npos) {
            // The C library's resolver may ask nscd over a local socket first.
            if (line.find("sun_path=\"/var/run/nscd/socket\"") != std::string::npos) continue;
            ++connects;
            if (line.find("sin_port=htons(7022)") == std::string::npos ||
                line.find("127.0.0.1") == std::string::npos)
                offending.push_back(line);
        } else if (std::regex_search(line, openCall)) {
            // creat has no flags argument to look for, so its name alone is enough.
            if (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
                line.find("O_CREAT") != std::string::npos || line.find("creat(") != std::string::npos)
                offending.push_back(line);
        } else if (std::regex_search(line, forbidden)) {
            offending.push_back(line);
        } else if (!inetFd.empty() && std::regex_search(line, std::regex("\\b(read|readv)\\(" + inetFd + ","))) {
            // Reads of other descriptors pass, as loading libraries needs them. The comma in the
            // pattern keeps descriptor 3 from matching 30.
            offending.push_back(line);
        }
    }
    ::unlink(trace.c_str());
    EXPECT_EQ(inetSockets, 1);
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(offending.empty()) << ::testing::PrintToString(offending);
}

}  // namespace
