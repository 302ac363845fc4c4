// The NVDIMM families against their controller models in the simulated
// kernel of this test process, in virtual time: AgigA and Viking, register
// lists in both data models, the exported walks, JESD245 and SMART, and
// real threads sharing the bus. Every test ends with the kernel unloaded and
// no kernel memory outstanding.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <jansson.h>

#include <plat_dev.h>
#include <plat_kernel.h>
#include <spd.h>

#include "spd_test_support.h"

namespace {

using namespace hmon_test;

const std::string &root = process_machine_root();

using spd_test::json_ptr;
using spd_test::nvdimm_image;

// Reads the whole log from its start on each call, so a count covers all messages since SetUp
// removed var. A log that does not exist yet counts as empty text.
std::string messages()
{
    return file_exists(root + "/var/adm/messages") ? read_file(root + "/var/adm/messages") : "";
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The trace recorded since the last take, one object per event.
std::vector<json_ptr> trace()
{
    // Taking the trace also empties it, so two calls in one test return separate stretches of
    // events. Recording itself stays on.
    std::vector<json_ptr> out;
    char *text = plat_kernel_trace_take();
    if (text == nullptr)
        return out;
    std::istringstream in(text);
    // The stream holds its own copy of the text, so the buffer can be freed before the lines are
    // read.
    free(text);
    std::string line;
    // A line that does not parse becomes a null entry. ev() turns that into an empty string, so it
    // matches no event name.
    while (std::getline(in, line))
        out.emplace_back(json_loads(line.c_str(), 0, nullptr));
    return out;
}

// Gives a member as text so that callers can compare strings: a string as it is, an integer in
// decimal, and "" for an absent member or another type. A busywait event with us 30000 gives
// "30000" for the key "us".
std::string ev(const json_ptr &e, const char *key = "ev")
{
    const json_t *v = json_object_get(e.get(), key);
    return json_is_string(v) ? json_string_value(v) : json_is_integer(v) ? std::to_string(json_integer_value(v)) : "";
}

// A register map of spd.json.
std::string regs(const std::map<int, int> &r)
{
    std::string s = "{";
    // The map yields its keys in ascending order, and a comma goes in once the text is longer than
    // the opening brace. {{0x08, 0xEF}, {0x15, 1}} gives {"0x08":239,"0x15":1}: keys are
    // hexadecimal strings, values decimal numbers.
    for (auto [k, v] : r) {
        char b[32];
        snprintf(b, sizeof b, "%s\"0x%02X\":%d", s.size() > 1 ? "," : "", k, v);
        s += b;
    }
    return s + "}";
}

// JESD245 page 0 of a healthy, initialisable controller, with changes.
std::string jesd245_page0(std::initializer_list<std::pair<int, int>> extra = {})
{
    std::map<int, int> r = {{0x01, 4},    {0x02, 0x10}, {0x03, 2},    {0x11, 0x01}, {0x1A, 0x0A},
                            {0x1E, 0x64}, {0x20, 0x64}, {0x24, 10},   {0x60, 0xA5}, {0x66, 0x01},
                            {0x68, 0x01}, {0x6A, 0x05}, {0x70, 0x05}, {0x80, 0x01}};
    // An extra pair replaces the default of its register or adds a new one; {{0x60, 0}}, for
    // instance, takes away the 0xA5 of a ready controller.
    for (auto [k, v] : extra)
        r[k] = v;
    return regs(r);
}

// Base of the tests in this group. A test describes its machine with boot(), opens nodes with
// open_node() and issues ioctls through call(). TearDown then closes the nodes, unloads the kernel
// and checks that no kernel memory is left, so a leak on any path a test took fails that test.
class Nvdimm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With var gone, the message counts of a test start from zero. The spd.json file stays,
        // but boot() overwrites it.
        ASSERT_EQ(system(("rm -rf " + root + "/dev " + root + "/var " + root + "/platform/spd").c_str()), 0);
        // Drops events recorded by an earlier test, which would otherwise appear in the first
        // trace() of this one.
        free(plat_kernel_trace_take());
    }
    void TearDown() override
    {
        // The order matters: nodes are closed before the unload, and the memory is counted after
        // it, when the driver should have released its per-instance state. A test that closes
        // descriptors itself must clear fds_, or they are closed twice.
        for (int fd : fds_)
            plat_close(fd);
        plat_kernel_trace(0);
        plat_kernel_unload();
        size_t n, bytes = plat_kernel_kmem_outstanding(&n);
        EXPECT_EQ(bytes, 0u) << n << " allocations outstanding after unload";
    }

    // One socket with these modules: {image, members after "spd"}; boots.
    void boot(const std::vector<std::pair<kern::eeprom_image, std::string>> &dimms, const std::string &top = "",
              const std::string &socket = "")
    {
        // The JSON is joined from text, so top and socket hold bare members without outer commas
        // or braces; top lands at the outermost level, socket inside the single socket. One module
        // without extras gives {"nv_pgcnt":1024,"sockets":[{"dimms":[{"spd":"spd/m0.hex"}]}]}.
        std::string s = "{" + top + (top.empty() ? "" : ",") + "\"nv_pgcnt\":1024,\"sockets\":[{" + socket +
                        (socket.empty() ? "" : ",") + "\"dimms\":[";
        for (size_t i = 0; i < dimms.size(); ++i) {
            std::string name = "m" + std::to_string(i) + ".hex";
            write_file(root + "/platform/spd/" + name, spd_test::xxd(dimms[i].first));
            s += std::string(i ? "," : "") + "{\"spd\":\"spd/" + name + "\"" + (dimms[i].second.empty() ? "" : ",") +
                 dimms[i].second + "}";
        }
        // Images and spd.json must be in place before the boot, which attaches the modules. A
        // failed ASSERT here leaves only this helper; the calling test goes on.
        write_file(root + "/platform/spd.json", s + "]}]}");
        ASSERT_EQ(plat_kernel_boot(), 0);
    }

    // Each descriptor opened here is remembered in fds_ for TearDown. A failed open records a test
    // failure and returns -1, which is not remembered.
    int open_node(int n, int flags = O_RDONLY)
    {
        int fd = plat_open(("/dev/spd/dimm" + std::to_string(n)).c_str(), flags);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }

