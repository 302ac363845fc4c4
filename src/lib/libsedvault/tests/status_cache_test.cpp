// The status of every drive and the status cache file: what each kind of
// drive leaves in the list and in the file, the file's name and mode, and
// the reader's refusals.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <libnvpair.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "status_cache.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const char *const PLAIN = "c0t5000CCA2A1B2C002d0";
const char *const SAS = "c0t5000CCA2A1B2C001d0";

// The file lies in the directory that standard_key_file() clears, so a fixture test starts without
// a cache.
std::string cache_path()
{
    return sv_test::root() + "/etc/diskencryption/status_file";
}

// Each test gets a new key file and one drive of each family, which the tests expect to be
// reported as type 2 for opal2, 0 for none and 1 for enterprise.
class StatusCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcg_debug_stat_auth_test = B_TRUE;
        sv_test::standard_key_file();
        sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," +
                            sv_test::drive(PLAIN, "none", "5000CCA2A1B2C002") + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001") + "]");
    }
};

// Follows the cache file from absent to created to refreshed, then unpacks it to check its modes,
// its entries and the exact members of one entry.
TEST_F(StatusCache, CreateOnceThenRefresh)
{
    // SetUp has already made this directory for the key file. Removing it means the mode checked
    // below is that of a directory made by the cache code.
    fs::remove_all(sv_test::root() + "/etc/diskencryption");
    EXPECT_EQ(libsedvault_cachefile_exists(), -1);
    EXPECT_EQ(libsedvault_create_cachefile(), 0);
    EXPECT_EQ(libsedvault_cachefile_exists(), 0);
    // An existing file is reported as 1, apart from the 0 of a fresh creation, while a refresh
    // over it returns 0.
    EXPECT_EQ(libsedvault_create_cachefile(), 1);
    EXPECT_EQ(libsedvault_refresh_cachefile(), 0);
    struct stat st, dir;
    ASSERT_EQ(stat(cache_path().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((sv_test::root() + "/etc/diskencryption").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    std::string text = hmon_test::read_file(cache_path());
    nvlist_t *nvl = nullptr;
    ASSERT_EQ(nvlist_unpack(text.data(), text.size(), &nvl, 0), 0);
    nvlist_t *d = nullptr;
    EXPECT_EQ(nvlist_lookup_nvlist(nvl, (std::string("/dev/rdsk/") + OPAL + "p0").c_str(), &d), 0);
    EXPECT_EQ(nvlist_lookup_nvlist(nvl, (std::string("/dev/rdsk/") + SAS + "p0").c_str(), &d), 0);
    // The drive without support gets no entry in the file, although the list for callers in the
    // next test does include it.
    EXPECT_NE(nvlist_lookup_nvlist(nvl, (std::string("/dev/rdsk/") + PLAIN + "p0").c_str(), &d), 0);
    // The starting values differ from the expected 0 and 2, so a lookup that writes nothing cannot
    // pass.
    int32_t status = -1, type = 0;
    // Looked up again because d was last used for the other drives. It points into nvl, so only
    // nvl is freed.
    ASSERT_EQ(nvlist_lookup_nvlist(nvl, (std::string("/dev/rdsk/") + OPAL + "p0").c_str(), &d), 0);
    EXPECT_EQ(nvlist_lookup_int32(d, "status", &status), 0);
    EXPECT_EQ(nvlist_lookup_int32(d, "type", &type), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(type, 2);
    std::vector<std::string> names;
    for (nvpair_t *p = nvlist_next_nvpair(d, nullptr); p; p = nvlist_next_nvpair(d, p))
        names.push_back(nvpair_name(p));
    // Comparing the whole vector fixes the order of the members and rules out extra ones.
    EXPECT_EQ(names, (std::vector<std::string>{"auth-supported", "auth-enabled", "locked", "type", "status"}));
    nvlist_free(nvl);
}

TEST_F(StatusCache, EveryDriveForTheCaller)
{
    drive_auth_status_t *all = nullptr;
    int n = libsedvault_get_authorization_status_all(&all);
    ASSERT_EQ(n, 3);
    // Keyed by name so that the checks do not depend on the order of the array. The copies share
    // their das_dname pointers with it, so those must not be read once the names are freed.
    std::map<std::string, drive_auth_status_t> by;
    for (int i = 0; i < n; i++) {
        by[all[i].das_dname] = all[i];
    }
    // A drive that cannot be queried still has its place in the list: its own code is in
    // das_auth_ret, while the call as a whole returns the count.
    EXPECT_EQ(by[PLAIN].das_auth_ret, 69);
    EXPECT_EQ(by[PLAIN].das_type, 0);
    EXPECT_FALSE(by[PLAIN].das_sup);
    EXPECT_EQ(by[OPAL].das_auth_ret, 0);
    EXPECT_TRUE(by[OPAL].das_sup);
    EXPECT_EQ(by[OPAL].das_type, 2);
    EXPECT_EQ(by[SAS].das_type, 1);
    // The caller owns the array and each name in it, so the names go first, while the array can
    // still be read.
    for (int i = 0; i < n; i++)
        free(all[i].das_dname);
    free(all);
    sv_test::set_drives("[]");
    // A pointer that is not null, and is never followed, shows that the call itself stores null
    // when there are no drives.
    all = reinterpret_cast<drive_auth_status_t *>(1);
    EXPECT_EQ(libsedvault_get_authorization_status_all(&all), 0);
    EXPECT_EQ(all, nullptr);
}

// Needs no fixture: the reader gets packed images straight from memory. Each row pairs an image
// with the status and support flag it must give.
TEST(CacheEntries, Reader)
{
    const char *key = "/dev/rdsk/c1d0p0";
    // Packs a list whose one member, under key, is the inner list that add fills.
    // nvlist_add_nvlist copies the inner list, so it is freed at once.
    auto entry = [&](std::function<void(nvlist_t *)> add) {
        return sv_test::packed([&](nvlist_t *l) {
            nvlist_t *d = nullptr;
            nvlist_alloc(&d, NV_UNIQUE_NAME, 0);
            add(d);
            nvlist_add_nvlist(l, key, d);
            nvlist_free(d);
        });
    };
    bytes good = entry([](nvlist_t *d) {
        nvlist_add_boolean_value(d, "auth-supported", B_TRUE);
        nvlist_add_boolean_value(d, "auth-enabled", B_TRUE);
        nvlist_add_boolean_value(d, "locked", B_FALSE);
        nvlist_add_int32(d, "type", 1);
        nvlist_add_int32(d, "status", 0);
    });
    // Expected to return -1 yet still report support: a missing status does not hold back the
    // flags that were found.
    bytes no_status = entry([](nvlist_t *d) { nvlist_add_boolean_value(d, "auth-supported", B_TRUE); });
    // Members of the wrong type are passed over, not converted: the integer 1 does not count as
    // support, while the valid status of 65 is still returned.
    bytes wrong_types = entry([](nvlist_t *d) {
        nvlist_add_int32(d, "auth-supported", 1);
        nvlist_add_string(d, "locked", "yes");
        nvlist_add_int32(d, "status", 65);
    });
    bytes string_status = entry([](nvlist_t *d) { nvlist_add_string(d, "status", "0"); });
    bytes not_a_list = sv_test::packed([&](nvlist_t *l) { nvlist_add_int32(l, key, 0); });
    bytes garbage(200, 0x41);
    const struct {
        const char *what;
        const bytes &img;
        int status;
        bool sup;
    } rows[] = {
        {"a good entry", good, 0, true},
        {"no status", no_status, -1, true},
        {"members of other types", wrong_types, 65, false},
        {"a status that is text", string_status, -1, false},
        {"an entry that is no list", not_a_list, -1, false},
        {"garbage", garbage, -1, false},
    };
    for (const auto &r : rows) {
        // Support starts as false, so a true result can only have come from the entry.
        boolean_t sup = B_FALSE, en = B_FALSE, lk = B_TRUE;
        EXPECT_EQ(tcg_cache_entry(r.img.data(), r.img.size(), key, &sup, &en, &lk), r.status) << r.what;
        EXPECT_EQ(sup == B_TRUE, r.sup) << r.what;
    }
    boolean_t a, b, c;
    // A sound image without the key asked for gives the same -1 as a damaged one.
    EXPECT_EQ(tcg_cache_entry(good.data(), good.size(), "/dev/rdsk/c2d0p0", &a, &b, &c), -1);
    // Cutting three bytes off the end must make the whole image unreadable, even though the
    // entry's start is intact.
    EXPECT_EQ(tcg_cache_entry(good.data(), good.size() - 3, key, &a, &b, &c), -1);
}

} // namespace
