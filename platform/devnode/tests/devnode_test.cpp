// The device-node layer on real node files under a temporary machine root:
// what a provider sees at open, ioctl results and errors, plain files,
// providers loaded by name, links followed inside the root, stat, node
// creation, and a close that waits for a running ioctl.

#include "plat_dev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

// Paths given to the plat_ calls are paths of the machine, such as /dev/rec/a0. Putting this root
// in front gives the host path, which the tests use when they prepare or inspect files directly.
const std::string &root = hmon_test::process_machine_root();

// A provider registered by the test itself, recording what it is given.
struct recorder {
    // Guards the fields below, because an ioctl may run on a second thread while the test reads or
    // resets them. The condition variable waits on it too.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> calls;
    int mode = 0;
    plat_dev_cred_t cred{};
    std::string path, real_path, name;
    uint32_t major = 0, minor = 0;
    // Two halves of a handshake for command 7: rec_ioctl sets blocking once it has begun, and the
    // test sets released to let it finish. Both changes are announced on the one condition
    // variable, so each waiter checks its own flag.
    bool blocking = false, released = false;
    int closes = 0;
} rec;

// Copies the node's texts into strings of its own, so a test can compare them after the open has
// returned without needing the node to live on. It hands out the address of rec as the state,
// which rec_ioctl then expects back.
int rec_open(const plat_dev_node_t *node, int mode, const plat_dev_cred_t *cred, void **statep)
{
    std::lock_guard<std::mutex> g(rec.lock);
    rec.calls.push_back("open");
    rec.mode = mode;
    rec.cred = *cred;
    rec.path = node->path;
    rec.real_path = node->real_path;
    rec.name = node->name;
    rec.major = node->major;
    rec.minor = node->minor;
    *statep = &rec;
    return 0;
}

// Answers with twice the argument through rvalp and returns 0, or returns a positive errno value
// instead of setting errno. Command 7 first blocks until the test releases it, and command 13
// fails.
int rec_ioctl(void *state, int cmd, intptr_t arg, int, const plat_dev_cred_t *, int *rvalp)
{
    EXPECT_EQ(state, &rec);
    std::unique_lock<std::mutex> g(rec.lock);
    rec.calls.push_back("ioctl " + std::to_string(cmd));
    if (cmd == 7) {
        rec.blocking = true;
        rec.cv.notify_all();
        // The wait gives up the lock while it sleeps, so the test can take it to read closes and
        // set released. The flag is checked before sleeping too, so an early release is not
        // missed. Afterwards the command goes on to the ordinary doubling.
        rec.cv.wait(g, [] { return rec.released; });
    }
    if (cmd == 13)
        return ENXIO;
    *rvalp = (int)arg * 2;
    return 0;
}

int rec_close(void *, int, const plat_dev_cred_t *)
{
    std::lock_guard<std::mutex> g(rec.lock);
    rec.calls.push_back("close");
    rec.closes++;
    return 0;
}

// Has static storage because the layer is given its address, not a temporary. The text "rec" is
// what node files must name to reach these functions.
const plat_dev_provider_t recorder_provider = {"rec", rec_open, rec_ioctl, rec_close};

class DevNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before each test, so within one process the same provider is registered again and
        // again; each repeat must also give 0.
        ASSERT_EQ(plat_dev_register(&recorder_provider), 0);
        std::lock_guard<std::mutex> g(rec.lock);
        // The recorder outlives a single test, so the log, counter and flags start afresh here.
        // The mode, credentials and node fields are not reset: they hold the last open's values,
        // and a test must open a node before it reads them.
        rec.calls.clear();
        rec.closes = 0;
        rec.blocking = rec.released = false;
        // The tests share one machine root and reuse names such as /dev/rec/a0 with other numbers
        // and modes, so both trees are emptied first.
        std::filesystem::remove_all(root + "/dev");
        std::filesystem::remove_all(root + "/devices");
    }
    static std::string host(const std::string &p) { return root + p; }
};