    // An ioctl's result value, or -errno.
    static int call(int fd, int cmd, void *arg = nullptr)
    {
        // Folds both outcomes into one number: an operation that ran gives its result, where 0 can
        // mean false, and a refused ioctl gives a negative errno. Tests can thus tell "the
        // operation failed" (0) from "not accepted" (such as -EINVAL).
        int r = plat_ioctl(fd, cmd, (intptr_t)arg);
        return r == -1 ? -errno : r;
    }

    // Returns the byte, 0 to 255, or -1 both when the operation reports false and when the ioctl
    // gives an errno.
    static int get_regb(int fd, uint8_t off)
    {
        spd_rw_regb_t r = {off, 0};
        return call(fd, SPD_IOCTL_GET_REGB, &r) == 1 ? r.val : -1;
    }

    std::vector<int> fds_;
};

// Builds the "controller" member that boot() appends after a module's "spd"; members may be empty
// and must otherwise be valid JSON members without a leading comma.
std::string controller(const std::string &family, const std::string &members)
{
    return "\"controller\":{\"family\":\"" + family + "\"" + (members.empty() ? "" : ",") + members + "}";
}

// Walks two modules through the operations in an order that matters: the backup is checked before
// the erase that removes it, and module b is read as not ready (0x6B in 0x08) before arming turns
// that into 0xEB. The two values differ only in bit 7.
TEST_F(Nvdimm, AgigaOperations)
{
    boot({{nvdimm_image("agiga"), controller("agiga", "\"registers\":" + regs({{0x08, 0xEF}, {0x15, 0x01}}))},
          {nvdimm_image("agiga"), controller("agiga", "\"registers\":" + regs({{0x08, 0x6B}}))}});
    int a = open_node(0), b = open_node(1);
    spd_dimm_t d;
    ASSERT_EQ(call(a, SPD_IOCTL_GET_SPD, &d), 0);
    EXPECT_EQ(d.non_volatile, 1);
    EXPECT_EQ(call(a, SPD_IOCTL_NVDIMM_READY), 1);
    EXPECT_EQ(call(b, SPD_IOCTL_NVDIMM_READY), 0);
    // One warning for two queries: module a was ready and logged nothing. The count must be taken
    // before b is asked again.
    EXPECT_EQ(count(messages(), "WARNING: AgigaRAM not ready"), 1u);
    EXPECT_EQ(call(a, SPD_IOCTL_HAS_BACKUP), 1);
    EXPECT_EQ(call(a, SPD_IOCTL_RESTORE_STATUS), 1);
    EXPECT_EQ(call(a, SPD_IOCTL_FLASH_STATUS), 0);
    EXPECT_EQ(call(a, SPD_IOCTL_RELEASE_FLASH), 1);
    EXPECT_EQ(call(a, SPD_IOCTL_FLASH_STATUS), 1) << "the erase set bit 7 of 0x12";
    EXPECT_EQ(call(a, SPD_IOCTL_HAS_BACKUP), 0);
    EXPECT_EQ(call(b, SPD_IOCTL_ENABLE_BACKUP), 1);
    EXPECT_EQ(get_regb(b, 0x08), 0xEB);
    EXPECT_EQ(call(b, SPD_IOCTL_NVDIMM_READY), 1);
    EXPECT_EQ(call(b, SPD_IOCTL_DISABLE_BACKUP), 1);
    EXPECT_EQ(get_regb(b, 0x08), 0x00);
    EXPECT_EQ(call(a, SPD_IOCTL_CONTROLLER_READY), 1);
    std::string log = messages();
    EXPECT_EQ(count(log, "WARNING: NVDIMM: flash erased by user action"), 1u);
    EXPECT_EQ(count(log, "WARNING: NVDIMM: armed by user action"), 1u);
    EXPECT_EQ(count(log, "WARNING: NVDIMM: disarmed by user action"), 1u);
    // The size starts at 77 so that the 0 read back is known to come from the driver, as
    // nvdimm_no_debug_log sets it.
    spd_dbg_log_t dl = {0, 77, nullptr};
    EXPECT_EQ(call(a, SPD_IOCTL_DEBUG_LOG, &dl), 1);
    EXPECT_EQ(dl.log_size, 0u);
    spd_rw_regpb_t pb = {0, 0, 0};
    EXPECT_EQ(call(a, SPD_IOCTL_GET_REGPB, &pb), 0) << "AgigA has no pages";
}

// The same value 0x08 in register 0x06 is judged differently by memory generation. Against the
// mask 0x18 it has one bit of two: enough for DDR4, too little for DDR3, where the flash turns
// ready only after the release.
TEST_F(Nvdimm, VikingFlashReadyByGeneration)
{
    boot({{nvdimm_image("viking"), controller("viking", "\"registers\":" + regs({{0x06, 0x08}, {0x02, 0x24}}))}});
    int fd = open_node(0);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 1) << "DDR4: either bit of 0x18";
    EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 1);
    EXPECT_EQ(get_regb(fd, 0x01), 0x20);
    plat_kernel_unload();
    // Forgets the descriptor of the first boot, so TearDown does not close that number after the
    // second boot may have handed it out again.
    fds_.clear();
    boot({{nvdimm_image("viking", true), controller("viking", "\"registers\":" + regs({{0x06, 0x08}, {0x00, 0x20}}))}});
    fd = open_node(0);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 0) << "DDR3 needs both bits of 0x18";
    EXPECT_EQ(call(fd, SPD_IOCTL_RELEASE_FLASH), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_DISABLE_BACKUP), 1);
    EXPECT_EQ(get_regb(fd, 0x01), 0xC0);
}

// An ordinary DIMM is present but has no operations vector, so every walk must answer false
// instead of "all succeeded" over an empty set. The functions are looked up by symbol name, and
// the cast must match their declarations in spd_impl.h.
TEST_F(Nvdimm, ExportedWalks)
{
    boot({{spd_test::image("ddr4-rdimm-32g.hex"), ""}});
    for (const char *name : {"nvdimm_has_backup", "nvdimm_restore_succeeded", "nvdimm_release_flash",
                             "nvdimm_flash_ready", "nvdimm_enable_backup", "nvdimm_disable_backup", "nvdimm_ready",
                             "nvdimm_dump_state", "nvdimm_i2c_test_read"}) {
        auto fn = reinterpret_cast<boolean_t (*)(void)>(plat_kernel_symbol(name));
        ASSERT_NE(fn, nullptr) << name;
        EXPECT_EQ(fn(), B_FALSE) << name << " without an NVDIMM";
    }
}

