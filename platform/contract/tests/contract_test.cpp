// Process contracts on real processes: a member's pid that an unrelated
// process takes over after the member ended is no member any more, and
// neither a signal to the contract nor the fatal set reaches that process.
// The reuse of the pid is made exact with clone3's set_tid (root only).
// An abandoned contract whose member outlives its direct child stays known
// with its cookie until that member ends; then the member and the direct
// child are reaped, while a child of the process outside every contract
// keeps its status for its own parent. A process that a member forks stays
// a member when it leaves the group; one that left it and lost its parent
// before any member list found it is reaped when it ends, the direct
// child's status left to the caller.

#include "libcontract.h"

#include <errno.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

// The start time of a process in clock ticks after boot, or 0 when it is gone.
unsigned long long start_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    const char *p = stat.c_str() + paren + 2;
    for (int field = 3; field < 22 && p != nullptr; field++)
        p = (p = strchr(p, ' ')) != nullptr ? p + 1 : nullptr;
    return p != nullptr ? strtoull(p, nullptr, 10) : 0;
}

unsigned long long boot_ticks_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    long hz = sysconf(_SC_CLK_TCK);
    return (unsigned long long)ts.tv_sec * hz + (unsigned long long)ts.tv_nsec / (1000000000ULL / hz);
}

// The contract's direct child: a shell whose background sleep is the member that will end.
struct ShellPlan {
    const char *argv[4];
};

int run_shell(void *arg)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv("/bin/sh", const_cast<char *const *>(static_cast<ShellPlan *>(arg)->argv));
    return 127;
}

// Spawns the plan in a new contract, its template carrying cookie and the
// fatal events when given; the child's pid (or -1) and the contract's id.
std::pair<pid_t, ctid_t> spawn_in_contract(ShellPlan *plan, uint64_t cookie = 0, unsigned fatal = 0)
{
    int tmpl = ct_tmpl_open();
    if (tmpl < 0 || (cookie != 0 && ct_tmpl_set_cookie(tmpl, cookie) != 0) ||
        (fatal != 0 && ct_pr_tmpl_set_fatal(tmpl, fatal) != 0) || ct_tmpl_activate(tmpl) != 0) {
        if (tmpl >= 0)
            ct_tmpl_close(tmpl);
        return {-1, -1};
    }
    pid_t child = ct_spawn(run_shell, plan);
    ctid_t ctid = ct_latest();
    ct_tmpl_clear(tmpl);
    ct_tmpl_close(tmpl);
    return {child, ctid};
}

// A process started with exactly the given pid, or -1 with errno (EEXIST: the pid is taken).
pid_t start_with_pid(pid_t pid)
{
    struct clone_args args = {};
    pid_t tid[1] = {pid};
    args.set_tid = (uint64_t)(uintptr_t)tid;
    args.set_tid_size = 1;
    args.exit_signal = SIGCHLD;
    long r = syscall(SYS_clone3, &args, sizeof(args));
    if (r == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sleep", "sleep", "30", (char *)nullptr);
        _exit(127);
    }
    return (pid_t)r;
}