// The count includes the descriptor that the directory iterator itself holds while it reads the
// folder. It therefore has meaning only when compared with another count taken the same way.
size_t open_descriptors()
{
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)e, n++;
    return n;
}

TEST_F(DevNode, OpenHandsTheProviderItsNodeModeAndCredentials)
{
    ASSERT_EQ(plat_dev_mknod("/dev/rec/a0", "rec", 12, 3, "unit-a", 0600), 0);
    // Each row pairs open flags with the exact mode the provider must see. O_RDONLY is 0 on Linux,
    // so reading has to follow from the access mode as a whole and not from a set bit.
    // PLAT_O_ILP32 replaces the LP64 flag instead of adding to it.
    struct {
        int oflag;
        int mode;
    } cases[] = {
        {O_RDONLY, PLAT_DEV_READ | PLAT_DEV_LP64},
        {O_WRONLY, PLAT_DEV_WRITE | PLAT_DEV_LP64},
        {O_RDWR, PLAT_DEV_READ | PLAT_DEV_WRITE | PLAT_DEV_LP64},
        {O_RDONLY | O_EXCL, PLAT_DEV_READ | PLAT_DEV_EXCL | PLAT_DEV_LP64},
        {O_RDONLY | O_NONBLOCK, PLAT_DEV_READ | PLAT_DEV_NDELAY | PLAT_DEV_LP64},
        {O_RDONLY | PLAT_O_ILP32, PLAT_DEV_READ | PLAT_DEV_ILP32},
    };
    for (const auto &c : cases) {
        int fd = plat_open("/dev/rec/a0", c.oflag);
        ASSERT_GE(fd, 0) << c.oflag << ": " << strerror(errno);
        {
            std::lock_guard<std::mutex> g(rec.lock);
            EXPECT_EQ(rec.mode, c.mode) << std::hex << c.oflag;
            EXPECT_EQ(rec.path, "/dev/rec/a0");
            EXPECT_EQ(rec.real_path, "/dev/rec/a0");
            EXPECT_EQ(rec.name, "unit-a");
            EXPECT_EQ(rec.major, 12u);
            EXPECT_EQ(rec.minor, 3u);
            EXPECT_EQ(rec.cred.uid, geteuid());
            EXPECT_EQ(rec.cred.privileged, geteuid() == 0);
        }
        EXPECT_EQ(plat_close(fd), 0);
    }
    std::lock_guard<std::mutex> g(rec.lock);
    // One close for each of the six rows, and already counted when the last plat_close has
    // returned.
    EXPECT_EQ(rec.closes, 6);
    // The node file itself was neither truncated nor changed.
    EXPECT_NE(hmon_test::read_file(host("/dev/rec/a0")).find("\"provider\":\"rec\""), std::string::npos);
}

