// System events through real sockets under a temporary machine root:
// subscriptions select what a handler sees, every bound handle gets its own
// copy, malformed datagrams are dropped and unbinding removes the socket.
// The root is deeper than a Unix socket address can name, as a test run's
// temporary folder may be, so every socket is reached through its folder.

#include "libsysevent.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "plat_fileio.h"
#include "sysevent_wire.h"
#include <plat_root.h>

namespace {

// A folder of the process's machine root (removed with it) whose path is
// longer than a socket address holds, set as the machine root before the
// first look-up resolves it.
[[maybe_unused]] const std::string machine_root = [] {
    // The 120 letters alone exceed sun_path, which holds 108 bytes on Linux, so the root is too
    // deep wherever the process's own root lies.
    std::string deep = hmon_test::process_machine_root() + "/" + std::string(120, 'd');
    std::filesystem::create_directories(deep);
    setenv("PLATFORM_ROOT", deep.c_str(), 1);
    return deep;
}();

TEST(SysEvent, TheSocketFolderIsLongerThanASocketAddress)
{
    // Proves the premise of the other tests: if this path fitted, they would pass even with
    // sockets addressed by their full path.
    struct sockaddr_un addr;
    EXPECT_GT(plat_path("/var/run/sysevent/sub.1.1").size(), sizeof(addr.sun_path));
}

struct Seen {
    std::string handle, cls, sub, pub;
    hrtime_t time;
    uint64_t seq;
};

// Guards seen, which the delivery threads of the handles fill while the test thread reads it.
std::mutex mu;
std::condition_variable cv;
std::vector<Seen> seen;

void record(const char *handle, sysevent_t *ev)
{
    // The texts are copied into strings because the event and its texts end with the handler call,
    // while the tests look at them later.
    Seen s{handle, sysevent_get_class_name(ev), sysevent_get_subclass_name(ev), sysevent_get_pub_name(ev), 0,
           sysevent_get_seq(ev)};
    sysevent_get_time(ev, &s.time);
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(s);
    cv.notify_all();
}

// A handler receives only the event, not its handle, so each handle needs a function of its own to
// be told apart in seen.
void handler_a(sysevent_t *ev) { record("a", ev); }
void handler_b(sysevent_t *ev) { record("b", ev); }

// Waits until n events were seen; the events.
std::vector<Seen> wait_for(size_t n)
{
    std::unique_lock<std::mutex> lock(mu);
    // After ten seconds it gives up and returns what there is, so callers check the size before
    // indexing. It also returns as soon as n events are there and does not wait for surplus ones.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
}

// seen outlives a single test, so a test that counts events clears it before binding its handles.
void reset()
{
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
}

size_t socket_count()
{
    size_t n = 0;
    std::string dir = plat_path("/var/run/sysevent");
    std::error_code ec;
    // With the error code, a folder that does not exist yet counts as zero sockets instead of
    // throwing. The prefix test leaves out the sequence file, which lies in the same folder.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        n += e.path().filename().string().rfind("sub.", 0) == 0;
    return n;
}

TEST(SysEvent, SubscriptionsSelectClassAndSubclass)
{
    reset();
    sysevent_handle_t *a = sysevent_bind_handle(handler_a);
    ASSERT_NE(a, nullptr);
    const char *disk_subs[] = {"ESC_disk", "ESC_lofi"};
    const char *all_subs[] = {EC_SUB_ALL};
    ASSERT_EQ(sysevent_subscribe_event(a, "EC_dev_add", disk_subs, 2), 0);
    ASSERT_EQ(sysevent_subscribe_event(a, "EC_dr", all_subs, 1), 0);

    // In order: unwanted subclass, unwanted class, two wanted events.
    EXPECT_EQ(plat_sysevent_post("EC_dev_add", "ESC_network", "test", 0, 0), 1);
    // Still 1 although the handler never sees it: the result counts sockets that took the
    // datagram, and subscriptions are applied only by the receiving thread.
    EXPECT_EQ(plat_sysevent_post("EC_other", "ESC_disk", "test", 0, 0), 1);
    EXPECT_EQ(plat_sysevent_post("EC_dev_add", "ESC_lofi", "tester", 0, 0), 1);
    EXPECT_EQ(plat_sysevent_post("EC_dr", "ESC_dr_ap_state_change", "test", 1234, 99), 1);
    // Events arrive in posting order, so an unwanted one let through would stand at the front of
    // got and fail the checks below.
    std::vector<Seen> got = wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cls, "EC_dev_add");
    EXPECT_EQ(got[0].sub, "ESC_lofi");
    EXPECT_EQ(got[0].pub, "tester");
    // Posted with time 0, so it carries the monotonic clock in nanoseconds, far above the 1234
    // given to the other event.
    EXPECT_GT(got[0].time, 1234);
    EXPECT_GT(got[0].seq, 0u);
    EXPECT_EQ(got[1].cls, "EC_dr");
    EXPECT_EQ(got[1].time, 1234);
    EXPECT_EQ(got[1].seq, 99u);
    sysevent_unbind_handle(a);
}

