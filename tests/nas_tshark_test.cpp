// The plug-in's bytes on the wire, as tshark captures and decodes them: the
// session start is a NULL call, then the version operation (99, which
// tshark 4.0 shows as Unknown) in a minor-version-0 COMPOUND whose bytes
// equal the request built by hand; a clone sends PUTFH, SAVEFH, PUTFH and
// COPY (59, which tshark 4.0 decodes as ALLOCATE) with the COPY4args built
// by hand.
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

std::string be64(uint64_t v)
{
    return be32((uint32_t)(v >> 32)) + be32((uint32_t)v);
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

/* A network namespace of the test's own, nfs4_server in it, and tshark capturing on its loopback. */
class NasWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "capturing needs root: test skipped";
        if (access(tshark, X_OK) != 0)
            GTEST_SKIP() << tshark << " is not installed: test skipped";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of our own: test skipped";
        auto [up, up_out] = run({"/usr/sbin/ip", "link", "set", "lo", "up"});
        ASSERT_EQ(up, 0) << up_out;
        root_.write("srv/nfs/export/.keep", "");
        addr_ = test_address();
        server_ = std::make_unique<Child>(std::vector<std::string>{build_path("tests/nfs4_server"), "-a", addr_},
                                          std::map<std::string, std::string>{{"PLATFORM_ROOT", root_.path()}});
        ASSERT_TRUE(server_->wait_for_output("listening on " + addr_ + ":2049")) << server_->output();
        pcap_ = root_.at("capture.pcapng");
        // -P prints each packet too: a bare connection to the server shows when capturing has begun.
        capture_ = std::make_unique<Child>(
            std::vector<std::string>{tshark, "-i", "lo", "-f", "tcp port 2049", "-l", "-P", "-w", pcap_});
        bool capturing = false;
        for (int i = 0; i < 40 && !capturing && capture_->running(); i++) {
            touch_server(addr_);
            capturing = capture_->wait_for_output(" 2049 ", 500ms);
        }
        if (!capturing)
            GTEST_SKIP() << "tshark cannot capture here: " << capture_->output();
    }

    /* nas_host with extra arguments; its output. The test fails unless it ends with status. */
    std::string host(int status, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{build_path("tests/nas_host"), "--plugin", build_path("lib/mvk-vaai-nas-diskplugin.so"),
                                      "--server", addr_, "--remote", "/export", "--local", "/volumes/ds1"};
        argv.insert(argv.end(), args.begin(), args.end());
        fins_ = capture_->count_output("FIN");
        auto [rc, out] = run(argv, {{"PLATFORM_ROOT", root_.path()}});
        EXPECT_EQ(rc, status) << out;
        return out;
    }

    /* Stops the capture; then the calls matching filter, as fields separated by tabs. */
    std::vector<std::string> calls(const std::string &filter, const std::vector<std::string> &fields)
    {
        if (capture_->running()) {
            // The harness's connection closed when it exited: its last packets have been seen.
            wait_until([&] { return capture_->count_output("FIN") > fins_; }, 10000ms);
            capture_->signal(SIGINT);
            EXPECT_EQ(capture_->wait_exit(20000ms), 0) << capture_->output();
        }
        std::vector<std::string> argv{tshark, "-r", pcap_, "-Y", filter, "-T", "fields"};
        for (const std::string &f : fields)
            argv.insert(argv.end(), {"-e", f});
        auto [rc, out] = run(argv);
        EXPECT_EQ(rc, 0) << out;
        return lines(out);
    }

    MachineRoot root_;
    std::string addr_, pcap_;
    std::unique_ptr<Child> server_, capture_;
    size_t fins_ = 0;
};

/* A call's fields: the decoded ones and the TCP payload at the end. */
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t'))
        out.push_back(f);
    return out;
}

TEST_F(NasWire, StartAsTsharkSeesIt)
{
    host(0, {"start"});
    if (HasFailure())
        return;
    std::vector<std::string> got = calls("rpc.msgtyp == 0", {"rpc.procedure", "nfs.tag", "nfs.minorversion",
                                                             "nfs.opcode", "tcp.payload"});
    ASSERT_EQ(got.size(), 5u);   // NULL, probe, session query, two support queries
    std::vector<std::string> first = split_tabs(got[0]);
    ASSERT_GE(first.size(), 1u);
    EXPECT_EQ(first[0], "0");
    std::string want = counted("mvk.orvaversion") + be32(0) + be32(1) + be32(99) +
                       counted("mvk-vaai-nas-diskplugin") + counted("1.0.15.710000") + be32(1) + be32(0) +
                       be32(15);
    for (size_t i = 1; i < got.size(); i++) {
        std::vector<std::string> f = split_tabs(got[i]);
        ASSERT_EQ(f.size(), 5u) << got[i];
        EXPECT_EQ(f[0], "1");
        EXPECT_EQ(f[1], "mvk.orvaversion");
        EXPECT_EQ(f[2], "0");
        EXPECT_EQ(f[3], "99");
        std::string bytes = unhex(f[4]);
        ASSERT_GE(bytes.size(), want.size());
        EXPECT_EQ(bytes.substr(bytes.size() - want.size()), want) << i;
    }
}

TEST_F(NasWire, CloneAsTsharkSeesIt)
{
    root_.write("srv/nfs/export/a.vmdk", std::string(5u << 20, 'x'));
    host(0, {"clone", "/volumes/ds1/a.vmdk", "/volumes/ds1/b.vmdk"});
    if (HasFailure())
        return;
    std::vector<std::string> got =
        calls("rpc.msgtyp == 0 && nfs.tag == \"mvk.clone\"", {"nfs.opcode", "tcp.payload"});
    if (got.size() != 2u) {
        auto [rc, all] = run({tshark, "-r", pcap_});
        EXPECT_EQ(rc, 0) << all;
        FAIL() << got.size() << " clone calls, not 2, in:\n" << all;
    }
    const uint64_t offsets[] = {0, 4194304}, counts[] = {4194304, 1048576};
    for (size_t i = 0; i < 2; i++) {
        std::vector<std::string> f = split_tabs(got[i]);
        ASSERT_EQ(f.size(), 2u) << got[i];
        EXPECT_EQ(f[0], "22,32,22,59");   // PUTFH, SAVEFH, PUTFH, COPY (shown as ALLOCATE)
        std::string copy = std::string(32, '\0') + be64(offsets[i]) + be64(offsets[i]) + be64(counts[i]) +
                           be32(0x02000002) + counted("b.vmdk") + be32(0);
        std::string bytes = unhex(f[1]);
        ASSERT_GE(bytes.size(), copy.size());
        EXPECT_EQ(bytes.substr(bytes.size() - copy.size()), copy) << i;
    }
}

} // namespace