// True while the process has not ended (it may still be signalled in flight).
bool not_ended(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<pid_t> members(ctid_t ctid)
{
    pid_t pids[64];
    int n = ct_members(ctid, pids, 64);
    return n < 0 ? std::vector<pid_t>{-1} : std::vector<pid_t>(pids, pids + std::min(n, 64));
}

bool has(const std::vector<pid_t> &v, pid_t p)
{
    return std::find(v.begin(), v.end(), p) != v.end();
}

// The parent, group and start time of a process, from /proc/<pid>/stat; {-1, -1, 0} when it is gone.
struct StatIds {
    pid_t ppid, pgid;
    unsigned long long start;
};
StatIds stat_ids(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    StatIds ids = {-1, -1, 0};
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %*c %d %d", &ids.ppid, &ids.pgid) == 2)
        ids.start = start_ticks(pid);
    return ids;
}

// True when pid is an ended child of this process that nobody has reaped.
bool unreaped_end(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// True when pid is no child of this process any more (reaped).
bool reaped(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(ProcessContract, AnOrphanIsKnownUntilItsLastMemberEndsThenReaped)
{
    MachineRoot dir;
    std::string pid_file = dir.at("member.pid");
    // The direct child leaves a member behind and ends at once.
    std::string script = "sleep 60 & echo $! > " + pid_file;
    ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};
    auto [child, ctid] = spawn_in_contract(&plan, 4242);
    ASSERT_GT(child, 0);
    // A child of the process of no contract, ended: its status stays its parent's.
    pid_t stranger = fork();
    if (stranger == 0)
        _exit(7);
    ASSERT_GT(stranger, 0);

    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    pid_t member = (pid_t)atoi(read_file(pid_file).c_str());
    ASSERT_GT(member, 1);
    struct Cleanup {
        pid_t member;
        ~Cleanup() { kill(member, SIGKILL); }
    } cleanup{member};
    ASSERT_TRUE(wait_until([&] { return unreaped_end(child) && stat_ids(member).ppid == getpid(); }));
    uint64_t cookie = 0;
    EXPECT_EQ(ct_cookie(ctid, &cookie), 0);
    EXPECT_EQ(cookie, 4242u);
    StatIds ids = stat_ids(member);
    EXPECT_EQ(ct_pr_contract(member, ids.pgid, ids.ppid, ids.start), ctid);
    EXPECT_EQ(ct_pr_contract(member, ids.pgid, ids.ppid, ids.start + 1), ctid) << "known by its group as well";
    StatIds own = stat_ids(getpid());
    EXPECT_EQ(ct_pr_contract(getpid(), own.pgid, own.ppid, own.start), -1);

    // Abandoned with a live member: an orphan, still known; its direct child held.
    ASSERT_EQ(ct_abandon(ctid), 0);
    EXPECT_EQ(ct_cookie(ctid, &cookie), 0);
    EXPECT_EQ(ct_pr_contract(member, ids.pgid, ids.ppid, ids.start), ctid);
    EXPECT_TRUE(unreaped_end(child));

    // The member ends as this process's child: it and the direct child are reaped, the orphan forgotten.
    ASSERT_EQ(kill(member, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return reaped(member) && reaped(child); }, 5000ms))
        << unreaped_end(member) << unreaped_end(child);
    EXPECT_TRUE(wait_until([&] { return ct_cookie(ctid, &cookie) != 0; }));
    EXPECT_EQ(ct_pr_contract(member, ids.pgid, ids.ppid, ids.start), -1);
    int status = 0;
    EXPECT_EQ(waitpid(stranger, &status, 0), stranger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(ProcessContract, ARecycledMemberPidIsNeitherListedNorSignalled)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "choosing a process's pid (clone3 set_tid) needs root";
    MachineRoot dir;
    std::string pid_file = dir.at("member.pid");
    std::string script = "sleep 60 & echo $! > " + pid_file + "; wait; exec sleep 60";
    ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};

    auto [child, ctid] = spawn_in_contract(&plan, 0, CT_PR_EV_SIGNAL | CT_PR_EV_HWERR);
    pid_t stranger = -1;
    struct Cleanup {
        pid_t &child, &stranger;
        ctid_t &ctid;
        ~Cleanup()
        {
            if (child > 1) {
                kill(-child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            if (stranger > 1) {
                kill(stranger, SIGKILL);
                waitpid(stranger, nullptr, 0);
            }
            ct_abandon(ctid);
        }
    } cleanup{child, stranger, ctid};
    ASSERT_GT(child, 0);
    ASSERT_EQ(ctid, (ctid_t)child);

    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
    pid_t member = (pid_t)atoi(read_file(pid_file).c_str());
    ASSERT_GT(member, 1);
    EXPECT_TRUE(has(members(ctid), member));  // seen now
    unsigned long long member_start = start_ticks(member);
    ASSERT_NE(member_start, 0u);

    // The member ends (its shell reaps it); an unrelated process outside the group takes its pid,
    // started in a later clock tick as any real reuse is.
    ASSERT_EQ(kill(member, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return start_ticks(member) == 0; }));
    ASSERT_TRUE(wait_until([&] { return boot_ticks_now() > member_start; }));
    stranger = start_with_pid(member);
    if (stranger < 0 && errno == EPERM)
        GTEST_SKIP() << "clone3 set_tid refused: " << strerror(errno);
    ASSERT_EQ(stranger, member) << strerror(errno);
    ASSERT_TRUE(wait_until([&] { return start_ticks(stranger) != 0; }));

    std::vector<pid_t> now = members(ctid);
    EXPECT_FALSE(has(now, stranger));
    EXPECT_TRUE(has(now, child));

    // A signal to the contract reaches its one member; the fatal set then fires on the
    // child's death and kills what is left of the contract, never the stranger.
    EXPECT_EQ(ct_sigsend(ctid, SIGKILL), 1);
    EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    child = 0;  // reaped
    EXPECT_TRUE(not_ended(stranger));
    EXPECT_EQ(kill(stranger, 0), 0);
}

TEST(ProcessContract, AProcessThatLeavesTheGroupIsStillAMember)
{
    MachineRoot dir;
    std::string pid_file = dir.at("left.pid");
    // The direct child forks a process that leaves the group at once (setsid), then waits for it.
    std::string script = "setsid sh -c 'echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file +
                         " && exec sleep 60' & wait";
    ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};
    auto [child, ctid] = spawn_in_contract(&plan);
    ASSERT_GT(child, 0);
    pid_t left = -1;
    struct Cleanup {
        pid_t &child, &left;
        ctid_t ctid;
        ~Cleanup()
        {
            if (left > 1)
                kill(left, SIGKILL);
            if (child > 1) {
                kill(-child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            ct_abandon(ctid);
        }
    } cleanup{child, left, ctid};
    ASSERT_TRUE(wait_until([&] { return file_exists(pid_file); }));
    left = (pid_t)atoi(read_file(pid_file).c_str());
    ASSERT_GT(left, 1);
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(left) + "/comm") == "sleep\n"; }));
    StatIds ids = stat_ids(left);
    ASSERT_NE(ids.pgid, child) << "the process has left the group";
    ASSERT_EQ(ids.ppid, child);

    // Named by its ancestry before any member list, then listed, then signalled with the rest.
    EXPECT_EQ(ct_pr_contract(left, ids.pgid, ids.ppid, ids.start), ctid);
    std::vector<pid_t> now = members(ctid);
    EXPECT_TRUE(has(now, left));
    EXPECT_TRUE(has(now, child));
    EXPECT_EQ(ct_sigsend(ctid, SIGTERM), 2);
    EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    child = 0;  // reaped
    EXPECT_TRUE(wait_until([&] { return reaped(left); })) << "ended as this process's child";
    left = 0;
}

