// Opening drives on the simulated machine: discovery and the families,
// ComID choice and verification, the NVMe security-session lock across
// processes, the WWN, and the drives' fault switches; and the status
// queries that a caller sees for each.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "tcg_debug.h"
#include "tcg_discovery.h"
#include "tcg_errno.h"

namespace {

using sv_test::drive;
using sv_test::set_drives;

// The name carries the drive's WWN, and the same digits are given to the simulated drive, so tests
// can compare the WWN read at open with this constant.
const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const char *const OPAL_WWN = "5000C500A1B2C3D4";
const char *const NVME = "c3t0025385A71B2C3D4d0";
const char *const NVME_WWN = "0025385A71B2C3D4";

// Gives each test the same starting point, since the debug switches and the remembered controller
// number are shared by the whole process and several tests change them.
class DriveOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Waits are recorded instead of slept through, which lets tests check long back-offs
        // exactly; calling it again empties the record.
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_FALSE; // the status queries answer from discovery
        tcg_debug_retry_busy_on_get_status = B_TRUE;
        tcg_debug_leave_open_session = 0;
        unsetenv("CONTROLLER_NO");
        tcg_forget_node_id();
    }

    struct status {
        int ret;
        boolean_t sup, en, lk;
    };
    // The outputs start as false, so a flag that the query does not write reads as false.
    static status query(const char *ctd)
    {
        status s{};
        s.ret = libsedvault_get_authorization_status(ctd, &s.sup, &s.en, &s.lk);
        return s;
    }
};

// A drive that is not supported fails the open with SV_ENOTSUP, yet its status query succeeds with
// all three flags false: being unable to lock is an answer, not an error. The owned and locked
// drive is the one that sets all three.
TEST_F(DriveOpen, FamiliesAndTheirStatus)
{
    set_drives("[" + drive(OPAL, "opal2", OPAL_WWN) + "," +
               drive("c0t5000CCA2A1B2C001d0", "enterprise", "5000CCA2A1B2C001") + "," +
               drive("c0t5000CCA2A1B2C002d0", "none", "5000CCA2A1B2C002") + "," +
               drive("c0t5000CCA2A1B2C003d0", "ruby", "5000CCA2A1B2C003") + "," +
               drive("c0t5000CCA2A1B2C004d0", "opal2", "5000CCA2A1B2C004",
                     ", \"owned\": {\"pin\": \"" + sv_test::hex(sv_test::counting_pin()) + "\", \"locked\": true}") +
               "]");
    const struct {
        const char *ctd;
        int err;          // of the open
        int type;
        int ret;          // of the status query
        bool sup, en, lk;
    } rows[] = {
        {OPAL, 0, TCG_DEVICE_OPALV2, 0, true, false, false},
        {"c0t5000CCA2A1B2C004d0", 0, TCG_DEVICE_OPALV2, 0, true, true, true},
        {"c0t5000CCA2A1B2C002d0", SV_ENOTSUP, 0, 0, false, false, false},
        {"c0t5000CCA2A1B2C003d0", SV_ENOTSUP, 0, 0, false, false, false},
    };
    for (const auto &r : rows) {
        sv_test::handle h(r.ctd);
        EXPECT_EQ(h.err, r.err) << r.ctd;
        if (h.err == 0) {
            EXPECT_EQ(h->odd_type, r.type);
            EXPECT_NE(h->odd_wwn, 0u);
        }
        // The query opens the drive a second time while the handle above is still open, which
        // works because these SCSI drives take no session lock.
        status s = query(r.ctd);
        EXPECT_EQ(s.ret, r.ret) << r.ctd;
        EXPECT_EQ(s.sup == B_TRUE, r.sup) << r.ctd;
        EXPECT_EQ(s.en == B_TRUE, r.en) << r.ctd;
        EXPECT_EQ(s.lk == B_TRUE, r.lk) << r.ctd;
    }
    sv_test::handle opal(OPAL);
    EXPECT_EQ(opal->odd_wwn, 0x5000C500A1B2C3D4ULL);
    EXPECT_EQ(opal->odd_comm_id, 0x1000);
    EXPECT_EQ(opal->odd_funcs, &opal_v2_funcs);
    EXPECT_EQ(opal->odd_hsn, 0x8a3f1c02u);
    EXPECT_EQ(opal->odd_device_fd, 0); // a SCSI drive takes no session lock
    // The fixed-payload family: ComID 0x07FE and no verify.
    sv_test::handle fixed("c0t5000CCA2A1B2C001d0");
    ASSERT_EQ(fixed.err, 0);
    EXPECT_EQ(fixed->odd_type, TCG_DEVICE_OPALV1);
    EXPECT_EQ(fixed->odd_comm_id, 0x07FE);
    EXPECT_EQ(fixed->odd_funcs, &opal_v1_funcs);
    EXPECT_EQ(sv_test::count_lines("c0t5000CCA2A1B2C001d0", "request", "VERIFY_COMID_VALID"), 0u);
    // Three opens reached this drive: its row's handle, its row's query and the handle above, each
    // verifying the ComID once.
    EXPECT_EQ(sv_test::count_lines(OPAL, "request", "VERIFY_COMID_VALID"), 3u);
}

