// Process texts masked by the values of hidden arguments: wherever a value
// stands, whatever the words in front of it (an interpreter's, a visible
// argument's blanks), overlapping or repeated, and at the end of a text
// that was cut short; in the processes of the execution's own contract
// only (real processes, their texts read through the process file
// system), for as long as that contract is known; cut on a character
// boundary and valid UTF-8 whatever the process put there.

#include "xecd_execution.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <procfs.h>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

struct MaskCase {
    const char *text;
    std::vector<std::string> hidden;
    bool cut;
    const char *masked;
};

TEST(HiddenArguments, TextsAreMaskedByValue)
{
    const MaskCase cases[] = {
        // An interpreted script: the interpreter's word in front of the arguments.
        {"/bin/sh /opt/t/key.sh T-1 s3cret", {"s3cret"}, false, "/bin/sh /opt/t/key.sh T-1 ********"},
        // A visible argument with a blank in front, a member with the value first.
        {"/bin/sh /opt/t/key.sh two words s3cret", {"s3cret"}, false, "/bin/sh /opt/t/key.sh two words ********"},
        {"sh -c s3cret sleep", {"s3cret"}, false, "sh -c ******** sleep"},
        // A value with a blank, twice, once inside a word.
        {"x a b y a bz", {"a b"}, false, "x ******** y ********z"},
        // Overlapping values and a value inside another: one mask per run.
        {"pre abcdef post", {"abcd", "cdef"}, false, "pre ******** post"},
        {"k=abcdef k=abc", {"abc", "abcdef"}, false, "k=******** k=********"},
        // Cut short: the beginning of a value at the end is masked.
        {"/bin/sh /opt/t/key.sh T-1 s3c", {"s3cret"}, true, "/bin/sh /opt/t/key.sh T-1 ********"},
        {"/bin/sh /opt/t/key.sh T-1 s", {"s3cret"}, true, "/bin/sh /opt/t/key.sh T-1 ********"},
        // Not cut short: the same end is a text of its own.
        {"/bin/sh /opt/t/key.sh T-1 s3c", {"s3cret"}, false, "/bin/sh /opt/t/key.sh T-1 s3c"},
        // Nothing hidden, or an empty value.
        {"a b c", {}, true, "a b c"},
        {"a b c", {""}, true, "a b c"},
    };
    for (const MaskCase &c : cases)
        EXPECT_EQ(mask_hidden_texts(c.text, c.hidden, c.cut), c.masked) << c.text;
}

TEST(HiddenArguments, TheHiddenPositionsOfAnArgumentVector)
{
    const char *argv[] = {"/opt/t/key.sh", "T-1", "s3cret", "", "x", nullptr};
    EXPECT_EQ(hidden_argument_texts(argv, (1u << 2) | (1u << 3)), std::vector<std::string>{"s3cret"});
    EXPECT_EQ(hidden_argument_texts(argv, 1u), std::vector<std::string>{"/opt/t/key.sh"});
    EXPECT_EQ(hidden_argument_texts(argv, 0), std::vector<std::string>{});
}

// An argument-text field as the process file system fills it: at most 79 bytes and the NUL.
std::array<char, PRARGSZ> field_of(const std::string &text)
{
    std::array<char, PRARGSZ> field{};
    snprintf(field.data(), field.size(), "%s", text.c_str());
    return field;
}

std::string text_of(ctid_t contract, const std::string &text)
{
    std::array<char, PRARGSZ> field = field_of(text);
    return process_text(contract, field.data(), field.size());
}

TEST(HiddenArguments, TextsAreCutOnACharacterAndValidUtf8)
{
    const std::string e = "\xc3\xa9";  // é
    std::string e39, e38;
    for (int i = 0; i < 39; i++)
        e39 += e;
    e38 = e39.substr(2);
    const struct {
        const char *label;
        std::string text, shown;
    } cases[] = {
        {"79 bytes end with a whole character", "x" + e39, "x" + e39},
        {"the cut splits the last character", "xy" + e39, "xy" + e38},
        {"an invalid byte inside", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"a lone continuation byte at the end", "ab\x80", "ab\xef\xbf\xbd"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text_of(-1, c.text), c.shown) << c.label;
}

// A shell with the given arguments, in a contract of its own when a template is active.
struct ShellPlan {
    std::vector<const char *> argv;
};

int run_shell(void *arg)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv("/bin/sh", const_cast<char *const *>(static_cast<ShellPlan *>(arg)->argv.data()));
    return 127;
}

