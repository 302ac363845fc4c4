// mask2plen over a table of IPv4 and IPv6 masks.

#include <libinetutil.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns mask texts into socket addresses and compares what mask2plen returns with the expected
// length, or -1 for a refused mask. The helper tries IPv4 first, then IPv6, and reports a text
// that is neither as a test failure.
int plen(const std::string &text)
{
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) == 1)
        sin->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr) == 1)
        sin6->sin6_family = AF_INET6;
    else
        ADD_FAILURE() << text;
    return mask2plen(reinterpret_cast<sockaddr *>(&ss));
}

TEST(Mask2plen, ContiguousMasksAndTheRest)
{
    struct Case {
        const char *mask;
        int plen;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", 0},          {"255.0.0.0", 8},        {"255.255.255.0", 24},
        {"255.255.255.128", 25}, {"255.255.255.254", 31}, {"255.255.255.255", 32},
        {"255.255.0.255", -1},   {"255.254.255.0", -1},   {"0.0.0.1", -1},
        {"::", 0},               {"ffff:ffff:ffff:ffff::", 64},
        {"ffff:ffff:ffff:ffff:ff00::", 72},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127},
        {"ffff::1", -1},         {"fffe:ffff::", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plen(c.mask), c.plen) << c.mask;
    EXPECT_EQ(mask2plen(nullptr), -1);
    // The family alone must cause the refusal, since the rest is zero.
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_EQ(mask2plen(reinterpret_cast<sockaddr *>(&unix_family)), -1);
}

} // namespace