// The first module refuses writes to 0x08. The walk must report false yet go on to the second
// module, whose 0x08 then reads 0xEB. A walk that stopped at the first failure would leave that
// module unarmed.
TEST_F(Nvdimm, EnableBackupArmsEveryNvdimmItCan)
{
    boot({{nvdimm_image("agiga"), controller("agiga", "\"faults\":{\"failWrites\":[\"0x08\"]}")},
          {nvdimm_image("agiga"), controller("agiga", "")}});
    auto enable = reinterpret_cast<boolean_t (*)(void)>(plat_kernel_symbol("nvdimm_enable_backup"));
    EXPECT_EQ(enable(), B_FALSE);
    int fd = open_node(1);
    EXPECT_EQ(get_regb(fd, 0x08), 0xEB) << "the other module was armed";
    auto test_read = reinterpret_cast<boolean_t (*)(void)>(plat_kernel_symbol("nvdimm_i2c_test_read"));
    // The fault covers writes to 0x08 only, so reading still succeeds on both modules.
    EXPECT_EQ(test_read(), B_TRUE);
}

// Writes spd.json by hand because boot() fixes nv_pgcnt at 1024, while this test needs 0. The
// events are expected as soon as the boot returns, before any node is opened.
TEST_F(Nvdimm, FaultEventWithoutReservedPages)
{
    std::string json = "{\"nv_pgcnt\":0,\"sockets\":[{\"dimms\":[";
    for (int i = 0; i < 2; ++i) {
        write_file(root + "/platform/spd/n" + std::to_string(i) + ".hex", spd_test::xxd(nvdimm_image("agiga")));
        json += std::string(i ? "," : "") + "{\"spd\":\"spd/n" + std::to_string(i) + ".hex\",\"slot\":" +
                std::to_string(i) + "," + controller("agiga", "") + "}";
    }
    write_file(root + "/platform/spd.json", json + "]}]}");
    ASSERT_EQ(plat_kernel_boot(), 0);
    std::string events = read_file(root + "/var/log/sysmon/events.jsonl");
    // One event for each of the two NVDIMMs, not one for the machine.
    EXPECT_EQ(count(events, "\"class\":\"nvdimm.fault\""), 2u);
    // The members are matched as one string, so their order, their types and the two trailing
    // spaces of the part number are all part of the check.
    EXPECT_NE(events.find("\"members\":[{\"name\":\"manufacturer-id\",\"type\":\"uint32\",\"value\":11392},"
                          "{\"name\":\"part-no\",\"type\":\"string\",\"value\":\"MV32G4RD2666-A01  \"},"
                          "{\"name\":\"serial-no\",\"type\":\"string\",\"value\":\"0439041025\"},"
                          "{\"name\":\"revision\",\"type\":\"uint32\",\"value\":12544},"
                          "{\"name\":\"capacity\",\"type\":\"uint32\",\"value\":32768}]"),
              std::string::npos)
        << events;
}

// Register lists on a JESD245 module (pages) through both data models.
class RegList : public Nvdimm {
protected:
    void SetUp() override
    {
        // The base SetUp comes first because it deletes the directories that boot() then fills.
        Nvdimm::SetUp();
        // Page 2 differs from page 0 at 0x10 (0x33), which lets a test prove which page a read
        // reached. Register 0x99 fails on read and serves as the failing step of a list.
        boot({{nvdimm_image("jesd245"),
               controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0() + ",\"2\":" + regs({{0x00, 2}, {0x10, 0x33}}) +
                                         "},\"faults\":{\"failReads\":[\"0x99\"]}")}});
        fd_ = open_node(0);
        // Opens the same node again as a 32-bit caller. The driver chooses the entry layout from
        // the model bits of the open mode, so both layouts reach one module.
        fd32_ = open_node(0, O_RDONLY | PLAT_O_ILP32);
    }

    // The count is passed apart from the vector so that a test can announce a wrong one. The
    // entries are not const because the driver writes read values back into them.
    int list(uint8_t page, std::vector<spd_rw_regop_t> &e, uint32_t n)
    {
        spd_rw_reglist_t rl = {page, n, e.data()};
        return call(fd_, SPD_IOCTL_RW_REGLIST, &rl);
    }
    int list(uint8_t page, std::vector<spd_rw_regop_t> &e) { return list(page, e, (uint32_t)e.size()); }

    // The value-initialised entry starts with val 0, so a non-zero val after the list can only
    // come from the driver.
    static spd_rw_regop_t read_reg(uint8_t off)
    {
        spd_rw_regop_t e{};
        e.op = SPD_RW_READ_REG;
        e.u.rg.off = off;
        return e;
    }
    static spd_rw_regop_t delay_us(uint32_t us)
    {
        spd_rw_regop_t e{};
        e.op = SPD_RW_DELAY;
        e.u.us = us;
        return e;
    }

    int fd_ = -1, fd32_ = -1;
};

// The vector really holds 1025 entries, so the refusal is due to the count and not to unreadable
// memory. The range check precedes the copy of the entries, the semaphore and the bus, hence the
// empty trace.
TEST_F(RegList, CountsOutOfRangeTouchNoBus)
{
    std::vector<spd_rw_regop_t> e(1025, read_reg(0x60));
    plat_kernel_trace(1);
    EXPECT_EQ(list(0, e, 0), -ERANGE);
    EXPECT_EQ(list(0, e, 1025), -ERANGE);
    EXPECT_TRUE(trace().empty());
    // The two bad addresses reach different copies. Here the head is readable and its count valid,
    // but copying the entries fails; the next call fails on the head itself.
    spd_rw_reglist_t bad = {0, 1, reinterpret_cast<spd_rw_regop_t *>(16)};
    EXPECT_EQ(call(fd_, SPD_IOCTL_RW_REGLIST, &bad), -EFAULT);
    EXPECT_EQ(call(fd_, SPD_IOCTL_RW_REGLIST, reinterpret_cast<void *>(16)), -EFAULT);
}