TEST_F(DevNode, IoctlGivesTheResultValueOrTheDevicesError)
{
    ASSERT_EQ(plat_dev_mknod("/dev/rec/a0", "rec", 1, 0, nullptr, 0600), 0);
    int fd = plat_open("/dev/rec/a0", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The provider's doubled value, 21 * 2 = 42, becomes the return value. For command 13 its
    // returned ENXIO becomes -1 with errno set.
    EXPECT_EQ(plat_ioctl(fd, 1, 21), 42);
    errno = 0;
    EXPECT_EQ(plat_ioctl(fd, 13, 0), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(plat_close(fd), 0);
    errno = 0;
    // The number fd is stale from here on. Nothing may open a descriptor between the close and
    // these checks, or the number could be in use again and EBADF would not come back.
    EXPECT_EQ(plat_ioctl(fd, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(plat_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(DevNode, PlainFilesOpenButRefuseIoctls)
{
    // Apart from its length the node text made with this name is well formed, so only the size can
    // make the layer treat that file as plain.
    const std::string long_name(2000, 'x');
    // The first row is no JSON at all; each other row spoils an otherwise good node text in one
    // way. Such a file is not an error: it opens as an ordinary file that has no device behind it.
    struct {
        std::string what, content;
    } cases[] = {
        {"text", "hello\n"},
        {"extra member", R"({"provider":"rec","major":1,"minor":2,"x":1})"},
        {"negative major", R"({"provider":"rec","major":-1,"minor":2})"},
        {"no provider", R"({"major":1,"minor":2})"},
        {"empty provider", R"({"provider":"","major":1,"minor":2})"},
        {"too long", R"({"provider":"rec","major":1,"minor":2,"name":")" + long_name + "\"}"},
    };
    std::filesystem::create_directories(host("/dev"));
    for (const auto &c : cases) {
        hmon_test::write_file(host("/dev/plain"), c.content);
        int fd = plat_open("/dev/plain", O_RDONLY);
        ASSERT_GE(fd, 0) << c.what;
        errno = 0;
        EXPECT_EQ(plat_ioctl(fd, 1, 0), -1) << c.what;
        EXPECT_EQ(errno, ENOTTY) << c.what;
        EXPECT_EQ(plat_close(fd), 0);
        struct stat st;
        ASSERT_EQ(plat_stat("/dev/plain", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    }
    std::lock_guard<std::mutex> g(rec.lock);
    // Several rows name "rec", so a call recorded here would mean that a spoiled node text had
    // still reached its provider.
    EXPECT_TRUE(rec.calls.empty());
}

// A FIFO where a node belongs (whose open would wait for its other end
// for ever), also one reached through a link inside the root, fails every
// open at once with ENXIO; a folder still opens as a plain file.
TEST_F(DevNode, AFifoInANodesPlaceFailsItsOpenAtOnce)
{
    std::filesystem::create_directories(host("/dev/f"));
    ASSERT_EQ(mkfifo(host("/dev/f/fifo").c_str(), 0600), 0);
    // The target is a path of the machine. Only a lookup that restarts at the machine root finds
    // the FIFO through it.
    std::filesystem::create_symlink("/dev/f/fifo", host("/dev/f/link"));
    std::filesystem::create_directories(host("/dev/f/folder"));
    std::atomic<bool> done{false};
    // The opens run on a thread of their own so that one that blocks cannot hang the test. errno
    // belongs to a thread, so it is cleared and checked in here as well.
    std::thread opener([&] {
        for (const char *path : {"/dev/f/fifo", "/dev/f/link"})
            for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY | O_NONBLOCK}) {
                errno = 0;
                EXPECT_EQ(plat_open(path, flags), -1) << path << " " << flags;
                EXPECT_EQ(errno, ENXIO) << path << " " << flags;
            }
        done = true;
    });
    // Should an open wait after all, both ends are opened so the test ends.
    if (!hmon_test::wait_until([&] { return done.load(); }, std::chrono::seconds(5))) {
        // The reading end comes first: a non-blocking open for reading succeeds at once, while one
        // for writing fails with ENXIO as long as there is no reader.
        int r = open(host("/dev/f/fifo").c_str(), O_RDONLY | O_NONBLOCK);
        int w = open(host("/dev/f/fifo").c_str(), O_WRONLY | O_NONBLOCK);
        opener.join();
        close(r);
        close(w);
        FAIL() << "an open waited on the FIFO";
    }
    opener.join();
    int fd = plat_open("/dev/f/folder", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The caller did not ask for O_NONBLOCK, so the descriptor it gets must not carry the flag.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    errno = 0;
    EXPECT_EQ(plat_ioctl(fd, 1, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(plat_close(fd), 0);
}

// Unlike "rec", testdev is not registered by the fixture. Its module registers itself from a
// constructor function when it is loaded, which the first open must bring about.
TEST_F(DevNode, ProvidersLoadByNameAndUnknownOnesGiveENXIO)
{
    ASSERT_EQ(plat_dev_mknod("/dev/t/ok", "testdev", 5, 0, nullptr, 0600), 0);
    int fd = plat_open("/dev/t/ok", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(plat_ioctl(fd, 41, 0), 42);
    EXPECT_EQ(plat_ioctl(fd, 99, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(plat_close(fd), 0);

    // Taken after testdev has been loaded, so whatever loading may keep open is in both counts and
    // only the failed opens below can make a difference.
    size_t before = open_descriptors();
    ASSERT_EQ(plat_dev_mknod("/dev/t/refused", "testdev", 5, 1, "refuse", 0600), 0);
    EXPECT_EQ(plat_open("/dev/t/refused", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    // Creating a node does not need its provider to exist. The name is looked up at the open,
    // which is where ENXIO appears.
    ASSERT_EQ(plat_dev_mknod("/dev/t/none", "nosuchprovider", 1, 1, nullptr, 0600), 0);
    EXPECT_EQ(plat_open("/dev/t/none", O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    std::filesystem::create_directories(host("/dev/t"));
    // Written as a file because plat_dev_mknod checks provider names itself. A name that holds a
    // path must end like an unknown provider.
    hmon_test::write_file(host("/dev/t/path"), R"({"provider":"../../tmp/x","major":1,"minor":2})");
    EXPECT_EQ(plat_open("/dev/t/path", O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(open_descriptors(), before) << "a failed open left a descriptor open";
}

TEST_F(DevNode, LinksAreFollowedInsideTheMachineRoot)
{
    ASSERT_EQ(plat_dev_mknod("/devices/pseudo/x@0:admin", "rec", 7, 0, nullptr, 0600), 0);
    std::filesystem::create_directories(host("/dev/sub"));
    // All four links end at the same node. From /dev/sub two ".." reach the root and the other
    // three stay there, so /dev/sub/deep goes on to /devices. /dev/chain gets there through a
    // second link.
    struct {
        const char *link, *target;
    } links[] = {
        {"/dev/abs", "/devices/pseudo/x@0:admin"},
        {"/dev/rel", "../devices/pseudo/x@0:admin"},
        {"/dev/sub/deep", "../../../../../devices/pseudo/x@0:admin"}, // ".." stops at the root
        {"/dev/chain", "sub/deep"},
    };
    for (const auto &l : links) {
        // symlink stores the target text as it stands, so an absolute target holds no machine
        // root, and the host's own lookup would go elsewhere.
        ASSERT_EQ(symlink(l.target, host(l.link).c_str()), 0);
        char buf[256];
        ASSERT_NE(plat_dev_resolve(l.link, buf, sizeof(buf)), nullptr) << l.link << ": " << strerror(errno);
        EXPECT_STREQ(buf, "/devices/pseudo/x@0:admin") << l.link;
        int fd = plat_open(l.link, O_RDONLY);
        ASSERT_GE(fd, 0) << l.link;
        {
            std::lock_guard<std::mutex> g(rec.lock);
            // The provider sees both names: the one the caller opened and the one left after
            // following the links.
            EXPECT_EQ(rec.path, l.link);
            EXPECT_EQ(rec.real_path, "/devices/pseudo/x@0:admin");
        }
        plat_close(fd);
        struct stat st;
        ASSERT_EQ(plat_stat(l.link, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << l.link;
    }
    ASSERT_EQ(symlink("loop2", host("/dev/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", host("/dev/loop2").c_str()), 0);
    char buf[256];
    EXPECT_EQ(plat_dev_resolve("/dev/loop1", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat_open("/dev/loop1", O_RDONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(plat_dev_resolve("/dev/missing", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat_dev_resolve("dev/abs", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The resolved path has 25 characters and needs 26 bytes with its terminator. A buffer of 10
    // gives an error, not a shortened path.
    EXPECT_EQ(plat_dev_resolve("/dev/abs", buf, 10), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(DevNode, StatReportsNodesAsCharacterSpecialWithTheirNumber)
{
    ASSERT_EQ(plat_dev_mknod("/dev/rec/n", "rec", 121, 9, nullptr, 0640), 0);
    struct stat st;
    ASSERT_EQ(plat_stat("/dev/rec/n", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The permission bits are those of the node's file on the host, while the type and device
    // number come from its content.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_rdev, makedev(121, 9));
    EXPECT_EQ(major(st.st_rdev), 121u);
    EXPECT_EQ(minor(st.st_rdev), 9u);
    EXPECT_EQ(plat_stat("/dev/rec/none", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(plat_stat("/dev/rec", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DevNode, MknodKeepsAnIdenticalNodeAndReplacesAnother)
{
    ASSERT_EQ(plat_dev_mknod("/dev/a/b/c", "rec", 1, 2, "n", 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(host("/dev/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Changing the mode behind the layer's back shows which branch runs next: the same node keeps
    // 0644, while the new minor number 3 makes a new node with the requested 0600.
    ASSERT_EQ(chmod(host("/dev/a/b/c").c_str(), 0644), 0);
    ASSERT_EQ(plat_dev_mknod("/dev/a/b/c", "rec", 1, 2, "n", 0600), 0);
    ASSERT_EQ(stat(host("/dev/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "an identical node keeps its permissions";
    ASSERT_EQ(plat_dev_mknod("/dev/a/b/c", "rec", 1, 3, "n", 0600), 0);
    ASSERT_EQ(stat(host("/dev/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The result belongs to the caller and its texts are read from it, so it is freed only after
    // the last comparison.
    plat_dev_node_t *n = plat_dev_node_read("/dev/a/b/c");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->path, "/dev/a/b/c");
    EXPECT_STREQ(n->provider, "rec");
    EXPECT_EQ(n->minor, 3u);
    EXPECT_STREQ(n->name, "n");
    plat_dev_node_free(n);
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(host("/dev/a/b")))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"c"}) << "no temporary file stays behind";
    EXPECT_EQ(plat_dev_mknod("relative", "rec", 1, 1, nullptr, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_dev_mknod("/dev/x", "Bad/Name", 1, 1, nullptr, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A node's folder reached through a link (absolute, or climbing with ".."
// past the root) is the folder of the machine that the readers find: the
// writers make the node, its mode and a link beside it there, or fail when
// the machine lacks that folder (a link's target is never made), and the
// same path on the host (a folder with a file of that name, or nothing)
// is never touched.
TEST_F(DevNode, WritersFollowTheFoldersLinksInsideTheMachineRootOnly)
{
    // The same path exists twice: on the host, where it holds the file n, and below the machine
    // root, where each round makes an empty folder. A writer that lets the kernel follow the link
    // would end up in the first.
    hmon_test::RemoveAtExit outside(hmon_test::make_temp_dir("devnode-outside-"));
    const std::string host_file = outside.path() + "/n";
    hmon_test::write_file(host_file, "outside\n", 0644);
    struct stat host_before;
    ASSERT_EQ(lstat(host_file.c_str(), &host_before), 0);
    const std::string missing = outside.path() + "/missing";
    const std::string climb = "../../../../../../../../../../../../../../../.." + outside.path();
    struct {
        const char *what;
        std::string target, real;  // the link at /dev/x, and the folder of the machine it names
        bool made;                 // whether that folder exists, so nodes are made in it
    } cases[] = {
        {"an absolute link", outside.path(), outside.path(), true},
        {"an absolute link to a folder missing on the host", missing, missing, false},
        {"a relative link climbing past the root", climb, outside.path(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from a fresh link and an empty target folder, so nodes made in the
        // round before cannot satisfy its checks.
        std::filesystem::remove_all(host("/dev"));
        std::filesystem::remove_all(host(outside.path()));
        std::filesystem::create_directories(host("/dev"));
        std::filesystem::create_directories(host(outside.path()));
        std::filesystem::create_symlink(c.target, host("/dev/x"));
        if (!c.made) {
            // A link's missing target is never made, inside the root or out.
            EXPECT_EQ(plat_dev_mknod("/dev/x/n", "rec", 1, 2, nullptr, 0644), -1);
            EXPECT_EQ(errno, ENOENT);
            // symlink_status does not follow a final link, so even a dangling link left at that
            // path would be noticed.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host(c.real))));
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.real)));
            EXPECT_EQ(hmon_test::read_file(host_file), "outside\n");
            continue;
        }
        ASSERT_EQ(plat_dev_mknod("/dev/x/n", "rec", 1, 2, nullptr, 0644), 0) << strerror(errno);
        // The first call creates the node and this one, with another minor number, replaces it, so
        // both ways of writing pass through the linked folder.
        ASSERT_EQ(plat_dev_mknod("/dev/x/n", "rec", 1, 3, nullptr, 0644), 0) << strerror(errno);
        ASSERT_EQ(plat_dev_chmod("/dev/x/n", 0600), 0) << strerror(errno);
        ASSERT_EQ(plat_dev_link("/dev/x/l", "n"), 0) << strerror(errno);
        for (const char *path : {"/dev/x/n", "/dev/x/l"}) {
            struct stat st;
            ASSERT_EQ(plat_stat(path, &st), 0) << path;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
            EXPECT_EQ(st.st_rdev, makedev(1, 3)) << path;
        }
        EXPECT_EQ(std::filesystem::read_symlink(host(c.real + "/l")), "n");
        EXPECT_NE(hmon_test::read_file(host(c.real + "/n")).find("\"minor\":3"), std::string::npos);
        EXPECT_EQ(plat_dev_chmod("/dev/x/l", 0644), -1);
        EXPECT_EQ(errno, ELOOP) << "a link is never followed to set a mode";
        // The host's folder of that name is as it was.
        struct stat host_now;
        ASSERT_EQ(lstat(host_file.c_str(), &host_now), 0);
        EXPECT_EQ(hmon_test::read_file(host_file), "outside\n");
        EXPECT_EQ(host_now.st_mode, host_before.st_mode);
        // A file replaced by a new one gets another inode, and the change time below moves even if
        // a mode or content is rewritten with the same value.
        EXPECT_EQ(host_now.st_ino, host_before.st_ino);
        EXPECT_EQ(host_now.st_ctim.tv_sec, host_before.st_ctim.tv_sec);
        EXPECT_EQ(host_now.st_ctim.tv_nsec, host_before.st_ctim.tv_nsec);
        // Only n may be there. A node, link or temporary file created on the host's side would
        // raise the count.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
    }
    // Removes the top folder of the copied path: for /tmp/abc the search finds the slash at 4, so
    // /tmp below the machine root goes. SetUp clears only /dev and /devices.
    std::filesystem::remove_all(host(outside.path().substr(0, outside.path().find('/', 1))));
}

TEST_F(DevNode, CloseOfADeviceWithARunningIoctlWaitsForIt)
{
    ASSERT_EQ(plat_dev_mknod("/dev/rec/slow", "rec", 1, 0, nullptr, 0600), 0);
    int fd = plat_open("/dev/rec/slow", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Neither the error value -1 nor the expected 10, so a result that was never stored stands
    // out.
    std::atomic<int> result{-2};
    std::thread t([&] { result = plat_ioctl(fd, 7, 5); });
    {
        std::unique_lock<std::mutex> g(rec.lock);
        // Closing must not begin before the ioctl is inside the provider, or there would be
        // nothing to wait for. The time limit turns an ioctl that never arrives into a failure.
        ASSERT_TRUE(rec.cv.wait_for(g, std::chrono::seconds(10), [] { return rec.blocking; }));
    }
    // This returns while the ioctl is still blocked, since released is set only further down. What
    // waits is the provider's close, not the caller.
    EXPECT_EQ(plat_close(fd), 0);
    {
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_EQ(rec.closes, 0) << "closed under a running ioctl";
        rec.released = true;
        rec.cv.notify_all();
    }
    // After the join the ioctl has returned its 5 * 2 = 10, and the postponed close must have
    // happened exactly once.
    t.join();
    EXPECT_EQ(result, 10);
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.closes, 1);
}

TEST_F(DevNode, TheHostChecksTheNodesPermissions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    ASSERT_EQ(plat_dev_mknod("/dev/rec/private", "rec", 1, 0, nullptr, 0600), 0);
    // Giving up root cannot be undone within a process, so a child does it and reports through its
    // exit status: 0 for the expected EACCES, 1 for any other outcome, 3 if the user could not be
    // changed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = plat_open("/dev/rec/private", O_RDONLY);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