// The outputs are preset to values that a default answer would change (true, and 5 for the type),
// so a write to them on the refusal path would show.
TEST_F(DriveOpen, NullNameLeavesOutputsAlone)
{
    boolean_t a = B_TRUE, b = B_TRUE, c = B_TRUE;
    EXPECT_EQ(libsedvault_get_authorization_status(nullptr, &a, &b, &c), 80);
    EXPECT_TRUE(a && b && c);
    drive_auth_status_t st = {};
    st.das_type = 5;
    EXPECT_EQ(libsedvault_get_authorization_status_ext(&st), 80);
    EXPECT_EQ(st.das_type, 5);
    EXPECT_EQ(libsedvault_get_supported_status(nullptr, &a), 80);
}

// With two ComIDs from base 4096 (0x1000), controller 0 uses the first and controller 1 uses
// 0x1001, whether the number comes from the environment or from the file.
TEST_F(DriveOpen, TwoComIdsFollowTheControllerNumber)
{
    set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, ", \"comIds\": {\"base\": 4096, \"count\": 2}") + "]");
    const struct {
        const char *env;
        const char *conf;
        uint16_t comid;
    } rows[] = {{nullptr, nullptr, 0x1000}, {"1", nullptr, 0x1001}, {nullptr, "appliance.controller.no=1\n", 0x1001}};
    for (const auto &r : rows) {
        if (r.env)
            setenv("CONTROLLER_NO", r.env, 1);
        else
            unsetenv("CONTROLLER_NO");
        std::filesystem::remove(sv_test::root() + "/etc/orva/conf/orva.conf");
        if (r.conf) {
            std::filesystem::create_directories(sv_test::root() + "/etc/orva/conf");
            hmon_test::write_file(sv_test::root() + "/etc/orva/conf/orva.conf", r.conf);
        }
        // Without this the second and third rows would open with the controller number of the
        // first.
        tcg_forget_node_id();
        sv_test::handle h(OPAL);
        ASSERT_EQ(h.err, 0);
        EXPECT_EQ(h->odd_comm_id, r.comid);
        EXPECT_EQ(h->odd_num_commids, 2);
        // The reset resets both ComIDs of the pair.
        EXPECT_EQ(stack_reset_session(h.drv), 0);
    }
    size_t resets = 0;
    bool both = false;
    // The transcript also has lines without a request text; they are skipped before a string is
    // built, since building one from null is undefined.
    for (const auto &l : sv_test::transcript(OPAL))
        if (json_is_string(json_object_get(l.get(), "request")) &&
            std::string(json_string_value(json_object_get(l.get(), "request"))) == "STACK_RESET") {
            resets++;
            both = both || json_integer_value(json_object_get(l.get(), "comId")) == 0x1001;
        }
    // The drive list is set once, so the transcript spans all rows: three resets of two ComIDs
    // each.
    EXPECT_EQ(resets, 6u);
    EXPECT_TRUE(both);
}