// Runs one list per row on the same module, so a failing row must release the semaphore and the
// bus, or the rows after it could not run.
TEST_F(RegList, StepsAndTheirErrors)
{
    uint8_t blk[4] = {0};
    auto block = [&](int op, uint8_t off0, uint16_t n) {
        spd_rw_regop_t e{};
        e.op = (uint8_t)op;
        e.u.rb = {off0, n, blk};
        return e;
    };
    auto wait = [](int op, uint8_t off, uint8_t mask, uint8_t val, uint32_t retries) {
        spd_rw_regop_t e{};
        e.op = (uint8_t)op;
        e.u.wc = {off, mask, val, retries, 1000};
        return e;
    };
    // The refusals come from different places. 0xFE + 3 = 257 exceeds 256, so spd_check_blocks
    // rejects it before the bus is taken. The odd word block (0x66 + 3) passes that check and
    // fails in spd_block, and op 42 fails in spd_run_entry, both with the bus held. The wait with
    // 3 retries reads four times, with a pause of 1000 us between reads, before it times out.
    struct row {
        const char *what;
        std::vector<spd_rw_regop_t> e;
        int result;
    } rows[] = {
        {"a read", {read_reg(0x60)}, 0},
        {"a block read", {block(SPD_RW_READ_BLK, 0x66, 3)}, 0},
        {"a word block read", {block(SPD_RW_READ_WBLK, 0x66, 4)}, 0},
        {"an odd word block", {block(SPD_RW_READ_WBLK, 0x66, 3)}, -EINVAL},
        {"a block past 0xFF", {block(SPD_RW_READ_BLK, 0xFE, 3)}, -EINVAL},
        {"a word block past 0xFF", {block(SPD_RW_WRITE_WBLK, 0xFE, 4)}, -EINVAL},
        {"an unknown op", {spd_rw_regop_t{42, {}}}, -EINVAL},
        {"a read that fails", {read_reg(0x99)}, -EIO},
        {"a wait that holds", {wait(SPD_RW_WAIT_EQ, 0x60, 0xff, 0xA5, 0)}, 0},
        {"a wait that never holds", {wait(SPD_RW_WAIT_NE, 0x60, 0xff, 0xA5, 3)}, -ETIMEDOUT},
    };
    for (row &r : rows)
        EXPECT_EQ(list(0, r.e), r.result) << r.what;
    // The rows share blk, so the block is read once more before its bytes are checked: blk[0] is
    // register 0x66 and blk[2] is 0x68.
    std::vector<spd_rw_regop_t> e = {block(SPD_RW_READ_BLK, 0x66, 3)};
    ASSERT_EQ(list(0, e), 0);
    EXPECT_EQ(blk[0], 0x01);
    EXPECT_EQ(blk[2], 0x01) << "0x68";
    e = {read_reg(0x6A)};
    ASSERT_EQ(list(0, e), 0);
    EXPECT_EQ(e[0].u.rg.val, 0x05) << "written back into the caller's entry";
}

// Checks three timing rules of a list in virtual time: a wait condition without retries, one delay
// above 20000 us, and many shorter delays that together exceed the two-second hold.
TEST_F(RegList, WaitsAndTheBus)
{
    spd_rw_regop_t w{};
    w.op = SPD_RW_WAIT_EQ;
    // 0x60 holds 0xA5, so waiting for 0x00 never succeeds. With maxretries 0 the first read is
    // already the last, and no pause follows it.
    w.u.wc = {0x60, 0xff, 0x00, 0, 1000};
    std::vector<spd_rw_regop_t> e = {w};
    plat_kernel_trace(1);
    EXPECT_EQ(list(0, e), -ETIMEDOUT);
    std::vector<json_ptr> t = trace();
    size_t reads = 0;
    // Counts transfers that write the single byte 0x60, the register offset of a byte read.
    for (auto &x : t)
        reads += ev(x) == "transfer" && ev(x, "w") == "60";
    EXPECT_EQ(reads, 1u) << "maxretries 0 reads once";

    // 50000 is above the 20000 us limit, so the bus is given back for 50000 - 20000 = 30000 us.
    // The filter below drops transfers and identifier changes, leaving the order of bus handling.
    e = {delay_us(50000)};
    ASSERT_EQ(list(0, e), 0);
    t = trace();
    std::vector<std::string> seq;
    for (auto &x : t)
        if (ev(x) != "transfer" && ev(x) != "dti")
            seq.push_back(ev(x) + (ev(x) == "busywait" ? ev(x, "us") : ""));
    EXPECT_EQ(seq, (std::vector<std::string>{"prologue", "epilogue", "busywait30000", "prologue", "epilogue"}));

    // 20000 is not above the limit, so none of these delays alone gives the bus back. With the 100
    // added below, 103 delays make 2.06 s, which passes the two-second hold within the list and
    // triggers the short 10 us pause.
    e = {delay_us(20000), delay_us(20000), delay_us(20000), read_reg(0x60)};
    for (int i = 0; i < 100; ++i)
        e.insert(e.begin(), delay_us(20000));
    ASSERT_EQ(list(0, e), 0);
    t = trace();
    bool gave_back = false;
    for (size_t i = 0; i + 2 < t.size(); ++i)
        if (ev(t[i]) == "epilogue" && ev(t[i + 1]) == "busywait" && ev(t[i + 1], "us") == "10" &&
            ev(t[i + 2]) == "prologue")
            gave_back = true;
    EXPECT_TRUE(gave_back) << "past 2 s the list gives the bus back before its next step";
}

// Runs write, read, failing read on page 2 after a first list has made page 0 the known page. The
// entries before the failure keep their effect, the ones after it would not run, and the old page
// comes back although the list returns EIO.
TEST_F(RegList, AFailingThirdEntryLeavesTwoDoneAndThePageRestored)
{
    std::vector<spd_rw_regop_t> first = {read_reg(0x60)};
    ASSERT_EQ(list(0, first), 0) << "page 0 is now the known open page";
    spd_rw_regop_t put{};
    put.op = SPD_RW_WRITE_REG;
    put.u.rg = {0x30, 0x5A};
    std::vector<spd_rw_regop_t> e = {put, read_reg(0x10), read_reg(0x99)};
    plat_kernel_trace(1);
    EXPECT_EQ(list(2, e), -EIO);
    EXPECT_EQ(e[1].u.rg.val, 0x33) << "the second entry read page 2";
    std::vector<json_ptr> t = trace();
    std::vector<std::string> pages;
    // A page switch shows as a two-byte write to register 0x00, hence four hexadecimal digits
    // starting with "00". The write of 0x5A to 0x30 starts with "30" and is passed over.
    for (auto &x : t)
        if (ev(x) == "transfer" && ev(x, "w").size() == 4 && ev(x, "w").rfind("00", 0) == 0)
            pages.push_back(ev(x, "w"));
    EXPECT_EQ(pages, (std::vector<std::string>{"0002", "0000"}));
    // Reads 0x30 through the paged ioctl, because the list has already switched the module back to
    // page 0.
    spd_rw_regpb_t pb = {2, 0x30, 0};
    EXPECT_EQ(call(fd_, SPD_IOCTL_GET_REGPB, &pb), 1);
    EXPECT_EQ(pb.val, 0x5A) << "the first entry was done";
}

