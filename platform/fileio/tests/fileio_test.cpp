// The shared file operations: layouts of rewritten descriptions, whole-file
// replacement, appends from many threads and processes, and the lock.

#include "plat_fileio.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

std::string laid_out(const char *json, size_t width = 132)
{
    json_t *v = json_loads(json, JSON_DECODE_ANY, nullptr);
    EXPECT_NE(v, nullptr) << json;
    std::string out = plat::format_json(v, width);
    json_decref(v);
    return out;
}

TEST(FormatJson, ShortContainersStayOnOneLine)
{
    EXPECT_EQ(laid_out(R"({"a": [1, 2], "b": {}})"), "{\"a\": [1, 2], \"b\": {}}\n");
    EXPECT_EQ(laid_out(R"({"name": "ident", "list": [{"x": 1}, {"y": "two"}]})", 40),
              "{\n  \"name\": \"ident\",\n  \"list\": [{\"x\": 1}, {\"y\": \"two\"}]\n}\n");
    EXPECT_EQ(laid_out(R"([[1, 2, 3], []])", 8), "[\n  [\n    1,\n    2,\n    3\n  ],\n  []\n]\n");
}

TEST(FormatJson, ValuesReadBackTheSame)
{
    const char *json = R"({"r": [40.0, 23.5, 0.1, -1e300, 1e20, 5e-324], "i": [9223372036854775807, -9223372036854775808],
                          "s": "t\"ab\\\n\u00e9", "n": null, "t": true})";
    std::string out = laid_out(json, 30);
    json_t *a = json_loads(json, 0, nullptr), *b = json_loads(out.c_str(), 0, nullptr);
    ASSERT_NE(b, nullptr) << out;
    EXPECT_TRUE(json_equal(a, b)) << out;
    EXPECT_NE(out.find("40.0,"), std::string::npos) << out;
    EXPECT_NE(out.find("0.1,"), std::string::npos) << out;
    json_decref(a);
    json_decref(b);
}

TEST(Files, ReplaceKeepsOrSetsTheMode)
{
    hmon_test::MachineRoot m;
    std::string f = m.at("a/b/file");
    ASSERT_EQ(plat::replace_file(f, "one", 0600), 0);  // folders made
    EXPECT_EQ(hmon_test::read_file(f), "one");
    chmod(f.c_str(), 0640);
    ASSERT_EQ(plat::replace_file(f, "two", 0644, true), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(plat::replace_file(f, "three", 0604), 0);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    std::string text;
    EXPECT_EQ(plat::read_file(f, text), 0);
    EXPECT_EQ(text, "three");
    EXPECT_EQ(plat::read_file(m.at("none"), text), ENOENT);
    EXPECT_EQ(plat::replace_file(m.at("none/x"), "x", 0644), 0);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.at("a/b")), {}), 1);
}

TEST(Files, AppendsOfThreadsAndProcessesNeverMix)
{
    hmon_test::MachineRoot m;
    std::string f = m.at("var/adm/messages");
    const int lines = 200;
    std::string a(300, 'a'), b(300, 'b');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < lines; i++)
            plat::append_file(f, b + "\n");
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < lines; i++)
                plat::append_file(f, a + "\n");
        });
    for (auto &t : threads)
        t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = hmon_test::read_file(f);
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        EXPECT_TRUE(line == a || line == b) << line.substr(0, 40);
        count++;
        pos = nl + 1;
    }
    EXPECT_EQ(count, 3u * lines);
}

TEST(Files, TheLockExcludesAnotherProcess)
{
    hmon_test::MachineRoot m;
    std::string lock = m.at("platform/x.lock"), f = m.at("count");
    ASSERT_EQ(plat::replace_file(f, "0", 0644), 0);
    auto bump = [&] {
        for (int i = 0; i < 100; i++) {
            plat::file_lock l(lock, 60000);
            ASSERT_EQ(l.error(), 0);
            std::string n;
            plat::read_file(f, n);
            plat::replace_file(f, std::to_string(std::stoi(n) + 1), 0644);
        }
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bump();
        _exit(0);
    }
    std::thread t(bump);
    bump();
    t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(hmon_test::read_file(f), "300");
}

