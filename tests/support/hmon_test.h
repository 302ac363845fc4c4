/*
 * Support for end-to-end tests: a machine root in a temporary directory,
 * child processes whose output is captured to a file, waits with deadlines
 * (never a bare sleep), and a loopback address of the test's own so tests
 * on fixed ports run side by side under `ctest -j`.
 */
#ifndef HMON_TEST_H
#define HMON_TEST_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hmon_test {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

/* Path of a built artefact: build_path("bin/hmond"). */
std::string build_path(const std::string &rel);
/* Path in the source tree: source_path("machines/appliance"). */
std::string source_path(const std::string &rel);
/* The build's own plug-in folder, that of its word size. */
std::string plugin_dir();

/*
 * A loopback address of this test's own (127.a.b.c, derived from the running
 * test's full name), so that the fixed ports of several tests never collide.
 */
std::string test_address();
/* Another loopback address of this test's own, different for each index. */
std::string test_address(int index);

/*
 * Moves this test process into a network namespace of its own with its
 * loopback interface up, so that programs on fixed addresses (such as
 * 127.0.0.1:4562) run side by side under `ctest -j`; the children started
 * afterwards share it. Works inside a namespace too. False when the kernel
 * refuses (not root).
 */
bool own_network_namespace();

/*
 * Moves the running test into a network namespace of its own, or skips it
 * with its reason where the kernel refuses (a regular user): the daemons
 * such a test starts listen on their fixed ports, which only a namespace
 * of the test's own keeps apart under `ctest -j`.
 */
#define SKIP_WITHOUT_OWN_NETWORK_NAMESPACE()                                                     \
    do {                                                                                         \
        if (!own_network_namespace())                                                            \
            GTEST_SKIP() << "needs root: the daemons it starts listen on their fixed ports, "   \
                            "in a network namespace of the test's own";                          \
    } while (0)

/*
 * What fn() gives, run in a thread of its own; nothing when it has not
 * returned within five seconds (an open waiting on the FIFO at fifo): both
 * ends of the FIFO are opened then, so that the test fails instead of
 * hanging.
 */
std::optional<int> without_hanging(const std::function<int()> &fn, const std::string &fifo);

/*
 * A process of another user (uid and gid 65534) holding flock(2)'s
 * exclusive lock on a lock file, as any user who could once read it can:
 * the file (made empty, mode 0644, when missing) is opened here and the
 * lock taken once the process has become that user. held() is false when
 * this machine cannot run a process as that user (the test skips then).
 * The holder is killed at destruction, or by release().
 */
class LockHeldByAnotherUser {
public:
    explicit LockHeldByAnotherUser(const std::string &path);
    ~LockHeldByAnotherUser();
    LockHeldByAnotherUser(const LockHeldByAnotherUser &) = delete;
    LockHeldByAnotherUser &operator=(const LockHeldByAnotherUser &) = delete;
    bool held() const { return pid_ > 0; }
    /*
     * What fn() gives, run in a thread of its own while the lock is held;
     * nothing when it has not returned within a minute (a wait for the lock
     * without a bound): the holder is released then, so that the test fails
     * instead of hanging.
     */
    std::optional<int> while_held(const std::function<int()> &fn);
    void release();

private:
    pid_t pid_ = -1;
};

/* The processes of this machine (from /proc) for which pred(pid) holds. */
std::vector<pid_t> processes_where(const std::function<bool(pid_t)> &pred);

/* The descriptors a process has open (0 when it has none to show). */
size_t open_descriptors(pid_t pid);

/* Wait until pred() holds or the timeout passes; returns the last pred(). */
bool wait_until(const std::function<bool()> &pred, duration timeout = 10000ms);

/* The folder for temporary files: $TMPDIR when set and not empty, else "/tmp". */
std::string temp_folder();
/* A new, empty folder "<temp_folder()>/<prefix>XXXXXX" (mkdtemp); throws when it cannot be made. */
std::string make_temp_dir(const std::string &prefix);
/* A new, empty file "<temp_folder()>/<prefix>XXXXXX" (mkstemp); throws when it cannot be made. */
std::string make_temp_file(const std::string &prefix);

