// The library's small services: status texts, open results as statuses,
// buffer growth, the hex dump, the controller number and the debug log's
// set-up.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "slice.h"
#include "tcg_debug.h"
#include "tcg_errno.h"

namespace {

// Numbers from the gaps between known codes and just past both ends (-1, 20, 62, 74, 162) must
// give the fallback text, not null and not a neighbour's text.
TEST(StatusText, EveryRowAndUnknownCodes)
{
    const struct {
        int code;
        const char *text;
    } rows[] = {
        {0, "Success"},          {1, "Not Authorized"},        {3, "Sec Provider Busy"},
        {7, "No Sessions Available"}, {11, "Invalid Method"},  {18, "Authority Locked Out"},
        {19, "No Data In Reply"}, {63, "General Failure"},      {64, "Resv Conflict"},
        {65, "Keyfile Empty"},   {67, "Zero WWN"},              {68, "Keyfile Read Failed"},
        {69, "Not Supported"},   {73, "Resource Busy"},         {80, "Invalid Device"},
        {83, "Device Not Ready"}, {160, "Reply Too Small"},     {161, "Security Protocol Failure"},
        {20, "Unknown Error Code"}, {62, "Unknown Error Code"}, {74, "Unknown Error Code"},
        {-1, "Unknown Error Code"}, {162, "Unknown Error Code"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(libsedvault_tcg_status_string(r.code), r.text) << r.code;
}

// SV_EBUSY and SV_ETXTBSY share status 73, while SV_ENOENT, SV_EIO and the made-up 999 all end in
// 63, the status of an error without one of its own.
TEST(StatusText, OpenResultsMapToStatuses)
{
    const struct {
        int err, status;
    } rows[] = {
        {0, 0},          {SV_EPERM, 72},   {SV_EAGAIN, 83}, {SV_EACCES, 64}, {SV_EBUSY, 73},
        {SV_ETXTBSY, 73}, {SV_EIDRM, 67},  {SV_ENOTSUP, 69}, {SV_ENOENT, 63}, {SV_EIO, 63}, {999, 63},
    };
    for (const auto &r : rows)
        EXPECT_EQ(err_to_tcg_status_code(r.err), r.status) << r.err;
}

// Capacity changes only when the content no longer fits, and then to the next multiple of 1024:
// 512 + 1 = 513 gives 1024 and 1024 + 1025 = 2049 gives 3072, but 8 bytes put into an empty slice
// of 8 leave it at 8. The flag decides whether the created size already counts as content.
TEST(Slice, GrowsToMultiplesOf1024)
{
    const struct {
        uint32_t size;
        slice_flag_t flag;
        uint32_t append;
        uint32_t len, capacity;
    } rows[] = {
        {512, SET_LENGTH_TO_SIZE, 1, 513, 1024},
        {8, SET_LENGTH_TO_ZERO, 600, 600, 1024},
        {8, SET_LENGTH_TO_ZERO, 8, 8, 8},
        {1024, SET_LENGTH_TO_SIZE, 1025, 2049, 3072},
        {0, SET_LENGTH_TO_ZERO, 0, 0, 0},
    };
    for (const auto &r : rows) {
        slice_t *s = slice_create(r.size, r.flag);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> bytes(r.append, 0xAB);
        ASSERT_TRUE(slice_append(s, bytes.data(), r.append));
        EXPECT_EQ(slice_len(s), r.len) << r.size << "+" << r.append;
        EXPECT_EQ(s->s_allocated_size, r.capacity) << r.size << "+" << r.append;
        // The write position must sit just past the content, also after an append that had to
        // enlarge the capacity.
        EXPECT_EQ(s->s_cp, s->s_base + s->s_len);
        // With nothing appended to an empty slice there is no last byte to look at.
        if (r.append != 0) {
            EXPECT_EQ(slice_data(s)[slice_len(s) - 1], 0xAB);
        }
        slice_destroy(s);
    }
}

TEST(Slice, FieldsAreBigEndian)
{
    slice_t *s = slice_create(8, SET_LENGTH_TO_SIZE);
    slice_uint_at(s, 0x01020304, 0);
    slice_ushort_at(s, 0x0506, 4);
    slice_uint_at(s, 0xdeadbeef, 6); // would run past the content: ignored
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(0, memcmp(slice_data(s), want, 8));
    // Takes three bytes from offset 1 (02 03 04), the first being the most significant.
    EXPECT_EQ(data_to_uint(slice_data(s), 1, 3), 0x020304u);
    // A flush drops the content but keeps the capacity of 8.
    slice_flush(s);
    EXPECT_EQ(slice_len(s), 0u);
    EXPECT_EQ(s->s_allocated_size, 8u);
    slice_destroy(s);
}

// The dump as text, through a temporary stream.
std::string dump(const std::vector<uint8_t> &bytes, const char *indent = "")
{
    FILE *saved = tcg_dbg_file;
    char *text = nullptr;
    size_t len = 0;
    tcg_dbg_file = open_memstream(&text, &len);
    tcg_dump_memory(bytes.data(), (uint32_t)bytes.size(), indent);
    // The stream's text pointer and length are only dependable after a flush or close, so the
    // close comes before they are read. The buffer then belongs to this function, which frees it.
    fclose(tcg_dbg_file);
    tcg_dbg_file = saved;
    std::string out(text, len);
    free(text);
    return out;
}

// Sixteen bytes make a line, in groups of four. A short last line is padded so that its text
// column lines up with the lines above: 8 hex characters and 32 spaces take the same 40 places as
// 35 and 5.
TEST(Dump, LinesGroupsAndZeroRuns)
{
    std::vector<uint8_t> twenty(20);
    for (size_t i = 0; i < twenty.size(); i++)
        twenty[i] = (uint8_t)('A' + i);
    EXPECT_EQ(dump(twenty, "  "),
              "  00: 41424344 45464748 494a4b4c 4d4e4f50     ABCDEFGHIJKLMNOP\n"
              "  10: 51525354                                QRST\n");

    // Six bytes print as 14 characters of hex, so 22 spaces fill the 36-character hex column
    // before the 4 that separate it from the text. Only 0x20 and 0x31 are printable; the other
    // four bytes become dots.
    std::vector<uint8_t> odd = {0x00, 0x7f, 0x20, 0x31, 0xff, 0x0a};
    EXPECT_EQ(dump(odd), "00: 007f2031 ff0a " + std::string(22 + 4, ' ') + ".. 1..\n");

    // Three zero lines: the first is printed, the second becomes the dotted mark, and the third is
    // printed because it ends the dump.
    std::vector<uint8_t> zeros(48);
    EXPECT_EQ(dump(zeros), "00: 00000000 00000000 00000000 00000000     ................\n"
                           "        ....\n"
                           "20: 00000000 00000000 00000000 00000000     ................\n");

    // Above 256 bytes the offsets take four digits. The zero lines run from 0x10 to 0x110, and
    // only the first is shown; the last line starts at 0x120 = 288 and holds 12 bytes, ending in
    // the 2 at index 299.
    std::vector<uint8_t> big(300);
    big[0] = 1;
    big[299] = 2;
    std::string d = dump(big);
    EXPECT_EQ(d.substr(0, 6), "0000: ");
    EXPECT_NE(d.find("0010: 00000000"), std::string::npos); // the first zero line of the run
    EXPECT_EQ(d.find("0020: "), std::string::npos);
    EXPECT_NE(d.find("        ....\n0120: 00000000 00000000 00000002 "), std::string::npos);
}

// A valid environment value wins over the file, so "0" beats a file that says 1. An invalid one
// ("2", "abc") counts as unset and the file decides; there the line with 7 is passed over and the
// later line with 1 is used. With no usable value the number is 0.
TEST(NodeId, EnvironmentThenConfigurationFile)
{
    const std::string conf = sv_test::root() + "/etc/orva/conf/orva.conf";
    const struct {
        const char *env;      // null: unset
        const char *file;     // null: no file
        int want;
    } rows[] = {
        {nullptr, nullptr, 0},
        {"1", nullptr, 1},
        {"0", "appliance.controller.no=1\n", 0},
        {"2", nullptr, 0},
        {"2", "x=1\nappliance.controller.no=7\nappliance.controller.no=1\n", 1},
        {"abc", "appliance.controller.no=0\n", 0},
        {nullptr, "appliance.controller.no=1\n", 1},
    };
    for (const auto &r : rows) {
        if (r.env)
            setenv("CONTROLLER_NO", r.env, 1);
        else
            unsetenv("CONTROLLER_NO");
        std::filesystem::remove(conf);
        if (r.file) {
            std::filesystem::create_directories(sv_test::root() + "/etc/orva/conf");
            hmon_test::write_file(conf, r.file);
        }
        // The number found earlier must be dropped, or a row would be answered with the previous
        // row's result.
        tcg_forget_node_id();
        EXPECT_EQ(getNodeId(), r.want) << (r.env ? r.env : "-") << " / " << (r.file ? r.file : "-");
    }
    // A FIFO in the file's place is never waited on: no number, as without a file.
    std::filesystem::remove(conf);
    ASSERT_EQ(mkfifo(conf.c_str(), 0644), 0);
    tcg_forget_node_id();
    EXPECT_EQ(getNodeId(), 0);
    std::filesystem::remove(conf);
    // Leaves no variable and no remembered number behind for later tests in this process.
    unsetenv("CONTROLLER_NO");
    tcg_forget_node_id();
}

TEST(DebugLog, InvalidOutputValue)
{
    setenv("TCG_DEBUG_OUTPUT", "3", 1);
    // The capture has to be in place before the set-up, which is what writes the message.
    hmon_test::StderrCapture err;
    tcg_debug_init();
    EXPECT_EQ(err.text(), "libsedvault: invalid TCG_DEBUG_OUTPUT (0=none, 1=stdout, 2=log file)\n");
    EXPECT_EQ(tcg_debug_output, 0);
    EXPECT_EQ(tcg_dbg_file, nullptr);
}

TEST(DebugLog, LeaveOpenSessionAndNoAuthTest)
{
    setenv("TCG_DEBUG_LEAVE_OPEN_SESSION", "2", 1);
    setenv("TCG_DEBUG_NO_AUTHTEST", "", 1);
    setenv("TCG_DEBUG_SESSION_MSDELAY", "15", 1);
    tcg_debug_init();
    EXPECT_EQ(tcg_debug_leave_open_session, 2);
    EXPECT_FALSE(tcg_debug_retry_busy_on_get_status);
    EXPECT_FALSE(tcg_debug_stat_auth_test);
    EXPECT_EQ(tcg_debug_session_msdelay, 15);
}

// The library puts the process number at the end of the file name; the test runs in the same
// process, so getpid() gives the same name.
std::string log_name(const char *dir)
{
    return sv_test::root() + dir + "/libsedvault.log." + std::to_string(getpid());
}

TEST(DebugLog, FileInTheApplianceLogFolderWithMode0600)
{
    std::filesystem::create_directories(sv_test::root() + "/var/log/morvek/encryption");
    setenv("TCG_DEBUG_OUTPUT", "2", 1);
    tcg_debug_init();
    ASSERT_EQ(tcg_debug_output, 2);
    tcg_debug_printf("hello %d\n", 7);
    // The file is read only after the log is shut down, so that text still held in the stream's
    // buffer has reached it.
    tcg_debug_fini();
    std::string path = log_name("/var/log/morvek/encryption");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison as well as the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = hmon_test::read_file(path);
    EXPECT_NE(text.find(":(" + std::to_string(getpid()) + "/"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "hello 7\n");
}

TEST(DebugLog, TemporaryFolderWithoutTheLogFolder)
{
    // An earlier test may have created the log folder; with it present the file would not go to
    // /tmp.
    std::filesystem::remove_all(sv_test::root() + "/var/log/morvek/encryption");
    std::filesystem::create_directories(sv_test::root() + "/tmp");
    setenv("TCG_DEBUG_OUTPUT", "2", 1);
    tcg_debug_init();
    ASSERT_EQ(tcg_debug_output, 2);
    tcg_debug_fini();
    EXPECT_TRUE(hmon_test::file_exists(log_name("/tmp")));
}

// Whatever already has the log file's name, the set-up must fail with errno 17 (file exists) and
// leave output off, without following the link, waiting on the FIFO or adding to the file.
TEST(DebugLog, PlantedLinkOrFifoAndExistingFileAreLeftAlone)
{
    std::filesystem::create_directories(sv_test::root() + "/tmp");
    std::filesystem::remove_all(sv_test::root() + "/var/log/morvek/encryption");
    std::string victim = sv_test::root() + "/victim";
    hmon_test::write_file(victim, "precious\n", 0644);
    std::string path = log_name("/tmp");
    enum class planted { link, fifo, file };
    for (planted what : {planted::link, planted::fifo, planted::file}) {
        // Removes the entry itself: for the link of the first round this leaves the victim file in
        // place.
        std::filesystem::remove(path);
        if (what == planted::link)
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        else if (what == planted::fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            hmon_test::write_file(path, "someone's file\n", 0644);
        setenv("TCG_DEBUG_OUTPUT", "2", 1);
        hmon_test::StderrCapture err;
        tcg_debug_init();
        std::string text = err.text();
        EXPECT_EQ(tcg_debug_output, 0);
        // The message gives the path without the simulated machine's root, although the file lies
        // below it.
        EXPECT_EQ(text, "libsedvault: Log file /tmp/libsedvault.log." + std::to_string(getpid()) +
                            " open failed. errno=" + std::to_string(17) + "\n");
    }
    EXPECT_EQ(hmon_test::read_file(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // A mode of 0600 here would mean that the log's permissions had been applied through the link.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(hmon_test::read_file(path), "someone's file\n");
}

} // namespace
