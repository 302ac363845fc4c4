// The driver in the simulated kernel of this test process: boot and attach
// on small machines, the nodes and their links, the fault events in the
// sink, failing attaches, exclusive opens, the credentials of each call,
// bad arguments and the 32-bit caller. Every test ends with the kernel
// unloaded and no kernel memory outstanding.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <jansson.h>

#include <plat_dev.h>
#include <plat_kernel.h>
#include <spd.h>

#include "spd_test_support.h"

namespace {

using namespace hmon_test;

const std::string &root = process_machine_root();

using spd_test::json_ptr;

std::vector<json_ptr> events()
{
    std::vector<json_ptr> out;
    std::ifstream in(root + "/var/log/sysmon/events.jsonl");
    std::string line;
    while (std::getline(in, line))
        out.emplace_back(json_loads(line.c_str(), 0, nullptr));
    return out;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system(("rm -rf " + root + "/dev " + root + "/var/log/sysmon " + root + "/var/adm " + root +
                          "/platform/sysmon.json")
                             .c_str()),
                  0);
    }
    void TearDown() override
    {
        plat_kernel_unload();
        size_t n, bytes = plat_kernel_kmem_outstanding(&n);
        EXPECT_EQ(bytes, 0u) << n << " allocations outstanding after unload";
    }

    // Writes an image under platform/spd/ and returns its spd.json name.
    std::string put_image(const std::string &name, const kern::eeprom_image &img)
    {
        write_file(root + "/platform/spd/" + name, spd_test::xxd(img));
        return "spd/" + name;
    }

    void machine(const std::string &json) { write_file(root + "/platform/spd.json", json); }

    // Boots the machine of the privilege checks and opens its nodes; false
    // (the test skipped or failed) when that cannot be done.
    bool open_privilege_nodes(class PrivilegeNodes &nodes);

    // The machine of the privilege checks: an AgigA NVDIMM at dimm3 among plain modules.
    void privilege_machine()
    {
        std::string plain = put_image("m.hex", spd_test::image("ddr4-rdimm-32g.hex"));
        std::string nv = put_image("nv.hex", spd_test::nvdimm_image("agiga"));
        machine("{\"nv_pgcnt\":1024,\"sockets\":[{\"dimms\":[{\"spd\":\"" + plain + "\"},{\"spd\":\"" + plain +
                "\"},{\"spd\":\"" + plain + "\"},{\"spd\":\"" + nv + "\",\"controller\":{\"family\":\"agiga\"}}]}]}");
    }

    // One socket of plain modules: each entry is a dimm object's members after "spd".
    void one_socket(const std::vector<std::string> &dimms, const std::string &top = "")
    {
        std::string img = put_image("m.hex", spd_test::image("ddr4-rdimm-32g.hex"));
        std::string s = "{" + top + (top.empty() ? "" : ",") + "\"sockets\":[{\"dimms\":[";
        for (size_t i = 0; i < dimms.size(); ++i)
            s += std::string(i ? "," : "") + "{\"spd\":\"" + img + "\"" + (dimms[i].empty() ? "" : ",") +
                 dimms[i] + "}";
        machine(s + "]}]}");
    }

    int open_node(int n, int flags = O_RDONLY)
    {
        return plat_open(("/dev/spd/dimm" + std::to_string(n)).c_str(), flags);
    }

    spd_dimm_t get_spd(int fd, int cmd = SPD_IOCTL_GET_SPD)
    {
        spd_dimm_t d;
        memset(&d, 0, sizeof d);
        EXPECT_EQ(plat_ioctl(fd, cmd, (intptr_t)&d), 0) << strerror(errno);
        return d;
    }
};