// Starts the plan in a new contract carrying cookie; its pid and contract id.
std::pair<pid_t, ctid_t> start_shell(ShellPlan *plan, uint64_t cookie)
{
    int tmpl = ct_tmpl_open();
    ct_tmpl_set_cookie(tmpl, cookie);
    ct_tmpl_activate(tmpl);
    pid_t pid = ct_spawn(run_shell, plan);
    ctid_t ctid = ct_latest();
    ct_tmpl_clear(tmpl);
    ct_tmpl_close(tmpl);
    return {pid, ctid};
}

// Starts the plan in a group of its own, in no contract.
pid_t start_stranger(ShellPlan *plan)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        run_shell(plan);
        _exit(127);
    }
    return pid;
}

psinfo_t psinfo_of(pid_t pid)
{
    psinfo_t ps = {};
    ps.pr_contract = -2;
    std::string path = "/proc/" + std::to_string(pid) + "/psinfo";
    int fd = plat_proc_open(path.c_str());
    if (fd >= 0) {
        if (plat_proc_read(fd, &ps, sizeof(ps)) != (ssize_t)sizeof(ps))
            ps.pr_contract = -2;
        plat_proc_close(fd);
    }
    return ps;
}

std::string args_of(const psinfo_t &ps)
{
    return process_text(ps.pr_contract, ps.pr_psargs, sizeof(ps.pr_psargs));
}

// A process group that is ended, its leader reaped, at the latest when it goes out of scope.
struct Group {
    pid_t leader;
    void end()
    {
        if (leader > 0) {
            kill(-leader, SIGKILL);
            waitpid(leader, nullptr, 0);
        }
        leader = -1;
    }
    ~Group() { end(); }
};

// A contract whose members are ended, at the latest when it goes out of scope.
struct Contract {
    ctid_t id;
    void end()
    {
        if (id > 0) {
            ct_sigsend(id, SIGKILL);
            pid_t pids[8];
            wait_until([&] { return ct_members(id, pids, 8) == 0; });
        }
        id = -1;
    }
    ~Contract() { end(); }
};

TEST(HiddenArguments, OnlyTheExecutionsOwnProcessesAreMasked)
{
    ShellPlan plan = {{"sh", "-c", "sleep 30; :", "x", "unit-s3cret", nullptr}};
    const std::string clear = "sh -c sleep 30; : x unit-s3cret";
    hidden_arguments hiding_sh(std::vector<std::string>{"sh"});  // another execution, hiding "sh"
    std::pair<pid_t, ctid_t> own;
    Contract own_contract{-1};
    pid_t stranger = start_stranger(&plan);  // the same text, in no contract
    Group stranger_group{stranger};
    ASSERT_GT(stranger, 0);
    ASSERT_TRUE(wait_until([&] { return args_of(psinfo_of(stranger)) == clear; })) << args_of(psinfo_of(stranger));
    {
        hidden_arguments hidden(std::vector<std::string>{"unit-s3cret"});
        own = start_shell(&plan, hidden.cookie());
        own_contract.id = own.second;
        hidden.bind(own.second);
        ASSERT_GT(own.first, 0);
        // The child of the spawn shows the shell once its exec is complete:
        // the kernel names the process before it sets up the arguments.
        ASSERT_TRUE(wait_until([&] {
            psinfo_t p = psinfo_of(own.first);
            return std::string(p.pr_fname, strnlen(p.pr_fname, sizeof(p.pr_fname))) == "sh" && p.pr_psargs[0] != '\0';
        }));

        psinfo_t ps = psinfo_of(own.first);
        EXPECT_EQ(ps.pr_contract, own.second);
        EXPECT_EQ(args_of(ps), "sh -c sleep 30; : x ********");
        EXPECT_EQ(process_text(ps.pr_contract, ps.pr_fname, sizeof(ps.pr_fname)), "sh");
        ps = psinfo_of(stranger);
        EXPECT_EQ(ps.pr_contract, -1);
        EXPECT_EQ(args_of(ps), clear);

        // A text of the contract cut short ends in the mask; the same text of no contract is shown.
        std::string cut = std::string(74, 'p') + " unit-s3cret";
        EXPECT_EQ(text_of(own.second, cut), std::string(74, 'p') + " ********");
        EXPECT_EQ(text_of(-1, cut), cut.substr(0, 79));
    }
    // The execution has ended while its contract lives on: its processes stay masked.
    EXPECT_EQ(args_of(psinfo_of(own.first)), "sh -c sleep 30; : x ********");
    // Once the contract is gone, a text read while it lived shows only the mask.
    own_contract.end();
    ASSERT_EQ(ct_abandon(own.second), 0);
    uint64_t cookie;
    ASSERT_TRUE(wait_until([&] { return ct_cookie(own.second, &cookie) != 0; }));
    EXPECT_EQ(text_of(own.second, clear), "********");
    EXPECT_EQ(args_of(psinfo_of(stranger)), clear);
}

} // namespace