// The fixture has just booted and no list has run, so set_page leaves SPD_PAGE_UNKNOWN in old_page
// and spd_run_list skips the restore. Running another list first would make a page known and
// defeat the test.
TEST_F(RegList, ABeforeAnyPageSetRestoresNothing)
{
    std::vector<spd_rw_regop_t> e = {read_reg(0x60)};
    plat_kernel_trace(1);
    EXPECT_EQ(list(2, e), 0) << "no page was known: nothing to restore, the result stands";
    std::vector<std::string> pages;
    for (auto &x : trace())
        if (ev(x) == "transfer" && ev(x, "w").size() == 4 && ev(x, "w").rfind("00", 0) == 0)
            pages.push_back(ev(x, "w"));
    EXPECT_EQ(pages, std::vector<std::string>{"0002"}) << "the list's page only, no write back";
}

TEST_F(RegList, ThirtyTwoBitEntries)
{
    // Head, entries and data block share one mapping made with MAP_32BIT. Their addresses must
    // survive the cast to a 32-bit pointer, which stack or heap addresses of a 64-bit process need
    // not do.
    struct {
        spd_rl32_t head;
        spd_ro32_t e[3];
        uint8_t blk[2];
    } *m = static_cast<decltype(m)>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE((void *)m, MAP_FAILED);
    memset(m, 0, sizeof *m);
    m->e[0].op = SPD_RW_READ_REG;
    m->e[0].u.rg.off = 0x6A;
    m->e[1].op = SPD_RW_READ_BLK;
    m->e[1].u.rb = {0x66, 2, (spd_caddr32_t)(uintptr_t)m->blk};
    m->e[2].op = SPD_RW_DELAY;
    m->e[2].u.us = 10;
    m->head = {0, 3, (spd_caddr32_t)(uintptr_t)m->e};
    EXPECT_EQ(call(fd32_, SPD_IOCTL_RW_REGLIST, &m->head), 0);
    // Looks at raw bytes to pin the 32-bit layout: the union starts at byte 4, so off is byte 4
    // and val byte 5. The driver must copy the value back at that offset, not at the offset of its
    // 64-bit entry.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m->e[0]);
    EXPECT_EQ(raw[4], 0x6A) << "off at byte 4 of a 16-byte entry";
    EXPECT_EQ(raw[5], 0x05) << "val at byte 5";
    EXPECT_EQ(m->blk[0], 0x01);
    EXPECT_EQ(m->blk[1], 0x00);
    munmap(m, 4096);
}

// When the take-back fails, spd_list_wait marks the bus as lost; the read entry is not run, and
// neither the page restore nor the final epilogue follows. The trace therefore ends with the
// failed prologue.
TEST_F(Nvdimm, AFailedTakeBackOfTheBusEndsTheList)
{
    // Takes: the attach, the list's start, the take-back after its long delay.
    boot({{nvdimm_image("agiga"), controller("agiga", "")}}, "", "\"faults\":{\"prologueFailFrom\":3}");
    int fd = open_node(0);
    std::vector<spd_rw_regop_t> e(2);
    e[0].op = SPD_RW_DELAY;
    e[0].u.us = 50000;
    e[1].op = SPD_RW_READ_REG;
    plat_kernel_trace(1);
    spd_rw_reglist_t rl = {0, 2, e.data()};
    EXPECT_EQ(call(fd, SPD_IOCTL_RW_REGLIST, &rl), -EIO);
    std::vector<std::string> seq;
    for (auto &x : trace())
        if (ev(x) != "dti")
            seq.push_back(ev(x));
    EXPECT_EQ(seq, (std::vector<std::string>{"prologue", "epilogue", "busywait", "prologue"}))
        << "nothing touches the bus after the failed take-back";
    // That this call returns at all also shows that the failed list released the module's
    // semaphore. The result is 0 and not an errno, since a bus that cannot be taken counts as a
    // failed operation.
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 0) << "the bus cannot be had: the operation fails";
}

// Covers the read-back of the page register after a switch: right at once, right on the retry with
// a warning, and still wrong on the retry, which fails the operation.
TEST_F(Nvdimm, Jesd245PageReadBack)
{
    struct row {
        int lag;
        bool ok;
        const char *warning;
    } rows[] = {
        {0, true, nullptr},
        {1, true, "JESD245 set_page failed: open_page != desired_page, waiting for another 10 ms and retry"},
        {2, false, "JESD245 set_page failed: persistent page mismatch"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lag);
        // Repeats SetUp for each row so that the log holds only that row's messages; the end of
        // the loop closes the node and unloads, leaving the next row a fresh boot.
        SetUp();
        boot({{nvdimm_image("jesd245"), controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0() +
                                                                   "},\"pageLagReads\":" + std::to_string(r.lag))}});
        int fd = open_node(0);
        spd_rw_regpb_t pb = {1, 0x00, 0};
        EXPECT_EQ(call(fd, SPD_IOCTL_GET_REGPB, &pb), r.ok ? 1 : 0);
        if (r.warning != nullptr) {
            EXPECT_NE(messages().find(r.warning), std::string::npos) << messages();
        }
        plat_close(fd);
        fds_.clear();
        plat_kernel_unload();
    }
}