// A plain open waits for the busy ComID and gives up; an open with the flag set goes through at
// once. The status query builds on this to clear a stale session itself, but only while
// tcg_debug_retry_busy_on_get_status is on. The order matters, because the reset in the last part
// ends the busy state that the earlier parts rely on.
TEST_F(DriveOpen, BusyComIdIsResetOnceByTheStatusQuery)
{
    set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, ", \"faults\": {\"comIdBusy\": true}") + "]");
    {
        sv_test::handle h(OPAL);
        EXPECT_EQ(h.err, SV_ETXTBSY);
        // Each wait is 60 longer than the one before, and after the fifth, 900 in all, the open
        // reports SV_ETXTBSY.
        EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{60, 120, 180, 240, 300}));
        EXPECT_EQ(sv_test::paused_total(), 900u);
    }
    {
        sv_test::record_pauses();
        sv_test::handle h(OPAL, true);
        EXPECT_EQ(h.err, 0);
        EXPECT_TRUE(sv_test::pauses().empty());
    }
    tcg_debug_retry_busy_on_get_status = B_FALSE;
    // With the retry switched off the query reports the busy drive as 73 and leaves its session
    // alone.
    EXPECT_EQ(query(OPAL).ret, 73);
    EXPECT_EQ(sv_test::count_lines(OPAL, "request", "STACK_RESET"), 0u);
    tcg_debug_retry_busy_on_get_status = B_TRUE;
    status s = query(OPAL);
    EXPECT_EQ(s.ret, 0);
    EXPECT_TRUE(s.sup);
    EXPECT_EQ(sv_test::count_lines(OPAL, "request", "STACK_RESET"), 1u);
    EXPECT_EQ(query(OPAL).ret, 0); // the stale session is gone
    EXPECT_EQ(sv_test::count_lines(OPAL, "request", "STACK_RESET"), 1u);
}

// Each row is tried as an open, for the error and the total wait, and as a status query, for the
// status that callers see. The waits for SV_EAGAIN fit steps of 1000, 2000 and so on: two refusals
// cost 3000, and the sixth ends the open after 15000. A discovery length beyond the reply, a
// strict CDB check and three ecomm failures must not stop the open.
TEST_F(DriveOpen, FaultsOfTheOpen)
{
    // The owned drive gets the PIN that pin_of derives for its own WWN, and the same text is
    // compared later to show that the PIN was not changed.
    const std::string pin = sv_test::hex(sv_test::pin_of(0, 0x5000C500A1B2C3D4ULL));
    const std::string owned_locked = ", \"owned\": {\"pin\": \"" + pin + "\", \"locked\": true}";
    const struct {
        std::string more;
        int err;
        int status;
        uint64_t paused;
        int calls = 0; // when not 0: what unlock-all, enable and disable of the drive answer
    } rows[] = {
        {", \"faults\": {\"eacces\": true}", SV_EACCES, 64, 0},
        {", \"faults\": {\"eagain\": 2}", 0, 0, 3000},
        {", \"faults\": {\"eagain\": 6}", SV_EAGAIN, 83, 15000},
        {", \"faults\": {\"inquiryNoData\": true}", SV_EIDRM, 67, 0},
        {", \"faults\": {\"discoveryLength\": 0}", SV_EIO, 63, 0}, // unreadable: maybe self-encrypting
        // Owned, locked and unreadable: no call that was to act on it answers 0, and it stays locked.
        {owned_locked + ", \"faults\": {\"discoveryLength\": 0}", SV_EIO, 63, 0, TCGSTATUS_FAIL},
        {", \"faults\": {\"discoveryLength\": 100000}", 0, 0, 0},
        {", \"faults\": {\"strictCdbLength\": true}", 0, 0, 0},
        {", \"faults\": {\"ecomm\": 3}", 0, 0, 0},
    };
    for (const auto &r : rows) {
        set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, r.more) + "]");
        sv_test::record_pauses();
        {
            sv_test::handle h(OPAL);
            EXPECT_EQ(h.err, r.err) << r.more;
            EXPECT_EQ(sv_test::paused_total(), r.paused) << r.more;
        }
        // Counted faults are used up by the open above, so the drive is set again; otherwise six
        // refusals would be spent and the query would succeed instead of giving 83.
        set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, r.more) + "]");
        EXPECT_EQ(query(OPAL).ret, r.status) << r.more;
        if (r.calls == 0)
            continue;
        // A key file is put in place first, so that a missing key is not what makes the calls
        // below fail.
        sv_test::standard_key_file();
        char *names[] = {const_cast<char *>(OPAL)};
        const struct {
            const char *call;
            std::function<int()> run;
        } calls[] = {
            {"unlock-all", [] { return libsedvault_unlock_disks_all(nullptr, 0); }},
            {"enable", [&] { return libsedvault_enable_authorization(names, 1, nullptr); }},
            {"disable", [&] { return libsedvault_disable_authorization(names, 1, nullptr); }},
        };
        for (const auto &c : calls) {
            // Each call starts from the same owned and locked drive, so no result depends on the
            // call before it.
            set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, r.more) + "]");
            EXPECT_EQ(c.run(), r.calls) << c.call << ": " << r.more;
            // Looks at the simulated drive's own state instead of asking the library: the range
            // must still be read-locked and the SID PIN unchanged.
            sv_test::json_ptr st = sv_test::state(OPAL);
            EXPECT_TRUE(json_is_true(sv_test::at(st.get(), {"range", "readLocked"}))) << c.call;
            EXPECT_EQ(sv_test::hex_member(st.get(), {"cpin", "SID"}), pin) << c.call;
        }
    }
    // The open refuses a WWN of zero, and the query reports it as 67, the status whose text is
    // "Zero WWN".
    set_drives("[" + drive(OPAL, "opal2", "0000000000000000") + "]");
    EXPECT_EQ(query(OPAL).ret, 67);
}

