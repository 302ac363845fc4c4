// authority_json against a machine root holding the daemon's configuration
// file. The machine root is fixed on first use, so every test of this binary
// shares one root made before any test runs, and each writes the file it
// needs.

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libhmond.h"
#include "protocol_codec_internal.h"

namespace {

const std::string &machine_root = hmon_test::process_machine_root();

std::string at(const char *rel)
{
    return machine_root + "/" + rel;
}

const char *CONFIG = "etc/hmond_config.json";

std::string authority_for(const char *server)
{
    hmondp::json_ptr js(authority_json(server));
    if (!js)
        return "<none>";
    return json_is_string(js.get()) ? json_string_value(js.get()) : "<not a string>";
}

TEST(Authority, LocalServersGetTheConfiguredToken)
{
    hmon_test::write_file(at(CONFIG),
                   R"({"hmondUUID":"u-1","authority":"a1b2c3d4-token","bindAddrs":["127.0.0.1"]})",
                   0600);
    struct row {
        const char *server;
        bool local;
    } rows[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[::1]", true},
        {"[127.0.0.1]", true},
        {"[127.3.4.5]", true},
        {"remotehost", false},
        {"peer-b.example", false},
        {"10.0.0.1", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"::2", false},
        {"[::1", false},
        {"::1]", false},
        {"", false},
        {"localhost2", false},
        {"127.0.0.1:5555", false},
        {nullptr, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(authority_for(r.server), r.local ? "a1b2c3d4-token" : "<none>")
            << (r.server ? r.server : "(null)");
}

TEST(Authority, NoTokenWithoutAStringInAReadableFile)
{
    struct row {
        const char *what;
        const char *content;   // nullptr: no file
    } rows[] = {
        {"no file", nullptr},
        {"no authority member", R"({"hmondUUID":"u-1"})"},
        {"authority not a string", R"({"authority":1234})"},
        {"authority null", R"({"authority":null})"},
        {"syntax error", R"({"authority":"tok")"},
        {"not an object", R"(["authority","tok"])"},
    };
    for (const row &r : rows) {
        // The root is shared, so a file from an earlier row or test may still be there; the "no
        // file" row has to remove it.
        if (r.content != nullptr)
            hmon_test::write_file(at(CONFIG), r.content, 0600);
        else
            unlink(at(CONFIG).c_str());
        EXPECT_EQ(authority_for("localhost"), "<none>") << r.what;
    }
}

TEST(Authority, FollowsTheFileAsItChanges)
{
    hmon_test::write_file(at(CONFIG), R"({"authority":"first"})", 0600);
    EXPECT_EQ(authority_for("127.0.0.1"), "first");
    // Rewrites the file within the same process, so a token kept from the first call would fail
    // the second expectation.
    hmon_test::write_file(at(CONFIG), R"({"authority":"second"})", 0600);
    EXPECT_EQ(authority_for("127.0.0.1"), "second");
}

} // namespace