// Register 0x60 holds 0 in place of 0xA5, so the controller never reports ready. The module still
// gets its operations vector: HAS_BACKUP answers 0 rather than an errno, and each call tries the
// initialisation again.
TEST_F(Nvdimm, Jesd245NeverReady)
{
    boot({{nvdimm_image("jesd245", false, 2), controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0({{0x60, 0}}) + "}")}});
    int fd = open_node(0);
    spd_dimm_t d;
    ASSERT_EQ(call(fd, SPD_IOCTL_GET_SPD, &d), 0);
    EXPECT_EQ(d.non_volatile, 2);
    // The waits pass in virtual time, so the seconds checked here cost no such real time.
    hrtime_t t0 = plat_kernel_now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 0);
    EXPECT_GE(plat_kernel_now() - t0, 3 * (hrtime_t)1000000000) << "each attempt waits SPD byte 203 seconds";
    std::string log = messages();
    // The first message appears once for the three attempts while the other two repeat with each.
    // The joined word "notinitialized" must match the logged text exactly.
    EXPECT_EQ(count(log, "JESD245 NVDIMM controller not ready"), 1u);
    EXPECT_EQ(count(log, "JESD245 NVDIMM controller notinitialized"), 3u);
    EXPECT_EQ(count(log, "JESD245: Timeout in controller_ready_check"), 3u);
}

// Tries pages 0 to 3, 0x10 and 0x11, which exist, and 4, 5 and 0x12, which do not. Offset 0x00
// reads back the open page, so comparing the value with the page number proves the switch took
// place. The three refused pages give the three warnings.
TEST_F(Nvdimm, Jesd245PageLimits)
{
    boot({{nvdimm_image("jesd245"), controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0() + "}")}});
    int fd = open_node(0);
    ASSERT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 1) << "initialises";
    EXPECT_NE(messages().find("JESD245 NVDIMM controller initialized"), std::string::npos);
    for (int page : {0, 1, 2, 3, 0x10, 0x11, 4, 5, 0x12}) {
        spd_rw_regpb_t pb = {(uint8_t)page, 0x00, 0};
        bool ok = page <= 3 || page == 0x10 || page == 0x11;
        EXPECT_EQ(call(fd, SPD_IOCTL_GET_REGPB, &pb), ok ? 1 : 0) << page;
        if (ok) {
            EXPECT_EQ(pb.val, page);
        }
    }
    EXPECT_EQ(count(messages(), "JESD245 set_page failed: nonexistent page"), 3u);
}

// Takes one module from arming through erase to disarming. Each status depends on the steps before
// it, so the calls cannot be reordered.
TEST_F(Nvdimm, Jesd245Operations)
{
    boot({{nvdimm_image("jesd245"),
           controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0({{0x68, 0x00}}) + ",\"2\":" +
                                     regs({{0x00, 2}, {0x10, 7}, {0x11, 1}, {0x0A, 3}}) + "},\"busyPolls\":3")}});
    int fd = open_node(0);
    plat_kernel_trace(1);
    EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 1);
    size_t arm_writes = 0;
    // Counts writes to register 0x45 with 0x81 or 0x01, the arm commands in this trace.
    for (auto &x : trace())
        arm_writes += ev(x) == "transfer" && (ev(x, "w") == "4581" || ev(x, "w") == "4501");
    EXPECT_EQ(arm_writes, 3u) << "armed on the fourth wait after three arm commands";
    // Two page 2 registers form the count, low byte first: 0x10 holds 7 and 0x11 holds 1, so 7 + 1
    // * 256 = 263.
    EXPECT_NE(messages().find("JESD245 power-cycle count: 263"), std::string::npos);
    EXPECT_NE(messages().find("JESD245 csave successes: 3"), std::string::npos);
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 0);
    EXPECT_EQ(call(fd, SPD_IOCTL_RELEASE_FLASH), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 0) << "the erase took the image";
    EXPECT_EQ(call(fd, SPD_IOCTL_RESTORE_STATUS), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_DISABLE_BACKUP), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 0);
    EXPECT_EQ(call(fd, SPD_IOCTL_CONTROLLER_READY), 1);
    auto dump = reinterpret_cast<boolean_t (*)(void)>(plat_kernel_symbol("nvdimm_dump_state"));
    EXPECT_EQ(dump(), B_TRUE);
    EXPECT_NE(messages().find("NOTICE: JESD245: NVDIMM_READY (0x60) = 0xa5"), std::string::npos);
    // Offset 0x20 holds 0x64 on page 0, so a value of 0x00 shows that the dump read this counter
    // on another page.
    EXPECT_NE(messages().find("NOTICE: JESD245: ARM_SUCCESS_COUNT0 (0x20) = 0x00"), std::string::npos);
}

TEST_F(Nvdimm, Jesd245LatenciesAndAbort)
{
    // An arm that never completes waits arm_latency (0x0A, 0x80: 10,000 ms) and is aborted; an
    // abort that never completes either waits the abort time-out (30 counting seconds: 30,000 ms).
    struct row {
        const char *stuck;
        hrtime_t ms;
    } rows[] = {{"[\"0x45\"]", 10000}, {"[\"0x45\",\"0x43\"]", 10000 + 30000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.stuck);
        SetUp();
        boot({{nvdimm_image("jesd245"),
               controller("jesd245", "\"pages\":{\"0\":" +
                                         jesd245_page0({{0x20, 0x0A}, {0x21, 0x80}, {0x24, 30}, {0x11, 0x02}}) +
                                         "},\"faults\":{\"stuckCommands\":" + r.stuck + "}")}},
             "\"transferCost\":0"); // only the waits take time
        int fd = open_node(0);
        // Initialises the controller before the clock is read, so that its waits do not count
        // towards the arm.
        ASSERT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 1);
        hrtime_t t0 = plat_kernel_now();
        EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 0);
        // Nanoseconds to milliseconds. The second row must land between 40000 and 40100: 10000 for
        // the arm plus 30000 for the abort, with 100 ms of room for short polling waits.
        hrtime_t ms = (plat_kernel_now() - t0) / 1000000;
        EXPECT_GE(ms, r.ms);
        EXPECT_LT(ms, r.ms + 100);
        std::string log = messages();
        EXPECT_NE(log.find("JESD245 operation 0x40 timed out"), std::string::npos);
        EXPECT_NE(log.find("JESD245 arm error"), std::string::npos);
        plat_close(fd);
        fds_.clear();
        plat_kernel_unload();
    }
}