TEST_F(DriveOpen, StrictDriveAcceptsTheLibrarysCdbs)
{
    set_drives("[" + drive(OPAL, "opal2", OPAL_WWN, ", \"faults\": {\"strictCdbLength\": true}") + "]");
    sv_test::handle h(OPAL);
    ASSERT_EQ(h.err, 0);
    EXPECT_EQ(stack_reset_session(h.drv), 0);
    // Checks every command of the open and the reset, so one with a CDB length that the drive
    // refuses would show up even if the library had recovered from it.
    for (const auto &l : sv_test::transcript(OPAL))
        EXPECT_STREQ(json_string_value(json_object_get(l.get(), "scsi")), "good");
}

// A ctd that is a number makes the list unusable. The open must fail with SV_EIO and name the file
// on stderr, not treat the machine as one without drives.
TEST_F(DriveOpen, MalformedDrivesFileFailsTheOpenNamingIt)
{
    set_drives("[" + drive(OPAL, "opal2", OPAL_WWN) + "]");
    hmon_test::write_file(sv_test::root() + "/platform/drives.json", "{\"drives\": [{\"ctd\": 5}]}");
    hmon_test::StderrCapture err;
    sv_test::handle h(OPAL);
    std::string text = err.text();
    EXPECT_EQ(h.err, SV_EIO);
    EXPECT_NE(text.find(sv_test::root() + "/platform/drives.json"), std::string::npos) << text;
    std::filesystem::remove(sv_test::root() + "/platform/drives.json");
    // With the file gone the drive is unknown, which the query reports as the general failure 63.
    EXPECT_EQ(query(OPAL).ret, 63);
}

// The NVMe drive's lock, held by another process for as long as the child waits.
class NvmeLock : public DriveOpen {
protected:
    void SetUp() override
    {
        // The base set-up runs first, since it resets the waits and switches that every lock test
        // counts on.
        DriveOpen::SetUp();
        set_drives("[" + drive(NVME, "opal2", NVME_WWN, ", \"transport\": \"nvme\"") + "]");
    }