/* Removes a file or folder tree when it goes out of scope, also when a test fails. */
class RemoveAtExit {
public:
    explicit RemoveAtExit(std::string path) : path_(std::move(path)) {}
    ~RemoveAtExit();
    RemoveAtExit(const RemoveAtExit &) = delete;
    RemoveAtExit &operator=(const RemoveAtExit &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
bool file_exists(const std::string &path);

/* A machine root under a fresh temporary directory, removed at destruction. */
class MachineRoot {
public:
    /* Empty machine with etc/, var/run/, var/log/morvek/ and var/hmond/; or a copy of a source tree. */
    explicit MachineRoot(const std::string &copy_from = "");
    ~MachineRoot();
    MachineRoot(const MachineRoot &) = delete;
    MachineRoot &operator=(const MachineRoot &) = delete;

    const std::string &path() const { return root_; }
    /* <root>/<rel> */
    std::string at(const std::string &rel) const;
    void write(const std::string &rel, const std::string &content, mode_t mode = 0644) const;
    std::string read(const std::string &rel) const;

private:
    std::string root_;
};

/*
 * A machine root for the whole test process. The first call registers a
 * global test environment that owns a MachineRoot and names it in
 * PLATFORM_ROOT at once, before any test (or plat_root(), which keeps the
 * first root it finds set) runs; the root is removed when the tests end.
 * Call it at namespace scope; every call returns the same path.
 */
const std::string &process_machine_root();

/* Standard error of this process, redirected to a file while it lives. */
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    /* Restores standard error and returns what was written meanwhile. */
    std::string text();

private:
    void restore();
    std::string path_;
    int saved_ = -1;
};

/*
 * The exit status of a program of the sanitizer build that the sanitizers
 * stopped: a leak found at its exit (LeakSanitizer's status, which the
 * test runs keep) or another report.
 */
constexpr int kSanitizerStatus = 23;

/*
 * A child process. Standard output and standard error go together to a
 * capture file; the environment is the test's plus `env`.
 *
 * Its end is part of the running test, as a daemon's is: a child is
 * expected to end with status 0 unless the test names another end with
 * expect_exit(). At destruction a child still running gets SIGTERM and
 * 30 s to end (then SIGKILL), and the test fails, with what the child
 * wrote, unless it ended as expected. The sanitizer build reports a leak
 * in the exit status, so a program that leaks fails every test that
 * starts it; every program a test starts ends cleanly on SIGTERM.
 */
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
          const std::string &stdin_data = "");
    /* Checks the child's end (see above) and reaps it. */
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    /* Everything the child wrote so far. */
    std::string output() const;
    /* Wait until the output contains text; true when it does. */
    bool wait_for_output(const std::string &text, duration timeout = 10000ms) const;
    /* Count of occurrences of text in the output. */
    size_t count_output(const std::string &text) const;
    void signal(int sig) const;
    /* Exit status (or 128 + signal), or nullopt when still running after timeout. */
    std::optional<int> wait_exit(duration timeout = 10000ms);
    bool running();
    /* The end the test expects instead of status 0: the exit status, or 128 + the signal that ends it. */
    void expect_exit(int status) { expected_exit_ = status; }
    /*
     * Leaves the child's end unjudged: at destruction one still running is
     * killed (SIGKILL). Only where the end cannot be judged: a program of
     * this project under the 32-bit tree's emulator, or one not of this
     * project that could not serve, in a test that skips for want of it.
     */
    void expect_any_exit() { judged_ = false; }

private:
    void check_expected_exit();

    std::string program_;
    pid_t pid_ = -1;
    std::string capture_;
    std::optional<int> status_;
    int expected_exit_ = 0;
    bool judged_ = true;
};

/*
 * Runs a program to completion; {exit status (or 128 + signal), output},
 * status -1 when it had not ended when the timeout passed (it is killed
 * then). The caller checks the status; kSanitizerStatus fails the running
 * test in any case, with the output.
 */
std::pair<int, std::string> run(const std::vector<std::string> &argv,
                                const std::map<std::string, std::string> &env = {},
                                duration timeout = 30000ms, const std::string &stdin_data = "");

} // namespace hmon_test

#endif
