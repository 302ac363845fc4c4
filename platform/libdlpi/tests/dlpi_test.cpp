// dlpi_parselink over a table of link names, good and bad.

#include <libdlpi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs every name in a table through dlpi_parselink and checks the result code, then either the
// split parts or that a rejected name left both outputs alone. A null name is tried last, outside
// the table.
TEST(DlpiParselink, ProviderAndInstance)
{
    struct Case {
        const char *name;
        int result;
        // Null in the rows for bad names, where it is not compared.
        const char *provider;
        uint_t ppa;
    };
    // The long names sit on the length limit: 31 characters fit with the NUL, 32 do not. Likewise
    // 4294967295 is the largest instance and 4294967296 is refused.
    const std::vector<Case> cases = {
        {"ixgbe0", DLPI_SUCCESS, "ixgbe", 0},
        {"igb1", DLPI_SUCCESS, "igb", 1},
        {"vlan100", DLPI_SUCCESS, "vlan", 100},
        {"haprivnet252", DLPI_SUCCESS, "haprivnet", 252},
        {"e1000g3", DLPI_SUCCESS, "e1000g", 3},
        {"net_a.b7", DLPI_SUCCESS, "net_a.b", 7},
        {"x4294967295", DLPI_SUCCESS, "x", 4294967295u},
        {"abcdefghijabcdefghijabcdefghij1", DLPI_SUCCESS, "abcdefghijabcdefghijabcdefghij", 1},
        {"x4294967296", DLPI_EBADLINK, nullptr, 0},
        {"abcdefghijabcdefghijabcdefghij12", DLPI_EBADLINK, nullptr, 0},
        {"ixgbe", DLPI_EBADLINK, nullptr, 0},
        {"0", DLPI_EBADLINK, nullptr, 0},
        {"", DLPI_EBADLINK, nullptr, 0},
        {"1ixgbe0", DLPI_EBADLINK, nullptr, 0},
        {"vlan0100", DLPI_EBADLINK, nullptr, 0},
        {"vlan100:1", DLPI_EBADLINK, nullptr, 0},
        {"ix-gbe0", DLPI_EBADLINK, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so a write before a rejection shows up.
        char provider[DLPI_LINKNAME_MAX] = "untouched";
        uint_t ppa = 12345;
        EXPECT_EQ(dlpi_parselink(c.name, provider, &ppa), c.result) << c.name;
        if (c.result == DLPI_SUCCESS) {
            EXPECT_STREQ(provider, c.provider) << c.name;
            EXPECT_EQ(ppa, c.ppa) << c.name;
        } else {
            EXPECT_STREQ(provider, "untouched") << c.name;
            EXPECT_EQ(ppa, 12345u) << c.name;
        }
    }
    // Can stay uninitialised: the null check returns before either is used.
    char provider[DLPI_LINKNAME_MAX];
    uint_t ppa;
    EXPECT_EQ(dlpi_parselink(nullptr, provider, &ppa), DLPI_EINVAL);
}

} // namespace