    // A child that opens the drive, reports, and waits for a byte before it closes (or exits holding it).
    pid_t holder(int to_parent[2], int to_child[2], bool close_at_end)
    {
        EXPECT_EQ(pipe(to_parent), 0);
        EXPECT_EQ(pipe(to_child), 0);
        // The child has its own process identity, so its hold counts as another owner's. It leaves
        // with _exit, which skips the parent's exit handlers and test clean-up.
        pid_t pid = fork();
        if (pid == 0) {
            tcg_drv_data_t *drv = nullptr;
            char ok = tcg_init_drive(NVME, &drv, B_FALSE) == 0 ? 'y' : 'n';
            (void)!write(to_parent[1], &ok, 1);
            char c;
            (void)!read(to_child[0], &c, 1);
            if (close_at_end)
                tcg_fini_drive(drv);
            _exit(0);
        }
        char c = 0;
        // Blocks until the child has reported, so the drive is known to be held when holder()
        // returns.
        EXPECT_EQ(read(to_parent[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        return pid;
    }
    void finish(pid_t pid, int to_child[2])
    {
        // The byte lets the child go on, and waiting for its exit ensures that it has closed the
        // drive, or died holding it, before the test continues. A crash or a nonzero exit fails
        // the test.
        char c = 'x';
        EXPECT_EQ(write(to_child[1], &c, 1), 1);
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
};

// While the child lives, the open retries with doubling waits and ends in SV_EBUSY. Once the child
// has closed the drive, the same open succeeds without any wait.
TEST_F(NvmeLock, HeldByAnotherProcess)
{
    int up[2], down[2];
    pid_t pid = holder(up, down, true);
    {
        sv_test::handle h(NVME);
        EXPECT_EQ(h.err, SV_EBUSY);
        std::vector<uint32_t> want;
        // Ten waits, 10, 20, 40 and so on up to 5120, which add up to 10 * 1023 = 10230.
        for (uint32_t w = 10; w <= 5120; w *= 2)
            want.push_back(w);
        EXPECT_EQ(sv_test::pauses(), want);
        EXPECT_EQ(sv_test::paused_total(), 10230u);
    }
    EXPECT_EQ(query(NVME).ret, 73);
    finish(pid, down);
    sv_test::record_pauses();
    sv_test::handle h(NVME);
    EXPECT_EQ(h.err, 0);
    // An NVMe drive keeps a descriptor for the lock, where a SCSI drive leaves this field at 0.
    EXPECT_GT(h->odd_device_fd, 0);
    EXPECT_TRUE(sv_test::pauses().empty());
    EXPECT_TRUE(hmon_test::file_exists(sv_test::root() + "/var/sim/drives/" + NVME + ".owner"));
}

TEST_F(NvmeLock, HolderThatDiedLeavesAStaleHold)
{
    int up[2], down[2];
    pid_t pid = holder(up, down, false);
    finish(pid, down); // exits without closing: the kernel drops the lock, the owner record stays
    sv_test::record_pauses();
    sv_test::handle h(NVME);
    EXPECT_EQ(h.err, 0);
    // One wait of 1000 and then success: the leftover owner record delays the open but does not
    // block it as a living holder does.
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{1000}));
}

// A hold by this same process does not refuse a second handle. It costs the single wait of 1000,
// as a stale hold does, and the first handle is still open meanwhile.
TEST_F(NvmeLock, SecondHandleOfThisProcess)
{
    sv_test::handle first(NVME);
    ASSERT_EQ(first.err, 0);
    sv_test::record_pauses();
    sv_test::handle second(NVME);
    EXPECT_EQ(second.err, 0);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{1000}));
}

TEST_F(NvmeLock, AlwaysHeldByOtherOwner)
{
    // Replaces the drive from the set-up with one that reports a foreign owner on every attempt.
    set_drives("[" + drive(NVME, "opal2", NVME_WWN, ", \"transport\": \"nvme\", \"faults\": {\"lockHeldByOther\": true}") + "]");
    EXPECT_EQ(query(NVME).ret, 73);
    // Just one full round of waits: a lock held elsewhere gives 73 without the query trying the
    // open again.
    EXPECT_EQ(sv_test::paused_total(), 10230u);
}

TEST_F(NvmeLock, ReleasedAtClose)
{
    {
        sv_test::handle h(NVME);
        ASSERT_EQ(h.err, 0);
    }
    // The handle's scope has ended, so its close must have removed the owner record.
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/var/sim/drives/" + NVME + ".owner"));
    int up[2], down[2];
    pid_t pid = holder(up, down, true); // the child gets it at once
    finish(pid, down);
}

