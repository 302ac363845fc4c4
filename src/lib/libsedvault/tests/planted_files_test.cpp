// Something else than a file at the key file's or the status cache's name:
// a FIFO (whose open waits for a writer that never comes) or a link to a
// good copy of the file elsewhere. No call hangs on it and none follows
// it: reads fail as for an unreadable file, writes never go through it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "status_cache.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

namespace fs = std::filesystem;

const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const uint64_t OPAL_WWN = 0x5000C500A1B2C3D4ULL;
const char *const SAS = "c0t5000CCA2A1B2C001d0";

std::string key_path()
{
    return sv_test::root() + "/root/.key";
}

std::string cache_path()
{
    return sv_test::root() + "/etc/diskencryption/status_file";
}

enum class planted { fifo, link };

const char *name_of(planted what)
{
    return what == planted::fifo ? "a FIFO" : "a link";
}

// Moves the file at path to copy and puts what in its place (a link points to the copy).
void plant(const std::string &path, planted what, const std::string &copy)
{
    fs::rename(path, copy);
    if (what == planted::fifo)
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
        fs::create_symlink(copy, path);
}

// Whether what is still at path, as it was planted.
bool still_there(const std::string &path, planted what)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (what == planted::fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
}

// The names in a folder that start with prefix.
size_t count_named(const std::string &dir, const std::string &prefix)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        n += e.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

class PlantedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcg_debug_stat_auth_test = B_TRUE;
        std::string pin = sv_test::hex(sv_test::pin_of(0, OPAL_WWN));
        std::string owned = ", \"owned\": {\"pin\": \"" + pin + "\"}";
        sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4", owned) + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001") + "]");
    }
};

TEST_F(PlantedFiles, AtTheKeyFile)
{
    for (planted what : {planted::fifo, planted::link}) {
        SCOPED_TRACE(name_of(what));
        sv_test::standard_key_file();
        uint8_t p[TCG_KEY_LEN];
        auto read_p = [&] { return tcg_get_master_key(p, nullptr, 0); };
        auto status = [] { return sv_test::query(OPAL).ret; };
        auto write = [] {
            tcg_change change(tcg_change::keys_only);
            return tcg_update_key_file(B_FALSE, sv_test::counting_pin(7).data(), sv_test::counting_pin(8).data(),
                                       nullptr, 0);
        };
        ASSERT_EQ(read_p(), 0); // the regular file serves
        ASSERT_EQ(status(), 0);
        std::string copy = sv_test::root() + "/key.copy", good = hmon_test::read_file(key_path());
        plant(key_path(), what, copy);

        // Something is there: no missing key file (which would make a new key), but one that cannot be read.
        EXPECT_FALSE(tcg_keyfile_empty());
        EXPECT_EQ(hmon_test::without_hanging(read_p, key_path()), std::optional<int>(-1));
        EXPECT_EQ(hmon_test::without_hanging(status, key_path()), std::optional<int>(TCGSTATUS_KEYFILE_READ_FAILED));
        // A write cannot keep the old file first, so it replaces nothing.
        EXPECT_EQ(hmon_test::without_hanging(write, key_path()), std::optional<int>(1));
        EXPECT_EQ(hmon_test::without_hanging(libsedvault_create_keyfile, key_path()), std::optional<int>(1));

        EXPECT_TRUE(still_there(key_path(), what));
        EXPECT_EQ(hmon_test::read_file(copy), good);
        EXPECT_EQ(count_named(sv_test::root() + "/root", ".key"), 1u) << "no temporary stays";
        EXPECT_EQ(count_named(sv_test::root() + "/etc/diskencryption", ".key."), 0u) << "no backup";
    }
}

TEST_F(PlantedFiles, AtTheStatusCache)
{
    for (planted what : {planted::fifo, planted::link}) {
        SCOPED_TRACE(name_of(what));
        sv_test::standard_key_file();
        ASSERT_EQ(libsedvault_create_cachefile(), 0);
        auto cached = [] {
            sv_test::handle h(SAS);
            boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
            return h.err != 0 ? -2 : tcg_get_authorization_status_from_cachefile(h.drv, &sup, &en, &lk);
        };
        auto change_of_drives = [] {
            tcg_change change(tcg_change::drives);
            return change.held() ? change.done(0) : -2;
        };
        ASSERT_EQ(cached(), 0); // the regular file answers
        std::string copy = sv_test::root() + "/status_file.copy", good = hmon_test::read_file(cache_path());
        plant(cache_path(), what, copy);

        // No cache: nothing answers from it, and a change of drives leaves it where it is.
        EXPECT_EQ(hmon_test::without_hanging(libsedvault_cachefile_exists, cache_path()), std::optional<int>(-1));
        EXPECT_EQ(hmon_test::without_hanging(cached, cache_path()), std::optional<int>(-1));
        EXPECT_EQ(hmon_test::without_hanging(change_of_drives, cache_path()), std::optional<int>(0));
        EXPECT_TRUE(still_there(cache_path(), what));
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache_path() + ".stale")));
        // A refresh puts a file of its own in its place.
        EXPECT_EQ(hmon_test::without_hanging(libsedvault_refresh_cachefile, cache_path()), std::optional<int>(0));
        struct stat st;
        ASSERT_EQ(lstat(cache_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(cached(), 0);
        EXPECT_EQ(hmon_test::read_file(copy), good);
        EXPECT_EQ(count_named(sv_test::root() + "/etc/diskencryption", "status_file.tmp."), 0u);
    }
}

} // namespace