TEST(SysEvent, EveryHandleGetsItsCopyAndSequenceNumbersGrow)
{
    reset();
    size_t before = socket_count();
    sysevent_handle_t *a = sysevent_bind_handle(handler_a);
    sysevent_handle_t *b = sysevent_bind_handle(handler_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const char *all_subs[] = {EC_SUB_ALL};
    ASSERT_EQ(sysevent_subscribe_event(a, EC_ALL, all_subs, 1), 0);
    ASSERT_EQ(sysevent_subscribe_event(b, EC_ALL, all_subs, 1), 0);
    EXPECT_EQ(socket_count(), before + 2);
    EXPECT_EQ(plat_sysevent_post("EC_x", "ESC_y", "test", 0, 0), 2);
    EXPECT_EQ(plat_sysevent_post("EC_x", "ESC_y", "test", 0, 0), 2);
    std::vector<Seen> got = wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    // Both copies of one post carry the same number, so four deliveries shrink to two entries, for
    // example 7, 7, 8, 8 to 7 and 8. They are neighbours because nothing else posts under this
    // root in between.
    std::set<uint64_t> seqs;
    int from_a = 0;
    for (const auto &s : got) {
        from_a += s.handle == "a";
        seqs.insert(s.seq);
    }
    EXPECT_EQ(from_a, 2);
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(*seqs.rbegin(), *seqs.begin() + 1);

    sysevent_unbind_handle(b);
    // Needs no waiting: unbinding joins the delivery thread and removes the socket file before it
    // returns.
    EXPECT_EQ(socket_count(), before + 1);
    EXPECT_EQ(plat_sysevent_post("EC_x", "ESC_y", "test", 0, 0), 1);
    sysevent_unbind_handle(a);
    EXPECT_EQ(socket_count(), before);
}

TEST(SysEvent, MalformedDatagramsAreDropped)
{
    reset();
    sysevent_handle_t *a = sysevent_bind_handle(handler_a);
    ASSERT_NE(a, nullptr);
    const char *all_subs[] = {EC_SUB_ALL};
    ASSERT_EQ(sysevent_subscribe_event(a, EC_ALL, all_subs, 1), 0);
    std::string dir = plat_path("/var/run/sysevent");
    std::string name;
    // Takes handle a's socket to be the only one in the folder, as does the post further down that
    // expects to reach exactly one.
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("sub.", 0) == 0)
            name = e.path().filename();
    ASSERT_FALSE(name.empty());
    int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // The raw datagrams go through the folder's descriptor too, since the full path does not fit a
    // socket address.
    plat::socket_address addr;
    ASSERT_EQ(addr.of_socket(dir_fd, name), 0);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    // Each entry breaks a different rule of decode, such as the line count, the heading, digits
    // only in time, a non-empty class or the order of names. The last one is stopped earlier: the
    // receiver reads at most 4097 of its 8192 bytes, and that already exceeds max_datagram.
    const std::string bad[] = {
        "",
        "hello\n",
        "sysevent 1\nclass=EC_x\nsubclass=ESC_y\npublisher=p\ntime=1\nseq=1",   // no final line feed
        "sysevent 2\nclass=EC_x\nsubclass=ESC_y\npublisher=p\ntime=1\nseq=1\n",
        "sysevent 1\nclass=EC_x\nsubclass=ESC_y\npublisher=p\ntime=-1\nseq=1\n",
        "sysevent 1\nclass=\nsubclass=ESC_y\npublisher=p\ntime=1\nseq=1\n",
        "sysevent 1\nsubclass=ESC_y\nclass=EC_x\npublisher=p\ntime=1\nseq=1\n",
        std::string(8192, 'x'),
    };
    for (const auto &d : bad)
        sendto(sock, d.data(), d.size(), 0, addr.addr(), addr.size());
    close(sock);
    close(dir_fd);
    // Sent last on purpose: the handle works in arrival order, so once this event is seen the bad
    // ones have been dealt with, and a size of 1 shows that none got through.
    EXPECT_EQ(plat_sysevent_post("EC_good", "ESC_y", "test", 0, 0), 1);
    std::vector<Seen> got = wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cls, "EC_good");
    sysevent_unbind_handle(a);
}