TEST_F(Driver, AttachesEveryModuleWithItsSocketAndSlot)
{
    std::string a = put_image("a.hex", spd_test::image("ddr4-rdimm-32g.hex"));
    std::string b = put_image("b.hex", spd_test::image("ddr3-rdimm-8g.hex"));
    machine("{\"sockets\":[{\"dimms\":[{\"spd\":\"" + a + "\",\"slot\":0}]},{\"dimms\":[{\"spd\":\"" + b +
            "\",\"slot\":5},{\"spd\":\"" + a + "\"}]}]}");
    ASSERT_EQ(plat_kernel_boot(), 0);
    struct {
        int socket, slot, dram_type;
        uint32_t size;
    } want[] = {{0, 0, 12, 32768}, {1, 5, 11, 8192}, {1, 0xffff, 12, 32768}};
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        ASSERT_EQ(stat((root + "/dev/spd/dimm" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(plat_stat(("/dev/spd/dimm" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 121u);
        EXPECT_EQ(minor(st.st_rdev), (unsigned)i);
        int fd = open_node(i);
        ASSERT_GE(fd, 0) << strerror(errno);
        spd_dimm_t d = get_spd(fd);
        EXPECT_EQ(d.socket, want[i].socket);
        EXPECT_EQ(d.slot, want[i].slot);
        EXPECT_EQ(d.dram_type, want[i].dram_type);
        EXPECT_EQ(d.size, want[i].size);
        EXPECT_EQ(d.write_protected, B_TRUE);
        spd_dimm_t again = get_spd(fd, SPD_IOCTL_READ_SPD);
        EXPECT_EQ(memcmp(&d, &again, sizeof d), 0) << "READ_SPD decodes the same record";
        EXPECT_EQ(plat_close(fd), 0);
    }
    EXPECT_TRUE(events().empty()) << "write-protected modules raise nothing";
}

TEST_F(Driver, NoDescriptionNoModules)
{
    unlink((root + "/platform/spd.json").c_str());
    ASSERT_EQ(plat_kernel_boot(), 0);
    EXPECT_FALSE(file_exists(root + "/dev/spd"));
}

TEST_F(Driver, WriteableModuleRaisesItsEventAtAttachOnly)
{
    one_socket({"\"slot\":2", "\"slot\":3,\"writeProtected\":false"});
    ASSERT_EQ(plat_kernel_boot(), 0);
    std::vector<json_ptr> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    char *text = json_dumps(ev[0].get(), JSON_COMPACT);
    EXPECT_STREQ(text, "{\"category\":\"spd\",\"class\":\"dimm.not_write_protected\",\"version\":1,\"detail\":0,"
                       "\"flag\":1,\"members\":["
                       "{\"name\":\"manufacturer-id\",\"type\":\"uint32\",\"value\":52864},"
                       "{\"name\":\"part-no\",\"type\":\"string\",\"value\":\"MV32G4RD2666-A01  \"},"
                       "{\"name\":\"serial-no\",\"type\":\"string\",\"value\":\"0439041025\"},"
                       "{\"name\":\"socket\",\"type\":\"uint32\",\"value\":0},"
                       "{\"name\":\"slot\",\"type\":\"uint32\",\"value\":3},"
                       "{\"name\":\"revision\",\"type\":\"uint32\",\"value\":12544},"
                       "{\"name\":\"capacity\",\"type\":\"uint32\",\"value\":32768}]}");
    free(text);
    int fd = open_node(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(get_spd(fd, SPD_IOCTL_READ_SPD).write_protected, B_FALSE);
    plat_close(fd);
    EXPECT_EQ(events().size(), 1u) << "READ_SPD raises nothing";
}

TEST_F(Driver, FailedEventCreationSkipsTheEventOnly)
{
    write_file(root + "/platform/sysmon.json", "{\"failCreate\": true}");
    one_socket({"\"writeProtected\":false"});
    ASSERT_EQ(plat_kernel_boot(), 0);
    EXPECT_TRUE(events().empty());
    int fd = open_node(0);
    EXPECT_GE(fd, 0) << "the attach went on";
    plat_close(fd);
}

TEST_F(Driver, FailingAttachesLeaveNothingBehind)
{
    // An image with the bits of mask in byte at replaced by v.
    auto refused = [&](const std::string &name, const char *base, size_t at, uint8_t mask, uint8_t v) {
        kern::eeprom_image img = spd_test::image(base);
        img[at] = (uint8_t)((img[at] & ~mask) | v);
        return put_image(name, img);
    };
    struct row {
        const char *what;
        std::string dimm;
        std::string socket;
        std::string image; // the failing module's image; empty: the good one
    } rows[] = {
        {"soft state", "\"faults\":{\"failSoftState\":true}", "", ""},
        {"i2c registration", "\"faults\":{\"failI2cRegister\":true}", "", ""},
        {"minor node", "\"faults\":{\"failMinorNode\":true}", "", ""},
        {"NACK of the DRAM type", "\"faults\":{\"nackTransfer\":1}", "", ""},
        {"NACK inside the image", "\"faults\":{\"nackTransfer\":40}", "", ""},
        {"NACK at an offset", "\"faults\":{\"nackOffset\":330}", "", ""},
        {"a reserved DDR4 density", "", "", refused("density.hex", "ddr4-rdimm-32g.hex", 4, 0xff, 0x8A)},
        {"a reserved DDR4 bus width", "", "", refused("bus4.hex", "ddr4-rdimm-32g.hex", 13, 7, 4)},
        {"a reserved DDR4 device width", "", "", refused("dev4.hex", "ddr4-rdimm-32g.hex", 12, 7, 7)},
        {"a reserved DDR3 bank code", "", "", refused("bank3.hex", "ddr3-rdimm-8g.hex", 4, 0x70, 0x40)},
        {"a reserved DDR3 bus width", "", "", refused("bus3.hex", "ddr3-rdimm-8g.hex", 8, 7, 5)},
        {"the bus", "", ",\"faults\":{\"prologueFailFrom\":2}", ""},
    };
    std::string good = put_image("m.hex", spd_test::image("ddr4-rdimm-32g.hex"));
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(root + "/dev"); // node files outlive a boot
        std::string failing = r.image.empty() ? good : r.image;
        machine("{\"sockets\":[{\"dimms\":[{\"spd\":\"" + good + "\"},{\"spd\":\"" + failing + "\"" +
                (r.dimm.empty() ? "" : ",") + r.dimm + "}]" + r.socket + "}]}");
        ASSERT_EQ(plat_kernel_boot(), 0);
        int fd = open_node(0);
        EXPECT_GE(fd, 0) << "the first module attached";
        EXPECT_EQ(get_spd(fd).size, 32768u) << "and decoded";
        plat_close(fd);
        EXPECT_FALSE(file_exists(root + "/dev/spd/dimm1"));
        plat_kernel_unload();
        size_t n, bytes = plat_kernel_kmem_outstanding(&n);
        EXPECT_EQ(bytes, 0u);
    }
}

TEST_F(Driver, LinksPersistAndAGoneInstanceOpensWithEnxio)
{
    one_socket({"", ""});
    ASSERT_EQ(plat_kernel_boot(), 0);
    int stale = open_node(1);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(plat_kernel_unload(), 0);
    spd_dimm_t d;
    EXPECT_EQ(plat_ioctl(stale, SPD_IOCTL_GET_SPD, (intptr_t)&d), -1) << "a descriptor of an earlier boot";
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(plat_close(stale), 0);
    one_socket({""});
    EXPECT_EQ(open_node(1), -1);
    EXPECT_EQ(errno, ENXIO);
    int fd = open_node(0);
    EXPECT_GE(fd, 0) << "the open booted the kernel";
    plat_close(fd);
}

TEST_F(Driver, ExclusiveOpens)
{
    one_socket({""});
    ASSERT_EQ(plat_kernel_boot(), 0);
    int excl = open_node(0, O_RDONLY | O_EXCL);
    ASSERT_GE(excl, 0);
    EXPECT_EQ(open_node(0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(plat_close(excl), 0);
    int a = open_node(0), b = open_node(0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(open_node(0, O_RDONLY | O_EXCL), -1);
    EXPECT_EQ(errno, EBUSY);
    plat_close(a);
    EXPECT_EQ(open_node(0, O_RDONLY | O_EXCL), -1) << "one open is left";
    plat_close(b);
    int again = open_node(0, O_RDONLY | O_EXCL);
    EXPECT_GE(again, 0) << "every close reached the driver";
    plat_close(again);
}

TEST_F(Driver, ArgumentsAndCodes)
{
    one_socket({""});
    ASSERT_EQ(plat_kernel_boot(), 0);
    int fd = open_node(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_ioctl(fd, SPD_IOCTL_GET_SPD, (intptr_t)16), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(plat_ioctl(fd, SPD_IOCTL_READ_SPD, (intptr_t)16), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(plat_ioctl(fd, 0x73000300, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    spd_rw_regb_t rb = {0, 0};
    spd_dbg_log_t log = {0, 0, nullptr};
    for (int code : {SPD_IOCTL_HAS_BACKUP, SPD_IOCTL_RESTORE_STATUS, SPD_IOCTL_RELEASE_FLASH, SPD_IOCTL_FLASH_STATUS,
                     SPD_IOCTL_ENABLE_BACKUP, SPD_IOCTL_DISABLE_BACKUP, SPD_IOCTL_NVDIMM_READY,
                     SPD_IOCTL_CONTROLLER_READY, SPD_IOCTL_DEBUG_LOG, SPD_IOCTL_GET_REGB, SPD_IOCTL_PUT_REGB,
                     SPD_IOCTL_RW_REGLIST, SPD_IOCTL_GET_REGW, SPD_IOCTL_PUT_REGW, SPD_IOCTL_GET_REGPB,
                     SPD_IOCTL_PUT_REGPB}) {
        intptr_t arg = code == SPD_IOCTL_DEBUG_LOG ? (intptr_t)&log : (intptr_t)&rb;
        EXPECT_EQ(plat_ioctl(fd, code, arg), -1) << std::hex << code;
        EXPECT_EQ(errno, EINVAL) << std::hex << code;
    }
    plat_close(fd);
}

// A state-changing request with an argument that an AgigA module accepts,
// and the result value it gives there.
struct changing_request {
    const char *name;
    int code;
    void *arg;
    int result;
};

// The capability sets of the calling thread.
struct capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    capabilities() { syscall(SYS_capget, &header, data); }
    bool effective(int cap) const { return (data[cap / 32].effective >> (cap % 32) & 1u) != 0; }
    void set_effective(int cap, bool on)
    {
        if (on)
            data[cap / 32].effective |= 1u << (cap % 32);
        else
            data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    void clear_all()
    {
        for (auto &d : data)
            d = {};
    }
    bool apply() { return syscall(SYS_capset, &header, data) == 0; }
};

// Opens node n as uid 65534, the user an administrator opened it to. The
// machine root lies in the temporary folder, which may be private (mode
// 0700) and so closed to that user whatever the machine root's own modes
// are: for this one open the user holds CAP_DAC_READ_SEARCH, which lets it
// through those folders as open ones would, and no privilege.
int open_as_nobody(int n)
{
    if (seteuid(65534) != 0)
        return -1;
    capabilities caps; // the effective set is empty now, the permitted one full
    caps.set_effective(CAP_DAC_READ_SEARCH, true);
    int fd = caps.apply() ? plat_open(("/dev/spd/dimm" + std::to_string(n)).c_str(), O_RDONLY) : -1;
    int e = errno;
    if (seteuid(0) != 0) // back to root: the effective set is full again
        abort();
    errno = e;
    return fd;
}

// The ways a process that is not root of the machine may look like root.
enum class unprivileged {
    nobody,             // root dropped for good
    namespace_root,     // then uid 0 in a user namespace of its own (unshare -r)
    // The same with a mount namespace of its own, whose /proc/<pid>/ns shows
    // the initial namespace: a bind of its file, or of a proc link naming it.
    forged_namespace_file,
    forged_namespace_link,
    root_without_caps,  // uid 0 with every capability dropped
    root_without_admin, // uid 0 with every capability but CAP_SYS_ADMIN effective
};

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0)
        close(fd);
    return ok;
}

bool drop_root()
{
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0 && geteuid() == 65534;
}

// Covers the namespace folder dir of /proc with one of its own whose
// "user" shows the initial namespace, open on descriptor initial: a bind of
// that namespace's file, or with link a bind of the proc link
// /proc/self/fd/<initial> itself, which names it. "" on success.
std::string forge_namespace_folder(const std::string &dir, int initial, bool link)
{
    std::string user = dir + "/user";
    if (mount("none", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return "mounting over " + dir + ": " + strerror(errno);
    std::string source = "/proc/self/fd/" + std::to_string(initial);
    if (!link) {
        int fd = open(user.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return "creating " + user + ": " + strerror(errno);
        close(fd);
        if (mount(source.c_str(), user.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "binding the initial namespace's file on " + user + ": " + strerror(errno);
        return "";
    }
    if (symlink("none", user.c_str()) != 0)
        return "creating " + user + ": " + strerror(errno);
    int tree = open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
    if (tree < 0)
        return "cloning " + source + ": " + strerror(errno);
    int rc = move_mount(tree, "", AT_FDCWD, user.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
    int e = errno;
    close(tree);
    return rc == 0 ? "" : "binding " + source + " on " + user + ": " + strerror(e);
}

// Turns this (single-threaded) child into one that is not root of the
// machine; "" on success, else why not.
std::string become(unprivileged how)
{
    capabilities caps;
    int initial = -1;
    switch (how) {
    case unprivileged::nobody:
        return drop_root() ? "" : std::string("dropping root: ") + strerror(errno);
    case unprivileged::namespace_root:
    case unprivileged::forged_namespace_file:
    case unprivileged::forged_namespace_link: {
        const bool forged = how != unprivileged::namespace_root;
        // Dumpable again, so that the process may write its own maps.
        if (!drop_root() || prctl(PR_SET_DUMPABLE, 1) != 0)
            return std::string("dropping root: ") + strerror(errno);
        // Still in the initial namespace: its file, kept for the forgery.
        if (forged && (initial = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)) < 0)
            return std::string("opening the initial namespace's file: ") + strerror(errno);
        if (unshare(CLONE_NEWUSER | (forged ? CLONE_NEWNS : 0)) != 0)
            return std::string("unshare: ") + strerror(errno);
        if (!write_text("/proc/self/uid_map", "0 65534 1") || !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/gid_map", "0 65534 1"))
            return std::string("mapping uid 0: ") + strerror(errno);
        caps = capabilities();
        if (geteuid() != 0 || !caps.effective(CAP_SYS_ADMIN))
            return "not uid 0 with CAP_SYS_ADMIN in the namespace";
        if (forged) {
            // The process's namespace folder and its thread's both show the initial namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("making the mounts private: ") + strerror(errno);
            std::string pid = std::to_string(getpid());
            for (const std::string &dir : {"/proc/" + pid + "/ns", "/proc/" + pid + "/task/" + pid + "/ns"})
                if (std::string why = forge_namespace_folder(dir, initial, how == unprivileged::forged_namespace_link);
                    !why.empty())
                    return why;
            struct stat self, thread;
            if (stat("/proc/self/ns/user", &self) != 0 || stat("/proc/thread-self/ns/user", &thread) != 0 ||
                self.st_ino != 0xEFFFFFFDu || thread.st_ino != 0xEFFFFFFDu)
                return "the forged namespace file is not what /proc shows";
        }
        return "";
    }
    case unprivileged::root_without_caps:
        caps.clear_all();
        return caps.apply() ? "" : std::string("capset: ") + strerror(errno);
    case unprivileged::root_without_admin:
        caps.set_effective(CAP_SYS_ADMIN, false);
        return caps.apply() ? "" : std::string("capset: ") + strerror(errno);
    }
    return "unknown way";
}

// Runs every request on every descriptor in a child process that became
// unprivileged in the given way; returns one line per request that did not
// get EPERM, and whether a reading request still worked.
std::string calls_without_privilege(unprivileged how, const std::vector<std::pair<std::string, int>> &fds,
                                    const std::vector<changing_request> &requests, int reading_fd)
{
    int p[2];
    if (pipe(p) != 0)
        return std::string("pipe: ") + strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out = become(how);
        if (!out.empty()) {
            out += "\n";
        } else {
            for (const auto &[what, fd] : fds)
                for (const changing_request &r : requests) {
                    errno = 0;
                    int rc = plat_ioctl(fd, r.code, (intptr_t)r.arg);
                    if (rc != -1 || errno != EPERM)
                        out += what + " " + r.name + ": " + std::to_string(rc) + " " + strerror(errno) + "\n";
                }
            spd_dimm_t d;
            if (plat_ioctl(reading_fd, SPD_IOCTL_GET_SPD, (intptr_t)&d) != 0 ||
                plat_ioctl(reading_fd, SPD_IOCTL_HAS_BACKUP, 0) == -1)
                out += std::string("reading requests: ") + strerror(errno) + "\n";
        }
        ssize_t n = write(p[1], out.data(), out.size());
        _exit(n == (ssize_t)out.size() ? 0 : 1);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return std::string("fork: ") + strerror(errno);
    }
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "the child failed\n";
    return out;
}

// The state-changing requests, each with an argument that an AgigA module
// accepts and the result value it gives there.
struct changing_requests {
    spd_rw_regb_t rb = {0x20, 0x5A};
    spd_rw_regw_t rw = {0x20, 0x5A, 0xA5};
    spd_rw_regpb_t rpb = {0, 0x20, 0x5A};
    spd_rw_regop_t arm{};
    spd_rw_reglist_t list = {0, 1, &arm};
    std::vector<changing_request> all = {
        {"RELEASE_FLASH", SPD_IOCTL_RELEASE_FLASH, nullptr, 1},
        {"ENABLE_BACKUP", SPD_IOCTL_ENABLE_BACKUP, nullptr, 1},
        {"DISABLE_BACKUP", SPD_IOCTL_DISABLE_BACKUP, nullptr, 1},
        {"PUT_REGB", SPD_IOCTL_PUT_REGB, &rb, 1},
        {"PUT_REGW", SPD_IOCTL_PUT_REGW, &rw, 1},
        {"PUT_REGPB", SPD_IOCTL_PUT_REGPB, &rpb, 0}, // AgigA has no pages
        {"RW_REGLIST", SPD_IOCTL_RW_REGLIST, &list, 0},
    };

    changing_requests()
    {
        arm.op = SPD_RW_WRITE_REG;
        arm.u.rg = {0x08, 0xEB};
    }
    changing_requests(const changing_requests &) = delete;
};

// The nodes of the privilege checks' machine (Driver::privilege_machine)
// as the checks use them, closed at the end, and the requests they make.
class PrivilegeNodes {
public:
    // Boots the machine, opens dimm3 to others as an administrator would,
    // and opens the nodes.
    bool open()
    {
        if (plat_kernel_boot() != 0 || chmod((root + "/dev/spd/dimm3").c_str(), 0666) != 0)
            return false;
        by_root = plat_open("/dev/spd/dimm3", O_RDONLY);
        plain_by_root = plat_open("/dev/spd/dimm0", O_RDONLY);
        by_nobody = open_as_nobody(3);
        return by_root >= 0 && by_nobody >= 0 && plain_by_root >= 0;
    }
    ~PrivilegeNodes()
    {
        for (int fd : {by_root, by_nobody, plain_by_root}) {
            if (fd >= 0) {
                EXPECT_EQ(plat_close(fd), 0);
            }
        }
    }
    std::vector<std::pair<std::string, int>> all() const
    {
        return {{"dimm3 opened by root", by_root},
                {"dimm3 opened by uid 65534", by_nobody},
                {"dimm0 opened by root", plain_by_root}};
    }

    int by_root = -1, by_nobody = -1, plain_by_root = -1;
    changing_requests requests;
};

bool Driver::open_privilege_nodes(PrivilegeNodes &nodes)
{
    if (geteuid() != 0) {
        [] { GTEST_SKIP() << "needs root: the test opens nodes as root and calls as other users"; }();
        return false;
    }
    privilege_machine();
    if (!nodes.open()) {
        ADD_FAILURE() << "opening the nodes: " << strerror(errno);
        return false;
    }
    return true;
}

TEST_F(Driver, ChangingRequestsNeedPrivilegeAtEachCall)
{
    PrivilegeNodes nodes;
    if (!open_privilege_nodes(nodes))
        return;
    const changing_requests &requests = nodes.requests;
    // Refused before anything else, also on a module without a controller,
    // to every caller that is not root of the machine at the call.
    const std::pair<unprivileged, const char *> ways[] = {
        {unprivileged::nobody, "uid 65534"},
        {unprivileged::root_without_caps, "uid 0 without capabilities"},
        {unprivileged::root_without_admin, "uid 0 without CAP_SYS_ADMIN"},
    };
    for (const auto &[how, who] : ways)
        EXPECT_EQ(calls_without_privilege(how, nodes.all(), requests.all, nodes.by_root), "") << "as " << who;

    // The same descriptors as root of the machine.
    for (int fd : {nodes.by_root, nodes.by_nobody})
        for (const changing_request &r : requests.all) {
            errno = 0;
            EXPECT_EQ(plat_ioctl(fd, r.code, (intptr_t)r.arg), r.result) << r.name << ": " << strerror(errno);
        }
    spd_rw_regb_t armed = {0x08, 0};
    EXPECT_EQ(plat_ioctl(nodes.by_root, SPD_IOCTL_GET_REGB, (intptr_t)&armed), 1);
    EXPECT_EQ(armed.val, 0xEB) << "the register list ran";
    EXPECT_EQ(plat_ioctl(nodes.plain_by_root, SPD_IOCTL_PUT_REGB, (intptr_t)&requests.rb), -1);
    EXPECT_EQ(errno, EINVAL) << "root passes the check on a module without a controller";
}

TEST_F(Driver, UidZeroOfAUserNamespaceOfItsOwnIsNotPrivileged)
{
    PrivilegeNodes nodes;
    if (!open_privilege_nodes(nodes))
        return;
    const changing_requests &requests = nodes.requests;
    // Root dropped for good, then uid 0 with every capability of a user
    // namespace it made (unshare -r); also when it made a mount namespace
    // too and covered its /proc/<pid>/ns with the initial namespace's file,
    // which it opened before, or with the proc link of that descriptor.
    for (unprivileged how : {unprivileged::namespace_root, unprivileged::forged_namespace_file,
                             unprivileged::forged_namespace_link})
        EXPECT_EQ(calls_without_privilege(how, nodes.all(), requests.all, nodes.by_root), "");
    EXPECT_EQ(plat_ioctl(nodes.by_root, SPD_IOCTL_ENABLE_BACKUP, 0), 1) << "root of the machine: " << strerror(errno);
}

TEST_F(Driver, A32BitCallerGetsTheSameRecord)
{
    one_socket({"\"slot\":1"});
    ASSERT_EQ(plat_kernel_boot(), 0);
    int fd64 = open_node(0), fd32 = open_node(0, O_RDONLY | PLAT_O_ILP32);
    ASSERT_GE(fd64, 0);
    ASSERT_GE(fd32, 0);
    spd_dimm_t a = get_spd(fd64), b = get_spd(fd32);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    plat_close(fd64);
    plat_close(fd32);
}

TEST_F(Driver, DebugBuildAttachesOnlyTheTestInstance)
{
    for (const char *build : {"debug", "release"}) {
        SCOPED_TRACE(build);
        SetUp();
        one_socket({"", "", ""}, std::string("\"driverBuild\":\"") + build + "\",\"properties\":{\"test-instance\":1}");
        ASSERT_EQ(plat_kernel_boot(), 0);
        bool debug = strcmp(build, "debug") == 0;
        EXPECT_EQ(file_exists(root + "/dev/spd/dimm0"), !debug);
        EXPECT_TRUE(file_exists(root + "/dev/spd/dimm1"));
        EXPECT_EQ(file_exists(root + "/dev/spd/dimm2"), !debug);
        plat_kernel_unload();
    }
}

} // namespace
