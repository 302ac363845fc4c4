// The daemon's command line, start-up, pid lock, configuration and shutdown,
// run as a child process on a machine root of its own.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

// Runs hmond as a child process on a root of its own and judges it by exit status, output and the
// files it leaves there. Each test builds a Machine; env() points the child's PLATFORM_ROOT at
// that root and args() puts the binary in front of the options. run() gives back the status and
// output of a start that ends by itself, while Child holds a daemon that stays up until it is
// signalled. Runs that share a Machine share its configuration and pid file, which the tests of
// kept identity and of locking rely on.
struct Machine {
    MachineRoot root;
    std::string hmond = build_path("bin/hmond");

    // Sets PLATFORM_ROOT last, in its own copy of the map, so that an entry in extra cannot lead
    // the daemon away from this root.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const
    {
        extra["PLATFORM_ROOT"] = root.path();
        return extra;
    }
    std::vector<std::string> args(std::vector<std::string> extra) const
    {
        std::vector<std::string> a = {hmond};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // A configuration whose only listener is the test's own loopback address.
    void own_address_config() const
    {
        // Mode 0600 is the mode the daemon gives the file itself; with 0644 it would report that
        // it fixes the permissions.
        root.write("etc/hmond_config.json",
                   "{\"bindAddrs\": [\"" + test_address() + "\"]}", 0600);
    }
    // Returns a new reference that the caller must json_decref, or nullptr when the text does not
    // parse. Strings read from it belong to it and must be copied before the release.
    json_t *config() const
    {
        return json_loads(root.read("etc/hmond_config.json").c_str(), 0, nullptr);
    }
};

// Makes this test process the reaper of its orphaned descendants while it
// lives, so that a daemon that detached from its parent becomes its child
// and its exit status can be read.
class OrphanReaper {
public:
    // The attribute belongs to the whole process and counts at the moment a parent dies, so the
    // object must exist before the daemon is started. Set later, the orphan would already have
    // gone to another reaper.
    OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // A copy's destructor would switch the attribute off while the original still relies on it.
    OrphanReaper(const OrphanReaper &) = delete;
    OrphanReaper &operator=(const OrphanReaper &) = delete;

    // The exit status of descendant pid (128 + signal when a signal ended
    // it), or nullopt when it has not ended within timeout.
    std::optional<int> wait_exit(pid_t pid, duration timeout) const
    {
        // Stays empty until the process is reaped, which keeps an exit status of 0 apart from a
        // time-out. A daemon ended by SIGTERM (15) would give 143.
        std::optional<int> status;
        wait_until([&] {
            int st;
            // ECHILD: not yet this process's child, while its parent lives.
            if (waitpid(pid, &st, WNOHANG) == pid)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Polling must stop at the first success: waitpid hands out a status once, and a later
            // call for the same pid finds no child.
            return status.has_value();
        }, timeout);
        return status;
    }
};

TEST(DaemonOptions, HelpPrintsBannerAndUsage)
{
    Machine d;
    auto [status, out] = run(d.args({"-h"}), d.env());
    EXPECT_EQ(status, 0);
    // Position 0 means that nothing is printed ahead of the banner.
    EXPECT_EQ(out.find("Solvane diagnostic service daemon (hmond) 1.0 ("), 0u) << out;
    EXPECT_NE(out.find("Usage: hmond [options]\nOptions:\n\t[-h]\t\t\tDisplay help message\n"),
              std::string::npos);
    EXPECT_NE(out.find("\t[-m <size>]\t\tSet maximum message size to <size> bytes\n"), std::string::npos);
    // The daemon accepts -x, as other tests here show, but the help text must not list it.
    EXPECT_EQ(out.find("[-x]"), std::string::npos);
}

TEST(DaemonOptions, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> argv;
        std::string message;
        // True when the command line itself is malformed and the usage text follows the error; a
        // well-formed option with a refused value gets the message alone.
        bool usage;
    };
    const Case cases[] = {
        {{"-f", "-z"}, "Error: invalid option '-z\n", true},
        {{"-f", "-p"}, "Error: option '-p' requires an argument\n", true},
        {{"-f", "-m", "100"}, "The maximum message size must be at least 128 bytes\n", false},
    };
    for (const auto &c : cases) {
        Machine d;
        auto [status, out] = run(d.args(c.argv), d.env());
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Compares both ways, so usage text after the refused size fails the test just as missing
        // usage text after a bad option does.
        EXPECT_EQ(out.find("Usage: hmond [options]") != std::string::npos, c.usage) << out;
        // A refused command line must end the start before any configuration is written. The fresh
        // Machine of each case keeps an earlier file from confusing this.
        EXPECT_FALSE(file_exists(d.root.at("etc/hmond_config.json")));
    }
}