// A bounded wait gives up while another process holds the lock, takes it
// once the holder lets go, and never waits for a holder that died.
TEST(Files, TheBoundedWaitOfTheLock)
{
    hmon_test::MachineRoot m;
    std::string lock = m.at("platform/x.lock");
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        plat::file_lock l(lock, 60000);
        char c = l.error() == 0 ? 'h' : 'e';
        if (write(held[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(2);
        _exit(c == 'k' ? 0 : 3); // 'k': stay in the lock until killed
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'h');
    {
        plat::file_lock tried(lock, 0), waited(lock, 50);
        EXPECT_EQ(tried.error(), EWOULDBLOCK);
        EXPECT_EQ(waited.error(), EWOULDBLOCK);
    }
    // The holder lets go while another thread waits.
    auto waiter = std::async(std::launch::async, [&] { return plat::file_lock(lock, 60000).error(); });
    c = 'x';
    ASSERT_EQ(write(go[1], &c, 1), 1);
    EXPECT_EQ(waiter.get(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // A holder killed in the lock leaves it free.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        plat::file_lock l(lock, 60000);
        char h = 'h';
        if (write(held[1], &h, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(plat::file_lock(lock, 0).error(), EWOULDBLOCK);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(plat::file_lock(lock, 0).error(), 0);
    for (int fd : {held[0], held[1], go[0], go[1]})
        close(fd);
}

// Writers in processes of their own (every signal blocked, as in a
// daemon's threads), started together, each taking the lock round after
// round with its own bound and holding it for a while each time (the work
// of one small rewrite). The bounded wait serves the
// waiters in turn: while every holder lets go in good time no writer
// fails, however long it has waited already; a holder that keeps the lock
// past the bound fails the waiter once its bound has passed, long before
// the holder lets go.
TEST(Files, ContendedWaitsOfTheLock)
{
    struct Case {
        const char *what;
        int writers, rounds;
        int hold_ms;   // each hold
        int bound_ms;  // each wait
        int failures;  // waits that must fail
    };
    const Case cases[] = {
        {"four writers", 4, 60, 20, 1000, 0},
        {"a holder past the bound", 2, 1, 2500, 250, 1},
    };
    // One wait of a writer and its hold; the record of the wait (its
    // result and how long it took) goes to fd. false when it cannot be sent.
    auto wait_and_hold = [](const std::string &lock, const Case &c, int fd) {
        auto asked = std::chrono::steady_clock::now();
        plat::file_lock l(lock, c.bound_ms);
        auto waited = std::chrono::steady_clock::now() - asked;
        int64_t record[2] = {l.error(), std::chrono::duration_cast<std::chrono::microseconds>(waited).count()};
        if (write(fd, record, sizeof(record)) != (ssize_t)sizeof(record))
            return false;
        if (l.error() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hmon_test::MachineRoot m;
        std::string lock = m.at("platform/x.lock");
        int go[2], results[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < c.writers; w++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Every signal blocked, as in a daemon's threads.
                sigset_t all;
                sigfillset(&all);
                sigprocmask(SIG_BLOCK, &all, nullptr);
                close(go[1]);
                char start;
                if (read(go[0], &start, 1) != 0) // the parent's close starts every writer at once
                    _exit(2);
                for (int r = 0; r < c.rounds; r++) {
                    if (!wait_and_hold(lock, c, results[1]))
                        _exit(3);
                    // The writer's own work between two changes, a moment without the lock.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                _exit(0);
            }
            writers.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        close(results[1]);
        int failed = 0;
        int64_t record[2], worst_us = 0, failed_after_us = 0;
        for (int n = 0; n < c.writers * c.rounds; n++) {
            ASSERT_EQ(read(results[0], record, sizeof(record)), (ssize_t)sizeof(record)) << "after " << n;
            if (record[0] != 0) {
                EXPECT_EQ(record[0], EWOULDBLOCK);
                failed++;
                failed_after_us = std::max(failed_after_us, record[1]);
            } else {
                worst_us = std::max(worst_us, record[1]);
            }
        }
        close(results[0]);
        for (pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(failed, c.failures) << "the worst wait that succeeded took " << worst_us << " us";
        if (c.failures > 0) {
            EXPECT_GE(failed_after_us, c.bound_ms * 1000);
            EXPECT_LT(failed_after_us, c.hold_ms * 1000 / 2) << "the failed wait outlasted its bound";
        }
    }
}

// A lock file is its owner's alone, and taking the lock writes nothing: a
// user who can only read an existing lock file holds the lock, and a
// lock that cannot be taken says why (never "held" for a missing right).
TEST(Files, TheLockFileIsPrivateAndNeedsNoWriteAccess)
{
    hmon_test::MachineRoot m;
    std::string made = m.at("platform/made.lock"), wide = m.at("platform/wide.lock");
    auto mode_of = [](const std::string &path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(plat::file_lock(made, 0).error(), 0);
    EXPECT_EQ(mode_of(made), 0600u);
    m.write("platform/wide.lock", "", 0666);
    ASSERT_EQ(chmod(wide.c_str(), 0666), 0);
    EXPECT_EQ(plat::file_lock(wide, 0).error(), 0);
    EXPECT_EQ(mode_of(wide), 0600u);

    // As another user, in a folder that user cannot write.
    std::string shut = m.at("shut");
    std::filesystem::create_directories(shut);
    m.write("shut/readable.lock", "", 0400);
    ASSERT_EQ(chown(m.at("shut/readable.lock").c_str(), 65534, 65534), 0);
    for (const std::string &dir : {m.path(), shut})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(9);
        int readable = plat::file_lock(shut + "/readable.lock", 0).error();
        int missing = plat::file_lock(shut + "/missing.lock", 0).error();
        _exit(readable == 0 && missing == EACCES ? 0 : readable != 0 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 9)
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the readable lock file was refused; 2: a missing one not EACCES";
    EXPECT_FALSE(std::filesystem::exists(shut + "/missing.lock"));
}

// What read_file() gives for path, or -1 when it has not returned within
// five seconds (a FIFO's open waiting for a writer: one is opened then, so
// the test fails instead of hanging).
int read_within_deadline(const std::string &path, size_t limit, int flags, std::string &out)
{
    auto result = std::async(std::launch::async, [&] { return plat::read_file(path, out, limit, flags); });
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return result.get();
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
    result.wait();
    return -1;
}

TEST(Files, OnlyRegularFilesAreReadAndOnlyUpToTheLimit)
{
    hmon_test::MachineRoot m;
    m.write("small", "abc");
    m.write("at_limit", std::string(16, 'x'));
    m.write("past_limit", std::string(17, 'x'));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(m.at("folder"));
    std::filesystem::create_symlink("/dev/zero", m.at("zero"));
    std::filesystem::create_symlink(m.at("small"), m.at("link"));
    struct Case {
        std::string path;
        int flags;
        int err;
        std::string content;
    } cases[] = {
        {m.at("small"), 0, 0, "abc"},
        {m.at("at_limit"), 0, 0, std::string(16, 'x')},
        {m.at("past_limit"), 0, EFBIG, ""},
        {"/proc/self/status", 0, EFBIG, ""},  // a size of 0 that is not the truth: the read finds the limit
        {m.at("fifo"), 0, EINVAL, ""},
        {m.at("folder"), 0, EISDIR, ""},
        {m.at("zero"), 0, EINVAL, ""},
        {m.at("link"), 0, 0, "abc"},
        {m.at("link"), O_NOFOLLOW, ELOOP, ""},
        {m.at("missing"), 0, ENOENT, ""},
    };
    for (const Case &c : cases) {
        std::string out = "old";
        EXPECT_EQ(read_within_deadline(c.path, 16, c.flags, out), c.err) << c.path;
        EXPECT_EQ(out, c.content) << c.path;
    }
    EXPECT_EQ(plat::read_error_text(EINVAL), "not a regular file");
    EXPECT_EQ(plat::read_error_text(ENOENT), std::strerror(ENOENT));
}

TEST(Files, ASizedReadTakesTheWholeFileInOneBufferUpToTheLimit)
{
    hmon_test::MachineRoot m;
    m.write("empty", "");
    m.write("key", "0123456789abcdef");
    m.write("past_limit", std::string(17, 'k'));
    const struct Case {
        const char *name;
        int err;
        std::string content;
    } cases[] = {
        {"empty", 0, ""},
        {"key", 0, "0123456789abcdef"},
        {"past_limit", EFBIG, ""},
    };
    for (const Case &c : cases) {
        int fd = plat::open_regular(m.at(c.name), O_RDONLY);
        ASSERT_GE(fd, 0) << c.name;
        std::vector<uint8_t> out = {1, 2, 3};
        off_t size = -1;
        EXPECT_EQ(plat::read_sized(fd, out, 16, size), c.err) << c.name;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.content) << c.name;
        if (c.err == 0) {
            EXPECT_EQ(size, (off_t)c.content.size()) << c.name;
            if (!c.content.empty()) {
                EXPECT_EQ(out.capacity(), c.content.size()) << c.name << ": one buffer, never grown";
            }
        }
        close(fd);
    }
    // A descriptor that cannot be read (opened for writing only) gives its
    // error and no bytes.
    int fd = open(m.at("key").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out;
    off_t size = -1;
    EXPECT_EQ(plat::read_sized(fd, out, 16, size), EBADF);
    EXPECT_TRUE(out.empty());
    close(fd);
}

TEST(Files, AnOpenForWritingRefusesWhatIsNoRegularFile)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW;
    EXPECT_EQ(plat::open_regular(m.at("link"), flags, 0600), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat::open_regular(m.at("fifo"), flags, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    int fd = plat::open_regular(m.at("new"), flags, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_TRUE(std::filesystem::is_regular_file(m.at("new")));
}

// What fn() gives, or -1 when it hangs on the FIFO at fifo (which the
// shared guard then opens, so the test fails instead of hanging).
int within_deadline(const std::function<int()> &fn, const std::string &fifo)
{
    return hmon_test::without_hanging(fn, fifo).value_or(-1);
}

// Without O_NOFOLLOW asked: any open that may write refuses a final link
// (to a file, or to one that does not exist yet); a read-only one follows it.
TEST(Files, AnOpenThatMayWriteNeverFollowsALink)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    std::filesystem::create_symlink(m.at("nowhere"), m.at("dangling"));
    struct Case {
        int flags;
        int err;  // for both links
    } cases[] = {
        {O_WRONLY, ELOOP},         {O_RDWR, ELOOP}, {O_WRONLY | O_APPEND, ELOOP}, {O_WRONLY | O_TRUNC, ELOOP},
        {O_RDONLY | O_CREAT, ELOOP}, {O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
    };
    for (const Case &c : cases)
        for (const char *name : {"link", "dangling"}) {
            SCOPED_TRACE(std::string(name) + " flags " + std::to_string(c.flags));
            EXPECT_EQ(plat::open_regular(m.at(name), c.flags, 0600), -1);
            EXPECT_EQ(errno, c.err);
        }
    EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
    EXPECT_FALSE(std::filesystem::exists(m.at("nowhere")));
    int fd = plat::open_regular(m.at("link"), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
}

// The name of the one temporary of path being written now ("" when none).
std::string temporary_of(const std::string &path)
{
    std::filesystem::path p(path);
    for (const auto &e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".tmp.", 0) == 0)
            return e.path().string();
    return "";
}

// A replacement's temporary is made under a name of its own and renamed
// over the file only while that name still holds it: something put at the
// name while the content is written (a link to a file outside, or another
// file) fails the replacement, and neither the file nor anything the link
// names changes. A link at the file itself is replaced, not followed.
TEST(Files, AReplacementNeverMovesALinkIntoPlace)
{
    enum class Swap { none, link, file };
    struct Case {
        const char *what;
        Swap swap;
        bool link_at_file;
        int err;
    } cases[] = {
        {"plain", Swap::none, false, 0},
        {"link at the file", Swap::none, true, 0},
        {"temporary swapped for a link", Swap::link, false, EEXIST},
        {"temporary swapped for another file", Swap::file, false, EEXIST},
    };
    for (const Case &c : cases)
        for (bool durable : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (durable ? ", durable" : ""));
            hmon_test::MachineRoot m;
            m.write("outside", "keep", 0644);
            std::string f = m.at("var/state.json");
            if (c.link_at_file)
                std::filesystem::create_symlink(m.at("outside"), f);
            else
                m.write("var/state.json", "old", 0640);
            struct Writer {
                const Case *c;
                std::string file, outside, seen;
            } w{&c, f, m.at("outside"), ""};
            auto write = [](int fd, void *context) {
                auto *w = static_cast<Writer *>(context);
                w->seen = temporary_of(w->file);
                if (w->c->swap != Swap::none) {
                    std::filesystem::remove(w->seen);
                    if (w->c->swap == Swap::link)
                        std::filesystem::create_symlink(w->outside, w->seen);
                    else
                        hmon_test::write_file(w->seen, "someone else's", 0644);
                }
                return plat::write_all(fd, "new", 3) == 0;
            };
            EXPECT_EQ(plat::replace_file(f, 0600, write, &w, durable), c.err);
            EXPECT_EQ(w.seen.size(), f.size() + 5 + 6) << w.seen;  // "<file>.tmp.XXXXXX"
            EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
            struct stat st;
            ASSERT_EQ(lstat(m.at("outside").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            ASSERT_EQ(lstat(f.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(hmon_test::read_file(f), c.err == 0 ? "new" : "old");
            EXPECT_EQ(st.st_mode & 07777, c.err == 0 ? 0600u : 0640u);
            EXPECT_EQ(temporary_of(f), "") << "no temporary stays behind";
        }
}

// A replacement in steps: the temporary is there (with its mode, under the
// file's temporary name) while it is written, and is either renamed over
// the file by commit() or gone with its holder, the file untouched; a
// temporary whose name changed hands is never put in place.
TEST(Files, AReplacementInStepsCommitsOrLeavesNothing)
{
    enum class End { commit, drop, swapped };
    struct Case {
        const char *what;
        End end;
        int err;
        const char *content;
    } cases[] = {
        {"committed", End::commit, 0, "new"},
        {"dropped", End::drop, 0, "old"},
        {"name taken by a link", End::swapped, EEXIST, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hmon_test::MachineRoot m;
        m.write("outside", "keep", 0644);
        m.write("d/file", "old", 0644);
        std::string f = m.at("d/file");
        {
            plat::temporary_file temp;
            ASSERT_EQ(temp.create(f, 0600), 0);
            EXPECT_EQ(temp.create(f, 0600), EINVAL) << "a second temporary for one holder";
            EXPECT_EQ(temp.name(), temporary_of(f));
            EXPECT_EQ(temp.name().size(), f.size() + 5 + 6);
            struct stat st;
            ASSERT_EQ(fstat(temp.fd(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ASSERT_EQ(plat::write_all(temp.fd(), "new", 3), 0);
            if (c.end == End::swapped) {
                std::filesystem::remove(temp.name());
                std::filesystem::create_symlink(m.at("outside"), temp.name());
            }
            if (c.end != End::drop) {
                EXPECT_EQ(temp.commit(), c.err);
                EXPECT_EQ(temp.fd(), -1);
                EXPECT_EQ(temp.name(), "");
                EXPECT_EQ(temp.commit(), EINVAL) << "committed once";
            }
        }
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.end == End::commit ? 0600u : 0644u);
        EXPECT_EQ(hmon_test::read_file(f), c.content);
        EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
        EXPECT_EQ(temporary_of(f), "") << "no temporary stays behind";
    }
    hmon_test::MachineRoot m;
    plat::temporary_file temp;
    EXPECT_EQ(temp.create(m.at("missing/file"), 0600), ENOENT);
    EXPECT_EQ(temp.create("", 0600), EINVAL);
}

TEST(Files, FoldersAreSyncedOnlyWhenTheyAreFolders)
{
    hmon_test::MachineRoot m;
    m.write("d/file", "x");
    ASSERT_EQ(mkfifo(m.at("d/fifo").c_str(), 0644), 0);
    EXPECT_EQ(plat::sync_folder(m.at("d")), 0);
    EXPECT_EQ(plat::sync_folder(m.at("d/file")), ENOTDIR);
    EXPECT_EQ(within_deadline([&] { return plat::sync_folder(m.at("d/fifo")); }, m.at("d/fifo")), ENOTDIR);
    EXPECT_EQ(plat::sync_folder(m.at("none")), ENOENT);
}

// A new file is made only where nothing is, with exactly its mode whatever
// the umask; a file, a link (to a file or to nowhere), a FIFO or a folder
// at the name fails at once and stays as it was.
TEST(Files, ANewFileIsMadeOnlyWhereNothingIs)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    m.write("file", "someone's", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    std::filesystem::create_symlink(m.at("nowhere"), m.at("dangling"));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(m.at("folder"));
    mode_t old_mask = umask(0077);
    struct Case {
        const char *name;
        mode_t mode;
        int err;
    } cases[] = {
        {"new", 0640, 0},           {"new_private", 0600, 0}, {"file", 0600, EEXIST}, {"link", 0600, EEXIST},
        {"dangling", 0600, EEXIST}, {"fifo", 0600, EEXIST},   {"folder", 0600, EEXIST}, {"none/new", 0600, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m.at(c.name);
        int fd = -1;
        int err = within_deadline(
            [&] {
                fd = plat::create_new(path, c.mode);
                return fd >= 0 ? 0 : errno;
            },
            path);
        EXPECT_EQ(err, c.err);
        if (fd < 0)
            continue;
        EXPECT_EQ(plat::write_all(fd, "mine", 4), 0);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(hmon_test::read_file(path), "mine");
    }
    umask(old_mask);
    EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
    EXPECT_EQ(hmon_test::read_file(m.at("file")), "someone's");
    EXPECT_FALSE(std::filesystem::exists(m.at("nowhere")));
    EXPECT_TRUE(std::filesystem::is_symlink(m.at("link")));
    EXPECT_TRUE(std::filesystem::is_fifo(m.at("fifo")));
}

// Only a regular file is renamed; a link, a FIFO or a folder at the name
// stays where it is and nothing arrives at the new name.
TEST(Files, OnlyARegularFileIsRenamed)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    m.write("file", "mine", 0600);
    m.write("target_file", "old", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(m.at("folder"));
    struct Case {
        const char *from, *to;
        int err;
    } cases[] = {
        {"file", "target_file", 0}, {"link", "to_link", ELOOP},  {"fifo", "to_fifo", EINVAL},
        {"folder", "to_folder", EISDIR}, {"missing", "to_missing", ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(plat::rename_regular(m.at(c.from), m.at(c.to)), c.err);
        struct stat st;
        if (c.err == 0) {
            EXPECT_NE(lstat(m.at(c.from).c_str(), &st), 0);
            EXPECT_EQ(hmon_test::read_file(m.at(c.to)), "mine");
        } else {
            EXPECT_EQ(lstat(m.at(c.to).c_str(), &st), -1);
            EXPECT_EQ(c.err == ENOENT, lstat(m.at(c.from).c_str(), &st) != 0);
        }
    }
    EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
}

// Modes are set on a descriptor of the file: a link, a FIFO or a folder
// at the path fails at once and nothing changes.
TEST(Files, ModesAreSetOnTheFileNeverThroughALink)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    m.write("node", "n", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(m.at("folder"));
    struct Case {
        const char *name;
        int err;
    } cases[] = {{"node", 0}, {"link", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}, {"missing", ENOENT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m.at(c.name);
        EXPECT_EQ(within_deadline([&] { return plat::set_mode(path, 0600); }, path), c.err);
    }
    struct stat st;
    ASSERT_EQ(stat(m.at("node").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(m.at("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Files, FoldersOpenAsFoldersAndFilesBesideThemByDescriptor)
{
    hmon_test::MachineRoot m;
    m.write("d/f", "text");
    ASSERT_EQ(mkfifo(m.at("d/fifo").c_str(), 0644), 0);
    int dir = plat::open_folder(m.at("d"));
    ASSERT_GE(dir, 0);
    std::string out;
    EXPECT_EQ(plat::read_file_at(dir, "f", out), 0);
    EXPECT_EQ(out, "text");
    EXPECT_EQ(within_deadline([&] { return plat::read_file_at(dir, "fifo", out); }, m.at("d/fifo")), EINVAL);
    EXPECT_EQ(plat::read_file_at(dir, "none", out), ENOENT);
    close(dir);
    EXPECT_EQ(plat::open_folder(m.at("d/f")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    int proc = plat::open_folder("/proc/self");
    ASSERT_GE(proc, 0);
    EXPECT_EQ(plat::read_file_at(proc, "stat", out), 0);
    EXPECT_EQ(out.rfind(std::to_string(getpid()) + " (", 0), 0u) << out;
    close(proc);
}

// A folder below another is reached one name at a time without following
// any link, wherever the link points: it fails, and a file written through
// the descriptor lands below the folder or nowhere.
TEST(Files, AFolderBelowAnotherIsNeverReachedThroughALink)
{
    hmon_test::MachineRoot m;
    m.write("outside/keep", "keep", 0644);
    m.write("below/a/file", "f");
    std::filesystem::create_symlink(m.at("outside"), m.at("below/a/abs"));
    std::filesystem::create_symlink("../..", m.at("below/a/up"));
    std::filesystem::create_symlink(m.at("nowhere"), m.at("below/a/dangling"));
    int below = plat::open_folder(m.at("below"));
    ASSERT_GE(below, 0);
    struct Case {
        const char *path;
        bool make;
        int err;
    } cases[] = {
        {"a", false, 0},           {"a//", false, 0},          {"a/new/deeper", true, 0},
        {"a/none", false, ENOENT}, {"a/abs", true, ELOOP},     {"a/up/outside", true, ELOOP},
        {"a/dangling", true, ELOOP}, {"a/file", true, ENOTDIR}, {"a/..", false, EINVAL},
        {"./a", false, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        int fd = plat::open_folder_below(below, c.path, c.make);
        EXPECT_EQ(fd < 0 ? errno : 0, c.err);
        if (fd < 0)
            continue;
        EXPECT_EQ(plat::replace_file_at(fd, "written", "new", 0640), 0);
        close(fd);
        std::string at = m.at("below/" + std::string(c.path) + "/written");
        EXPECT_EQ(hmon_test::read_file(at), "new");
        struct stat st;
        ASSERT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    close(below);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.at("outside")), {}), 1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m.at("nowhere"))));
}

TEST(Files, PlaceLinkMakesTheLinkOrKeepsIt)
{
    hmon_test::MachineRoot m;
    std::string at = m.at("dev/rdsk/d0");
    std::filesystem::create_directories(m.at("dev/rdsk"));
    int dir = plat::open_folder(m.at("dev/rdsk"));
    ASSERT_GE(dir, 0);
    ASSERT_EQ(plat::place_link_at(dir, "d0", "../../devices/raw"), 0);
    EXPECT_EQ(std::filesystem::read_symlink(at), "../../devices/raw");
    struct stat before, after;
    ASSERT_EQ(lstat(at.c_str(), &before), 0);
    ASSERT_EQ(plat::place_link_at(dir, "d0", "../../devices/raw"), 0);
    ASSERT_EQ(lstat(at.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a link that points there already stays";
    ASSERT_EQ(plat::place_link_at(dir, "d0", "../../devices/other"), 0);
    EXPECT_EQ(std::filesystem::read_symlink(at), "../../devices/other");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.at("dev/rdsk")), {}), 1);
    close(dir);
}

// Appends and locks go to regular files only and never through a final
// link: a link, a FIFO (with or without a reader), a folder or a link to a
// device in their place fails at once, and nothing is written anywhere.
TEST(Files, AppendsAndLocksRefuseWhatIsNoRegularFile)
{
    hmon_test::MachineRoot m;
    m.write("outside", "keep", 0644);
    std::filesystem::create_symlink(m.at("outside"), m.at("link"));
    std::filesystem::create_symlink(m.at("nowhere"), m.at("dangling"));
    std::filesystem::create_symlink("/dev/null", m.at("null"));
    ASSERT_EQ(mkfifo(m.at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(m.at("read_fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(m.at("folder"));
    int reader = open(m.at("read_fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char *name;
        int append_err;  // that of the lock is EINVAL for a FIFO: it opens for reading too
        int lock_err;
    } cases[] = {
        {"link", ELOOP, ELOOP},   {"dangling", ELOOP, ELOOP}, {"null", ELOOP, ELOOP},
        {"fifo", ENXIO, EINVAL},  {"read_fifo", EINVAL, EINVAL}, {"folder", EISDIR, EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m.at(c.name);
        EXPECT_EQ(within_deadline([&] { return plat::append_file(path, "line\n"); }, path), c.append_err);
        EXPECT_EQ(within_deadline(
                      [&] {
                          plat::file_lock lock(path, 60000);
                          return lock.error();
                      },
                      path),
                  c.lock_err);
    }
    char buf[16];
    EXPECT_EQ(read(reader, buf, sizeof(buf)), 0);  // no writer left, and no byte came through
    close(reader);
    EXPECT_EQ(hmon_test::read_file(m.at("outside")), "keep");
    EXPECT_FALSE(std::filesystem::exists(m.at("nowhere")));
    EXPECT_EQ(plat::append_file(m.at("new/file"), "line\n"), 0);
    EXPECT_EQ(hmon_test::read_file(m.at("new/file")), "line\n");
}

} // namespace