// The link waits at the record's temporary name. Opening must still leave a regular file at the
// final name and must not write to the link's target.
TEST_F(NvmeLock, TheOwnerRecordIsNeverWrittenThroughALink)
{
    const std::string drives = sv_test::root() + "/var/sim/drives/";
    const std::string outside = sv_test::root() + "/outside";
    hmon_test::write_file(outside, "outside\n");
    // The folder may not exist before the first open, and the link needs it.
    std::filesystem::create_directories(drives);
    ASSERT_EQ(symlink(outside.c_str(), (drives + NVME + ".owner.tmp").c_str()), 0);
    {
        sv_test::handle h(NVME);
        ASSERT_EQ(h.err, 0);
        struct stat st;
        // lstat looks at the entry itself; stat would follow a link and report the regular file
        // behind it.
        ASSERT_EQ(lstat((drives + NVME + ".owner").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(hmon_test::read_file(outside), "outside\n");
}

// Discovery replies decoded directly.
struct discovery_case {
    const char *what;
    std::vector<uint8_t> features; // descriptors after the header
    int32_t length;                // header length field; -1: computed
    // The reply is cut or zero-filled to this size after the length field has been worked out, so
    // the two can disagree on purpose.
    size_t size;                   // reply size
    int ret;
    int type;
    bool sup, en, lk, mee;
    uint16_t base, count;
};

// The length field does not count its own four bytes: a 48-byte header and 16 bytes of descriptors
// give 64 - 4 = 60. It is worked out before the resize, so zero padding is never counted as
// descriptors.
std::vector<uint8_t> discovery_reply(const discovery_case &c)
{
    std::vector<uint8_t> r(48, 0);
    r.insert(r.end(), c.features.begin(), c.features.end());
    uint32_t len = c.length >= 0 ? (uint32_t)c.length : (uint32_t)r.size() - 4;
    r[0] = (uint8_t)(len >> 24);
    r[1] = (uint8_t)(len >> 16);
    r[2] = (uint8_t)(len >> 8);
    r[3] = (uint8_t)len;
    r.resize(c.size, 0);
    return r;
}

TEST(Discovery, Replies)
{
    const std::vector<uint8_t> tper = {0, 1, 0x10, 12, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> lock0b = {0, 2, 0x10, 12, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> opal = {0x02, 0x03, 0x10, 16, 0x10, 0x00, 0x00, 0x02, 0, 0, 4, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> ruby = {0x03, 0x04, 0x10, 16, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A Locking descriptor cut short by the end of the parameter data reads nothing past it.
    std::vector<uint8_t> cut = join({tper, {0, 2, 0x10, 12}});
    // Descriptors are applied in order and a later one can change the type: a TPer descriptor
    // after the Opal one brings it back to OPALV1, while the ComIDs already read stay. A length
    // beyond the reply is accepted and limited to what arrived, but a zero length or a reply
    // shorter than the header gives 63. Features that are not known are passed over and leave the
    // type at 0.
    const discovery_case rows[] = {
        {"TPer only", tper, -1, 512, 0, TCG_DEVICE_OPALV1, false, false, false, false, 0, 0},
        {"TPer then Opal", join({tper, lock0b, opal}), -1, 512, 0, TCG_DEVICE_OPALV2, true, true, false, true, 0x1000, 2},
        {"Opal then TPer", join({opal, tper}), -1, 512, 0, TCG_DEVICE_OPALV1, false, false, false, false, 0x1000, 2},
        {"Ruby", join({tper, ruby}), -1, 512, 0, TCG_DEVICE_RUBY, false, false, false, false, 0, 0},
        {"length past the reply", join({tper, lock0b}), 100000, 512, 0, TCG_DEVICE_OPALV1, true, true, false, true, 0, 0},
        {"zero length", tper, 0, 512, 63, 0, false, false, false, false, 0, 0},
        {"short header", {}, -1, 40, 63, 0, false, false, false, false, 0, 0},
        {"cut descriptor", cut, -1, (size_t)(48 + cut.size()), 0, TCG_DEVICE_OPALV1, false, false, false, false, 0, 0},
        {"unknown features", {0x7f, 0x7f, 0, 4, 1, 2, 3, 4}, -1, 512, 0, 0, false, false, false, false, 0, 0},
    };
    for (const auto &c : rows) {
        // A zeroed record for every row, so an expected false or 0 means that the decoder did not
        // set the field.
        tcg_drv_data_t drv = {};
        std::vector<uint8_t> reply = discovery_reply(c);
        EXPECT_EQ(process_discovery(&drv, reply.data(), (uint32_t)reply.size()), c.ret) << c.what;
        EXPECT_EQ((int)drv.odd_type, c.type) << c.what;
        EXPECT_EQ(drv.odd_locking_supported == B_TRUE, c.sup) << c.what;
        EXPECT_EQ(drv.odd_locking_enabled == B_TRUE, c.en) << c.what;
        EXPECT_EQ(drv.odd_is_locked == B_TRUE, c.lk) << c.what;
        EXPECT_EQ(drv.odd_mediaenc_enabled == B_TRUE, c.mee) << c.what;
        EXPECT_EQ(drv.odd_base_commid, c.base) << c.what;
        EXPECT_EQ(drv.odd_num_commids, c.count) << c.what;
    }
}

} // namespace