TEST(ProcessContract, AProcessLostToItsContractIsReapedWhenItEnds)
{
    MachineRoot dir;
    std::string pid_file = dir.at("lost.pid"), end_file = dir.at("end");
    // The process leaves the group and its parent, the direct child, ends before any member list:
    // re-parented to this process, it belongs to no contract.
    std::string script = "setsid sh -c 'echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file +
                         "; while [ ! -e " + end_file + " ]; do sleep 0.05; done' & exit 5";
    ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};
    auto [child, ctid] = spawn_in_contract(&plan);
    ASSERT_GT(child, 0);
    // A fork of this process's own, in its group, ended: its status stays its parent's.
    pid_t own = fork();
    if (own == 0)
        _exit(9);
    ASSERT_GT(own, 0);
    pid_t lost = -1;
    struct Cleanup {
        pid_t &lost;
        ctid_t ctid;
        ~Cleanup()
        {
            if (lost > 1)
                kill(lost, SIGKILL);
            ct_abandon(ctid);
        }
    } cleanup{lost, ctid};
    ASSERT_TRUE(wait_until([&] { return file_exists(pid_file); }));
    lost = (pid_t)atoi(read_file(pid_file).c_str());
    ASSERT_GT(lost, 1);
    ASSERT_TRUE(wait_until([&] { return unreaped_end(child) && stat_ids(lost).ppid == getpid(); }));
    StatIds ids = stat_ids(lost);
    EXPECT_EQ(ct_pr_contract(lost, ids.pgid, ids.ppid, ids.start), -1);
    EXPECT_TRUE(members(ctid).empty());

    // It ends while the contract is still followed: reaped, and the direct child's status is left to the caller.
    write_file(end_file, "");
    EXPECT_TRUE(wait_until([&] { return reaped(lost); }, 2000ms)) << unreaped_end(lost);
    lost = 0;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
}

} // namespace
