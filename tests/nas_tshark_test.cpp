// The plug-in's bytes on the wire, as tshark captures and decodes them: the
// session start is a NULL call, then the version operation (99, which
// tshark 4.0 shows as Unknown) in a minor-version-0 COMPOUND whose bytes
// equal the request built by hand.
//
// The test enters a network namespace of its own (it needs root), so the
// capture on its loopback sees this test's traffic only.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

const char *const tshark = "/usr/bin/tshark";

std::string be32(uint32_t v)
{
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8)
        s.push_back((char)(v >> sh));
    return s;
}

std::string counted(const std::string &s)
{
    return be32((uint32_t)s.size()) + s + std::string((4 - s.size() % 4) % 4, '\0');
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

/* Opens and closes a TCP connection to the server. */
void touch_server(const std::string &addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(2049);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    close(fd);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l.find("Running as user") == std::string::npos && !l.empty())
            out.push_back(l);
    return out;
}

TEST(NasWire, StartAsTsharkSeesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing needs root: test skipped";
    if (access(tshark, X_OK) != 0)
        GTEST_SKIP() << tshark << " is not installed: test skipped";
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace of our own: test skipped";
    auto [up, up_out] = run({"/usr/sbin/ip", "link", "set", "lo", "up"});
    ASSERT_EQ(up, 0) << up_out;

    MachineRoot root;
    root.write("srv/nfs/export/.keep", "");
    std::string addr = test_address();
    Child server({build_path("tests/nfs4_server"), "-a", addr}, {{"PLATFORM_ROOT", root.path()}});
    ASSERT_TRUE(server.wait_for_output("listening on " + addr + ":2049")) << server.output();
    std::string pcap = root.at("start.pcapng");
    // -P prints each packet too: a bare connection to the server shows when capturing has begun.
    Child capture({tshark, "-i", "lo", "-f", "tcp port 2049", "-P", "-w", pcap});
    bool capturing = false;
    for (int i = 0; i < 40 && !capturing && capture.running(); i++) {
        touch_server(addr);
        capturing = capture.wait_for_output(" 2049 ", 500ms);
    }
    if (!capturing)
        GTEST_SKIP() << "tshark cannot capture here: " << capture.output();

    auto [rc, out] = run({build_path("tests/nas_host"), "--plugin", build_path("lib/mvk-vaai-nas-diskplugin.so"),
                          "--server", addr, "--remote", "/export", "--local", "/volumes/ds1", "start"});
    ASSERT_EQ(rc, 0) << out;
    capture.signal(SIGINT);
    ASSERT_EQ(capture.wait_exit(20000ms), 0) << capture.output();

    auto [rc2, fields] = run({tshark, "-r", pcap, "-Y", "rpc.msgtyp == 0", "-T", "fields", "-E", "separator=,",
                              "-e", "rpc.procedure", "-e", "nfs.tag", "-e", "nfs.minorversion", "-e", "nfs.opcode",
                              "-e", "tcp.payload"});
    ASSERT_EQ(rc2, 0) << fields;
    std::vector<std::string> calls = lines(fields);
    ASSERT_EQ(calls.size(), 5u) << fields;   // NULL, probe, session query, two support queries
    auto decoded = [](const std::string &l) { return l.substr(0, l.rfind(',')); };
    EXPECT_EQ(decoded(calls[0]), "0,,,");
    for (size_t i = 1; i < calls.size(); i++)
        EXPECT_EQ(decoded(calls[i]), "1,mvk.orvaversion,0,99") << i;
    std::string want = counted("mvk.orvaversion") + be32(0) + be32(1) + be32(99) +
                       counted("mvk-vaai-nas-diskplugin") + counted("1.0.15.710000") + be32(1) + be32(0) +
                       be32(15);
    std::string bytes = unhex(calls[1].substr(calls[1].rfind(',') + 1));
    ASSERT_GE(bytes.size(), want.size());
    EXPECT_EQ(bytes.substr(bytes.size() - want.size()), want);
}

} // namespace
