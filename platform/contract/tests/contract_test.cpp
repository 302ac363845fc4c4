// Process contracts on real processes. Every descendant of the direct
// child is a member until it ends, whatever it does: it leaves the group
// or the session, its parent ends before anyone looked, it forks while it
// is being killed; it is listed, named as the contract's by its ancestry,
// signalled with the rest, and the contract is empty only once it has
// ended. A member's pid that an unrelated process takes over after the
// member ended is no member any more, and neither a signal to the contract
// nor the fatal set reaches that process (the reuse of the pid is made
// exact with clone3's set_tid, root only). An abandoned contract whose
// member outlives its direct child stays known with its cookie until that
// member ends, and the layer never reaps a child of the process that is
// not one of its holders. A walk of the processes below one is taken as
// complete past a zombie only when the walk before met it a zombie too.

#include "libcontract.h"
#include "process_tree.h"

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

// The contract's direct child: a shell running a script.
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

// The parent, group, session and start time of a process, from /proc/<pid>/stat; ppid -1 when it is gone.
struct StatIds {
    pid_t ppid, pgid, sid;
    unsigned long long start;
};
StatIds stat_ids(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    StatIds ids = {-1, -1, -1, 0};
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %*c %d %d %d", &ids.ppid, &ids.pgid, &ids.sid) == 3)
        ids.start = start_ticks(pid);
    return ids;
}

ctid_t contract_of(pid_t pid)
{
    StatIds ids = stat_ids(pid);
    return ct_pr_contract(pid, ids.ppid, ids.start);
}

// The direct child's wait status once the holder told it, or -1.
int child_status(ctid_t ctid)
{
    int status = -1;
    return wait_until([&] { return ct_child_status(ctid, &status) == 0; }) ? status : -1;
}

// True when pid is no child of this process any more (reaped).
bool reaped(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The pid a process of the script wrote to file (whole, once it is there).
pid_t pid_in(const std::string &file)
{
    pid_t pid = -1;
    wait_until([&] { return read_file(file).find('\n') != std::string::npos; });
    pid = (pid_t)atoi(read_file(file).c_str());
    return pid;
}

// Processes that a test found, killed when it ends, whatever it asserted.
struct Survivors {
    std::vector<pid_t> pids;
    ~Survivors()
    {
        for (pid_t pid : pids)
            if (pid > 1 && start_ticks(pid) != 0)
                kill(pid, SIGKILL);
    }
};

TEST(ProcessContract, EveryDescendantIsAMemberUntilItEnds)
{
    MachineRoot dir;
    // Each script starts one process that writes its pid to $F and then
    // sleeps; the direct child then does what the row says.
    const struct {
        const char *label;
        std::string script;
        bool parent_lives;  // the direct child is still running when the member is looked at
    } rows[] = {
        {"background child", "sh -c 'echo $$ > $F.tmp && mv $F.tmp $F && exec sleep 60' & wait", true},
        {"a new session, the parent alive", "setsid sh -c 'echo $$ > $F.tmp && mv $F.tmp $F && exec sleep 60' & wait",
         true},
        {"a new session, the parent gone at once",
         "setsid sh -c 'echo $$ > $F.tmp && mv $F.tmp $F && exec sleep 60' >/dev/null 2>&1 </dev/null & exit 0",
         false},
        {"a double fork", "(setsid sh -c 'echo $$ > $F.tmp && mv $F.tmp $F && exec sleep 60' &) ; exit 0", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::string pid_file = dir.at(std::string("member.") + std::to_string(&row - rows));
        std::string script = "export F=" + pid_file + "; " + row.script;
        ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};
        auto [child, ctid] = spawn_in_contract(&plan, 77);
        ASSERT_GT(child, 0) << strerror(errno);
        ASSERT_GT(ctid, 0);
        Survivors left;
        pid_t member = pid_in(pid_file);
        ASSERT_GT(member, 1);
        left.pids.push_back(member);
        ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(member) + "/comm") == "sleep\n"; }));
        if (!row.parent_lives) {
            // The direct child has ended: its status is told, the member lives on in the contract.
            int status = child_status(ctid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_NE(stat_ids(member).ppid, getpid());
        EXPECT_EQ(contract_of(member), ctid);
        std::vector<pid_t> now = members(ctid);
        EXPECT_TRUE(has(now, member));
        EXPECT_EQ(has(now, child), row.parent_lives);
        EXPECT_EQ(ct_sigsend(ctid, SIGTERM), row.parent_lives ? 2 : 1);
        EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }));
        EXPECT_EQ(start_ticks(member), 0u) << "ended and reaped with the contract";
        int status = child_status(ctid);
        EXPECT_TRUE(row.parent_lives ? WIFSIGNALED(status) : WIFEXITED(status)) << status;
        ASSERT_EQ(ct_abandon(ctid), 0);
        uint64_t cookie;
        EXPECT_TRUE(wait_until([&] { return ct_cookie(ctid, &cookie) != 0; })) << "forgotten once its holder ended";
    }
}