TEST(DaemonOptions, MaximumMessageSizeBounds)
{
    // A negative size means unlimited, and 128 is the smallest limit accepted; the refused 100
    // above lies below it.
    for (const char *size : {"-5", "128"}) {
        Machine d;
        auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x", "-d", "General", "-m", size}), d.env());
        EXPECT_EQ(status, 0) << out;
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        const char *expect = std::string(size) == "-5" ? "Setting the maximum message size to unlimited\n"
                                                       : "Setting the maximum message size to 128 bytes\n";
        EXPECT_NE(out.find(expect), std::string::npos) << out;
    }
}

TEST(DaemonStartup, ExitAfterInitialisationCreatesConfiguration)
{
    Machine d;
    auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env());
    ASSERT_EQ(status, 0) << out;
    for (const char *line : {"Starting HMOND process ", ", will exit immediately after initialisation\n",
                             "Start-up complete for HMOND instance ", "Initiating shutdown for HMOND instance ",
                             "Shutdown complete for HMOND instance ", "No workers have been started\n",
                             "No events will be published\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_LT(out.find("Start-up complete"), out.find("Initiating shutdown"));

    struct stat st;
    ASSERT_EQ(stat(d.root.at("etc/hmond_config.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = d.root.read("etc/hmond_config.json");
    EXPECT_EQ(text.rfind("{\n    \"hmondUUID\": \"", 0), 0u) << text;
    // Positions in the raw text show the order in which the keys were written.
    size_t u = text.find("\"hmondUUID\""), a = text.find("\"authority\""), b = text.find("\"bindAddrs\""),
           p = text.find("\"peerAddrs\"");
    EXPECT_TRUE(u < a && a < b && b < p) << text;

    json_t *first = d.config();
    ASSERT_NE(first, nullptr);
    // Copied into a std::string because the json_decref below frees the text, and the second run
    // is compared with it.
    std::string uuid = json_string_value(json_object_get(first, "hmondUUID"));
    std::string authority = json_string_value(json_object_get(first, "authority"));
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_NE(out.find(uuid), std::string::npos);
    EXPECT_EQ(out.find(authority), std::string::npos) << "the authority must never be logged";
    json_decref(first);

    // A second start on the same root must keep the identity it finds. Debug mask All makes this
    // the run most likely to print the authority.
    auto [status2, out2] = run(d.args({"-f", "-e", "-w", "0", "-x", "-d", "All"}), d.env());
    ASSERT_EQ(status2, 0) << out2;
    json_t *second = d.config();
    EXPECT_EQ(uuid, json_string_value(json_object_get(second, "hmondUUID")));
    EXPECT_EQ(authority, json_string_value(json_object_get(second, "authority")));
    EXPECT_EQ(out2.find(authority), std::string::npos) << "the authority must never be logged";
    json_decref(second);
}

TEST(DaemonStartup, PidFileLocksOutASecondInstance)
{
    Machine d;
    // Without -e this instance stays up and holds the pid file; with -f it stays the direct child,
    // so first.pid() is the daemon's own pid.
    Child first(d.args({"-f", "-w", "0", "-x"}), d.env());
    ASSERT_TRUE(first.wait_for_output("Start-up complete")) << first.output();
    EXPECT_EQ(read_file(d.root.at("var/run/hmond.pid")), std::to_string(first.pid()) + "\n");

    auto [status, out] = run(d.args({"-f", "-w", "0", "-x"}), d.env());
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Failed to create HMOND pid file\n"), std::string::npos) << out;
    EXPECT_TRUE(first.running());
    // The losing instance must not have truncated or rewritten the file before it found the lock
    // held.
    EXPECT_EQ(read_file(d.root.at("var/run/hmond.pid")), std::to_string(first.pid()) + "\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(DaemonStartup, StalePidFileIsRewritten)
{
    Machine d;
    // Twelve digits and a newline, 13 bytes, longer than any real pid line.
    d.root.write("var/run/hmond.pid", "123456789012\n");
    auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env());
    EXPECT_EQ(status, 0) << out;
    std::string pid = read_file(d.root.at("var/run/hmond.pid"));
    // A Linux pid has at most 7 digits, so with its newline the line fits in 8 bytes. Overwriting
    // without truncation would leave the file at 13 bytes and fail here.
    EXPECT_LE(pid.size(), 8u) << pid;
    EXPECT_EQ(pid.back(), '\n');
}

TEST(DaemonShutdown, SigtermShutsDownInOrder)
{
    Machine d;
    d.own_address_config();
    Child c(d.args({"-f", "-v", "-w", "2"}), d.env());
    ASSERT_TRUE(c.wait_for_output("Start-up complete")) << c.output();
    auto start = std::chrono::steady_clock::now();
    c.signal(SIGTERM);
    ASSERT_EQ(c.wait_exit(), 0) << c.output();
    // Well below the shortest watchdog stage (10 s): nothing waited for a
    // time-out, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    std::string out = c.output();
    size_t prev = 0;
    for (const char *line : {"Initiating shutdown", "Signalling worker for inproc://worker.0",
                             "Worker inproc://worker.0 thread terminating", "Shutdown complete"}) {
        // Each search starts at the previous hit, so the lines must appear in this order and not
        // merely be present.
        size_t at = out.find(line, prev);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        prev = at;
    }
}

TEST(DaemonStartup, WorkerCountIsCapped)
{
    Machine d;
    d.own_address_config();
    auto [status, out] = run(d.args({"-f", "-e", "-v", "-w", "100"}), d.env());
    ASSERT_EQ(status, 0) << out;
    // Of the 100 workers asked for, 0 to 63 may start: worker.63 present and worker.64 absent put
    // the cap at exactly 64.
    EXPECT_NE(out.find("Starting worker on endpoint inproc://worker.63\n"), std::string::npos);
    EXPECT_EQ(out.find("inproc://worker.64"), std::string::npos);
}

// Percentages outside 0 to 100: 250 must make the start fail at its first big step, loading the
// configuration, while -3 must let it pass undisturbed.
TEST(DaemonStartup, MallocFailurePercentage)
{
    {
        Machine d;
        auto [status, out] =
            run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env({{"HMOND_MALLOC_FAIL_PERCENTAGE", "250"}}));
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("Failed to load configuration\n"), std::string::npos) << out;
    }
    {
        Machine d;
        auto [status, out] =
            run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env({{"HMOND_MALLOC_FAIL_PERCENTAGE", "-3"}}));
        EXPECT_EQ(status, 0) << out;
    }
}

TEST(DaemonStartup, DaemonModeNeedsAWritableLogFile)
{
    Machine d;
    // Without -f the daemon would detach, yet the error must still reach the process that run()
    // started, with status 1 and no pid file left.
    auto [status, out] = run(d.args({"-e", "-w", "0", "-x", "-l", d.root.at("missing/dir/hmond.log")}), d.env());
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Unable to open log file"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(d.root.at("var/run/hmond.pid")));
}

TEST(DaemonStartup, DaemonModeDetachesAndLogsToItsFile)
{
    Machine d;
    OrphanReaper reaper;
    // This status is that of the launching process, which ends once the daemon has detached; the
    // daemon's own status comes later through reaper.
    auto [status, out] = run(d.args({"-w", "0", "-x"}), d.env());
    ASSERT_EQ(status, 0) << out;
    std::string log = d.root.at("var/log/morvek/hmond.log");
    // The launcher's return does not mean that start-up is finished, so the log is polled before
    // the pid file is read.
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("Start-up complete") != std::string::npos; }))
        << read_file(log);
    pid_t pid = std::stoi(read_file(d.root.at("var/run/hmond.pid")));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // A clean exit: the sanitizer build fails the exit status on a leak.
    EXPECT_EQ(reaper.wait_exit(pid, 30000ms), std::optional<int>(0)) << read_file(log);
    EXPECT_NE(read_file(log).find("Shutdown complete"), std::string::npos) << read_file(log);
    // Lines in a file carry the UTC time prefix.
    EXPECT_NE(read_file(log).find("Z : Starting HMOND daemon "), std::string::npos) << read_file(log);
}

} // namespace