// The values in 0xA0 and 0xA1 make the driver find the controller in the NO_DRAM_REFRESH state.
// Arming must reset it and then still succeed within the same call.
TEST_F(Nvdimm, Jesd245ResetsANoDramRefreshController)
{
    boot({{nvdimm_image("jesd245"),
           controller("jesd245", "\"pages\":{\"0\":" + jesd245_page0({{0xA0, 0x01}, {0xA1, 0x10}}) + "}")}});
    int fd = open_node(0);
    EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 1);
    EXPECT_NE(messages().find("JESD245: NO_DRAM_REFRESH state - Resetting NVDIMM controller"), std::string::npos);
}

// The firmware byte in register 0x00 holds major and minor version in its two halves: 0x27 is
// logged as v2.7. The backup count is low byte first, 5 + 1 * 256 = 261. Registers 0x30 and 0x31
// hold 0x11 and 0x22, the same numbers as smart-device-mode in smart_settings (17 and 34).
std::string smart_registers(int fw)
{
    return "\"registers\":" + regs({{0x00, fw}, {0x0B, 0x01}, {0x0F, 0x84}, {0x2D, 0x80}, {0x3E, 'S'}, {0x3F, 0x40},
                                    {0x30, 0x11}, {0x31, 0x22}, {0x24, 5}, {0x25, 1}});
}

// Members for the outermost level of spd.json, passed as the top argument of boot(). A controller
// with 'S' in 0x3E is not identified without them.
const char *smart_settings = "\"properties\":{\"smart-device-mode\":[17,34],\"smart-debug-log-access\":[68,76],"
                             "\"smart-unlock-sequence\":[1,2,3,4]}";

TEST_F(Nvdimm, SmartDebugLog)
{
    // The doubled backslashes leave JSON escapes in the file, which become NUL and newline in the
    // model's log. The boot log skips "12345" up to the first NUL, then four separators (one NUL,
    // three newlines), and takes the 100 x up to the next NUL.
    std::string port = "12345\\u0000\\n\\n\\n" + std::string(100, 'x') + "\\u0000tail";
    boot({{nvdimm_image("smart"), controller("smart", smart_registers(0x31) + ",\"debugLog\":\"" + port + "\"")}},
         smart_settings);
    int fd = open_node(0);
    spd_dimm_t d;
    ASSERT_EQ(call(fd, SPD_IOCTL_GET_SPD, &d), 0);
    EXPECT_EQ(d.non_volatile, 1);
    std::string log = messages();
    EXPECT_NE(log.find("SMART NVDIMM controller identify succeeded"), std::string::npos);
    EXPECT_NE(log.find("SMART DDR4 x4 16GB MLC identified"), std::string::npos);
    EXPECT_NE(log.find("SMART NVDIMM Backup Count: 261"), std::string::npos);
    // A request with no buffer and size 0 asks for the size to allocate.
    spd_dbg_log_t q = {1, 0, nullptr};
    EXPECT_EQ(call(fd, SPD_IOCTL_DEBUG_LOG, &q), 1);
    EXPECT_EQ(q.log_size, 8448u);
    std::vector<char> buf(q.log_size);
    spd_dbg_log_t boot_log = {1, q.log_size, buf.data()};
    EXPECT_EQ(call(fd, SPD_IOCTL_DEBUG_LOG, &boot_log), 1);
    // The size member is both input and output: it goes in as the buffer size and comes back as
    // the length of the log, here 100 characters plus 257. The later request gives 5 + 257 in the
    // same way.
    EXPECT_EQ(boot_log.log_size, 357u);
    std::string text(buf.data());
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("Skipped 5 characters to reach the first NUL in the debug log.\n"
                         "Skipped 4 NUL/NL/CR characters in the debug log.\n"
                         "Read 100 significant characters from the debug log.\n"
                         "Debug log contents:\n\n" +
                             std::string(100, 'x'),
                         0),
              0u)
        << text;
    spd_dbg_log_t now = {2, q.log_size, buf.data()};
    EXPECT_EQ(call(fd, SPD_IOCTL_DEBUG_LOG, &now), 1);
    EXPECT_EQ(std::string(buf.data()).rfind("Skipped 0 characters to reach the first NUL in the debug log.\n"
                                            "Skipped 0 NUL/NL/CR characters in the debug log.\n"
                                            "Read 5 significant characters from the debug log.\n"
                                            "Debug log contents:\n\n12345",
                                            0),
              0u);
    EXPECT_EQ(now.log_size, 5u + 257u);
}

// Firmware 2.7 has no debug log, which is a success with length 0, not an error. The size goes in
// as 100, so the 0 must have been set by the driver.
TEST_F(Nvdimm, SmartWithoutADebugLog)
{
    boot({{nvdimm_image("smart"), controller("smart", smart_registers(0x27))}}, smart_settings);
    int fd = open_node(0);
    EXPECT_NE(messages().find("SMART NVDIMM FW v2.7 doesn't implement a debug log."), std::string::npos);
    std::vector<char> buf(100);
    for (uint32_t type : {0u, 1u, 2u}) {
        spd_dbg_log_t l = {type, 100, buf.data()};
        EXPECT_EQ(call(fd, SPD_IOCTL_DEBUG_LOG, &l), 1);
        EXPECT_EQ(l.log_size, 0u);
    }
}

// Without the settings the identification fails and the module has no operations vector. The ioctl
// then returns -EINVAL rather than 0, while the record still calls the module non-volatile.
TEST_F(Nvdimm, SmartIdentifyNeedsItsSettings)
{
    boot({{nvdimm_image("smart"), controller("smart", smart_registers(0x31))}});
    int fd = open_node(0);
    spd_dimm_t d;
    ASSERT_EQ(call(fd, SPD_IOCTL_GET_SPD, &d), 0);
    EXPECT_EQ(d.non_volatile, 1) << "stays set";
    EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), -EINVAL) << "no vector";
    EXPECT_NE(messages().find("SMART NVDIMM controller identify failed"), std::string::npos);
}

// With 'Q' instead of 'S' in 0x3E the identification succeeds straight away, even without
// smart_settings, which the test leaves out on purpose.
TEST_F(Nvdimm, SmartNotSIsIdentifiedAtOnce)
{
    boot({{nvdimm_image("smart"), controller("smart", "\"registers\":" + regs({{0x3E, 'Q'}, {0x0F, 0x84}}))}});
    int fd = open_node(0);
    EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 1);
    std::string log = messages();
    EXPECT_NE(log.find("SMART NVDIMM controller identify succeeded"), std::string::npos);
    EXPECT_EQ(log.find("image"), std::string::npos) << "no later step ran";
}