TEST(ProcessContract, KillingConvergesWhileMembersFork)
{
    // A member forks without pause; one signal to the contract reaches every process, also those it forks meanwhile.
    ShellPlan plan = {{"sh", "-c", "while :; do sleep 60 & done", nullptr}};
    auto [child, ctid] = spawn_in_contract(&plan);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] { return members(ctid).size() > 20; }));
    EXPECT_GT(ct_sigsend(ctid, SIGKILL), 20);
    EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }, 5000ms)) << members(ctid).size() << " left";
    int status = child_status(ctid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(ct_abandon(ctid), 0);
}

TEST(ProcessContract, AnAbandonedContractIsKnownUntilItsLastMemberEnds)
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

    pid_t member = pid_in(pid_file);
    ASSERT_GT(member, 1);
    Survivors left{{member}};
    int status = child_status(ctid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    uint64_t cookie = 0;
    EXPECT_EQ(ct_cookie(ctid, &cookie), 0);
    EXPECT_EQ(cookie, 4242u);
    EXPECT_EQ(contract_of(member), ctid);
    EXPECT_EQ(contract_of(getpid()), -1);
    EXPECT_EQ(contract_of(stat_ids(member).ppid), -1) << "the holder is no member";

    // Abandoned with a live member: still known.
    ASSERT_EQ(ct_abandon(ctid), 0);
    EXPECT_EQ(ct_cookie(ctid, &cookie), 0);
    EXPECT_EQ(contract_of(member), ctid);

    // The member ends: its holder ends, is reaped, and the contract is forgotten.
    pid_t holder = stat_ids(member).ppid;
    ASSERT_EQ(kill(member, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return ct_cookie(ctid, &cookie) != 0; }));
    EXPECT_TRUE(wait_until([&] { return reaped(holder); }));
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
    ASSERT_GT(child, 0);
    Survivors left{{child}};
    pid_t stranger = -1;
    struct Cleanup {
        pid_t &stranger;
        ctid_t ctid;
        ~Cleanup()
        {
            if (stranger > 1) {
                kill(stranger, SIGKILL);
                waitpid(stranger, nullptr, 0);
            }
            ct_sigsend(ctid, SIGKILL);
            ct_abandon(ctid);
        }
    } cleanup{stranger, ctid};

    pid_t member = pid_in(pid_file);
    ASSERT_GT(member, 1);
    EXPECT_TRUE(has(members(ctid), member));
    unsigned long long member_start = start_ticks(member);
    ASSERT_NE(member_start, 0u);

    // The member ends (its shell reaps it); an unrelated process outside the contract takes its pid,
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
    EXPECT_EQ(contract_of(stranger), -1);

    // A signal to the contract reaches its one member; the fatal set fires on the child's death,
    // never reaching the stranger.
    EXPECT_EQ(ct_sigsend(ctid, SIGKILL), 1);
    EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }));
    int status = child_status(ctid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_TRUE(not_ended(stranger));
    EXPECT_EQ(kill(stranger, 0), 0);
}

TEST(ProcessContract, TheFatalSetEndsTheRestWhenAMemberDiesByASignal)
{
    MachineRoot dir;
    std::string pid_file = dir.at("member.pid");
    // The direct child leaves a member that would sleep on, then dies by a signal.
    std::string script = "setsid sleep 60 & echo $! > " + pid_file + "; kill -TERM $$";
    ShellPlan plan = {{"sh", "-c", script.c_str(), nullptr}};
    auto [child, ctid] = spawn_in_contract(&plan, 0, CT_PR_EV_SIGNAL | CT_PR_EV_HWERR);
    ASSERT_GT(child, 0);
    pid_t member = pid_in(pid_file);
    Survivors left{{member, child}};
    EXPECT_TRUE(wait_until([&] { return members(ctid).empty(); }));
    EXPECT_EQ(start_ticks(member), 0u);
    int status = child_status(ctid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(ct_abandon(ctid), 0);
}

} // namespace

TEST(ProcessTree, OnlyAZombieNewToTheWalkLeavesItUnsettled)
{
    // top forks a child that ends at once and never reaps it: below top
    // there is one zombie and nothing else.
    pid_t top = fork();
    ASSERT_GE(top, 0) << strerror(errno);
    if (top == 0) {
        if (fork() == 0)
            _exit(0);
        for (;;)
            pause();
    }
    std::vector<contract_tree::process> first;
    bool settled = true;
    ASSERT_TRUE(wait_until([&] {
        first = contract_tree::descendants(top, &settled);
        return first.size() == 1 && first[0].state == 'Z';
    }));
    EXPECT_FALSE(settled) << "a zombie met for the first time may have handed on children the walk read past";

    std::vector<contract_tree::process> none, live_before = first, other_before = first;
    live_before[0].state = 'S';
    other_before[0].start += 1;
    const struct {
        const char *label;
        const std::vector<contract_tree::process> &before;
        bool settled;
    } rows[] = {
        {"no walk before", none, false},
        {"the same zombie before", first, true},
        {"the same process alive before", live_before, false},
        {"another process of that pid before", other_before, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<contract_tree::process> now = contract_tree::descendants(top, &settled, row.before);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].pid, first[0].pid);
        EXPECT_EQ(settled, row.settled);
    }
    kill(top, SIGKILL);
    waitpid(top, nullptr, 0);
}