namespace {

TEST(DaemonConfiguration, UnparsableFileIsSetAsideAndReplaced)
{
    Machine d;
    // Two faults at once: text that does not parse and a mode of 0644, which brings out the
    // permissions message checked below.
    d.root.write("etc/hmond_config.json", "{\"hmondUUID\": \"keep-me\", oops", 0644);
    auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env());
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Failed to parse config file "), std::string::npos) << out;
    EXPECT_NE(out.find(".bad."), std::string::npos) << out;
    EXPECT_NE(out.find("Fixing permissions on "), std::string::npos) << out;
    std::string aside;
    // What follows ".bad." differs from run to run, so the copy is looked up by its prefix.
    for (const auto &e : std::filesystem::directory_iterator(d.root.at("etc")))
        if (e.path().filename().string().rfind("hmond_config.json.bad.", 0) == 0)
            aside = e.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_file(aside), "{\"hmondUUID\": \"keep-me\", oops");
    json_t *cfg = d.config();
    ASSERT_NE(cfg, nullptr);
    // A fresh identity: the old file's content is only in the set-aside copy.
    EXPECT_EQ(std::string(json_string_value(json_object_get(cfg, "hmondUUID"))).size(), 36u);
    json_decref(cfg);
}

// Valid JSON of the wrong type is treated unlike text that does not parse: the start fails with
// status 1 and the file stays in place, unchanged.
TEST(DaemonConfiguration, ConfigurationThatIsNotAnObjectStopsTheStart)
{
    Machine d;
    d.root.write("etc/hmond_config.json", "[1, 2]", 0600);
    auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env());
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Failed to load configuration\n"), std::string::npos) << out;
    EXPECT_EQ(d.root.read("etc/hmond_config.json"), "[1, 2]");
}

TEST(DaemonConfiguration, ConfiguredLevelAndMask)
{
    Machine d;
    d.root.write("etc/hmond_config.json", "{\"infoLevel\": \"Info\", \"debugMask\": \"Worker\"}", 0600);
    auto [status, out] = run(d.args({"-f", "-e", "-w", "0", "-x"}), d.env());
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Configured info level to Info\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Configured debug mask to Worker\n"), std::string::npos) << out;
    // The command line wins over the configuration.
    auto [status2, out2] = run(d.args({"-f", "-e", "-w", "0", "-x", "-q"}), d.env());
    ASSERT_EQ(status2, 0);
    // The -q option sets the level, so the configured Info must not be applied or reported.
    EXPECT_EQ(out2.find("Configured info level"), std::string::npos) << out2;
}

} // namespace