// The sequence counter's lock: one that another user's process holds (it
// could read the file once) fails a post once its bound has passed; the
// next post after the holder goes narrows the file to 0600.
TEST(SysEvent, ALockHeldByAnotherUserFailsThePost)
{
    // Opened only to create the folder, which must exist before the holder's counter file can lie
    // in it.
    int dir = sysevent_wire::open_socket_dir();
    ASSERT_GE(dir, 0);
    close(dir);
    const std::string counter = sysevent_wire::socket_dir() + "/sequence";
    hmon_test::LockHeldByAnotherUser holder(counter);
    if (!holder.held())
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    // Widened first, so that the 0600 found at the end must come from the later post.
    ASSERT_EQ(chmod(counter.c_str(), 0644), 0);
    int err = 0;
    // Sequence number 0 makes the post go to the counter and its lock; a given number would bypass
    // both. errno is kept at once, before other calls can change it.
    auto post = [&] {
        int reached = plat_sysevent_post("EC_x", "ESC_y", "test", 0, 0);
        err = errno;
        return reached;
    };
    EXPECT_EQ(holder.while_held(post), std::optional<int>(-1)) << "the post waited for the lock without a bound";
    EXPECT_EQ(err, EWOULDBLOCK);
    holder.release();
    // No handle is bound here, so reaching 0 sockets is a success; only -1 means the lock or the
    // counter failed.
    EXPECT_GE(post(), 0) << strerror(err);
    struct stat st;
    ASSERT_EQ(stat(counter.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so none of
    // those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SysEvent, BadArgumentsAreRefused)
{
    // The line feed would split the class line of the datagram in two, so the post refuses it
    // before touching the folder or the counter.
    EXPECT_EQ(plat_sysevent_post("EC_x\nEC_y", "ESC_y", "test", 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_sysevent_post("", "ESC_y", "test", 0, 0), -1);
    EXPECT_EQ(sysevent_bind_handle(nullptr), nullptr);
    sysevent_handle_t *a = sysevent_bind_handle(handler_a);
    ASSERT_NE(a, nullptr);
    const char *subs[] = {"ESC_y"};
    // An empty list and a null class are both refused before anything is added to the handle,
    // which stays usable and is unbound as usual.
    EXPECT_EQ(sysevent_subscribe_event(a, "EC_x", subs, 0), -1);
    EXPECT_EQ(sysevent_subscribe_event(a, nullptr, subs, 1), -1);
    sysevent_unbind_handle(a);
}

} // namespace