// The supercap starts at 10 and the model arms at 60, so enabling must wait within one call while
// the charge rises. The logged 59 percent proves that readings below the threshold were seen on
// the way.
TEST_F(Nvdimm, SmartArm)
{
    boot({{nvdimm_image("smart"),
           controller("smart", smart_registers(0x31) +
                                   ",\"supercap\":{\"charge\":10,\"chargeRate\":10,\"armCharge\":60},\"eraseBusyReads\":3")}},
         smart_settings);
    int fd = open_node(0);
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 0);
    EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 1);
    std::string log = messages();
    EXPECT_NE(log.find("SMART: SuperCap charged, NVDIMM is now capable of backup."), std::string::npos);
    EXPECT_NE(log.find("SMART: NVDIMM ARMED - Arming took"), std::string::npos);
    EXPECT_NE(log.find("SMART: SuperCap charge: (59%)"), std::string::npos) << "the charge ramps up";
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_RELEASE_FLASH), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_FLASH_STATUS), 1) << "ready once the erase is no longer busy";
    EXPECT_EQ(call(fd, SPD_IOCTL_HAS_BACKUP), 0);
    EXPECT_EQ(call(fd, SPD_IOCTL_DISABLE_BACKUP), 1);
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 0);
}

// The charge starts at 0 and the time-out is 0 seconds, so the arm gives up after a single charge
// reading. The tunables follow smart_settings after a comma because both are members of the
// outermost level.
TEST_F(Nvdimm, SmartArmTimesOut)
{
    boot({{nvdimm_image("smart"),
           controller("smart", smart_registers(0x31) + ",\"supercap\":{\"charge\":0,\"armCharge\":60}")}},
         std::string(smart_settings) + ",\"tunables\":{\"arm_timeout_secs\":0}");
    int fd = open_node(0);
    plat_kernel_trace(1);
    EXPECT_EQ(call(fd, SPD_IOCTL_ENABLE_BACKUP), 0);
    std::string log = messages();
    EXPECT_NE(log.find("SMART: SuperCap failed to charge sufficiently to allow NVDIMM to arm: TIMEOUT"),
              std::string::npos);
    size_t charge_reads = 0;
    for (auto &x : trace())
        charge_reads += ev(x) == "transfer" && ev(x, "w") == "3437";
    EXPECT_EQ(charge_reads, 4u) << "three state dumps read SC 0x37, and one charge reading";
}

TEST_F(Nvdimm, TwoModulesShareTheBusDuringALongList)
{
    boot({{nvdimm_image("agiga"), controller("agiga", "")}, {nvdimm_image("agiga"), controller("agiga", "")}});
    int a = open_node(0), b = open_node(1);
    // Each delay gives the bus back; the other module's reads get it in those pauses.
    std::vector<spd_rw_regop_t> e(64);
    // 30000 us is above the 20000 us limit, so every entry gives the bus back for 10000 us: 64
    // openings in each list for the other module.
    for (auto &x : e) {
        x.op = SPD_RW_DELAY;
        x.u.us = 30000;
    }
    plat_kernel_trace(1);
    std::atomic<bool> stop{false}, listing{false};
    std::atomic<int> reads_during{0}, lists{0};
    std::thread list([&] {
        while (!stop) {
            spd_rw_reglist_t rl = {0, (uint32_t)e.size(), e.data()};
            listing = true;
            EXPECT_EQ(call(a, SPD_IOCTL_RW_REGLIST, &rl), 0);
            listing = false;
            ++lists;
            free(plat_kernel_trace_take()); // keeps the trace to the last lists
        }
    });
    std::thread other([&] {
        while (!stop) {
            bool before = listing;
            // A read counts only when a list was seen running both before and after it; one that
            // began or ended outside a list proves nothing about sharing.
            if (get_regb(b, 0x08) >= 0 && before && listing)
                ++reads_during;
        }
    });
    // EXPECT instead of ASSERT: a failure must still reach the stop flag and the joins, since
    // destroying a thread that was not joined ends the process.
    EXPECT_TRUE(wait_until([&] { return reads_during.load() > 0 && lists.load() > 2; }, 20000ms))
        << "a read of the other module within a list";
    stop = true;
    list.join();
    other.join();
    // Replays the trace: a second prologue before an epilogue means two holders at once. The trace
    // may begin in the middle of a hold because it was emptied between lists; a leading epilogue
    // just sets the holder to -1 again.
    int holder = -1;
    for (auto &x : trace()) {
        if (ev(x) == "prologue") {
            EXPECT_EQ(holder, -1) << "the bus is granted to one module at a time";
            holder = std::stoi(ev(x, "instance"));
        } else if (ev(x) == "epilogue") {
            holder = -1;
        }
    }
}

// Both modules start ready (0xEB), so a walk must answer true before, during and after the detach
// of instance 1. A false would mean that a walk met a module in a half-removed state.
TEST_F(Nvdimm, ExportedWalksAgainstIoctlsAndDetach)
{
    boot({{nvdimm_image("agiga"), controller("agiga", "\"registers\":" + regs({{0x08, 0xEB}}))},
          {nvdimm_image("agiga"), controller("agiga", "\"registers\":" + regs({{0x08, 0xEB}}))}});
    int fd = open_node(0);
    auto ready = reinterpret_cast<boolean_t (*)(void)>(plat_kernel_symbol("nvdimm_ready"));
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0}, ready_walks{0};
    std::thread walker([&] {
        while (!stop) {
            ready_walks += ready() == B_TRUE;
            ++walks;
        }
    });
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 1);
    ASSERT_TRUE(wait_until([&] { return walks.load() > 10; }));
    EXPECT_EQ(plat_kernel_detach(1), 0) << "detaches while the walks go on";
    // Waiting for more than ten further walks shows that they neither hang nor stop once the
    // module has gone; the ioctl after that shows module 0 still works.
    int after = walks.load();
    ASSERT_TRUE(wait_until([&] { return walks.load() > after + 10; }));
    EXPECT_EQ(call(fd, SPD_IOCTL_NVDIMM_READY), 1);
    stop = true;
    walker.join();
    // The counters are compared after the join, when neither can change any more.
    EXPECT_EQ(ready_walks.load(), walks.load()) << "every walk saw only whole, attached modules";
}

} // namespace
