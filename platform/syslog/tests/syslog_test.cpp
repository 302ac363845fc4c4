// System-log lines under this process's machine root: the priority in
// front, the header, one line per message whatever its line feeds, %m, and
// a file that is only ever appended to.

#include "plat_syslog.h"

#include <plat_root.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

const std::string &root = hmon_test::process_machine_root();

std::string messages()
{
    return hmon_test::read_file(std::string(plat_root()) + "/var/adm/messages");
}

TEST(Syslog, OneLinePerMessageWithItsPriority)
{
    hmon_test::write_file(std::string(plat_root()) + "/var/adm/messages", "<6>kernel line before\n");
    plat_syslog(LOG_LOCAL7 | LOG_INFO, "%s: cmd: %xh, ret: %d\n", "fn", 0x52000001, -1);
    plat_syslog(LOG_DAEMON | LOG_ERR, "two\nlines\n\n");
    errno = ENOENT;
    plat_syslog(LOG_LOCAL7 | LOG_INFO, "open failed: %m");
    std::string big(2000, 'x');
    plat_syslog(LOG_LOCAL7 | LOG_INFO, "%s", big.c_str());

    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    std::string head = std::string(" ") + host + " " + program_invocation_short_name + "[" + std::to_string(getpid()) + "]: ";
    const std::pair<const char *, std::string> expect[] = {
        {"<190>", "fn: cmd: 52000001h, ret: -1"},
        {"<27>", "two lines"},
        {"<190>", "open failed: No such file or directory"},
        {"<190>", big},
    };
    std::string text = messages();
    ASSERT_EQ(text.rfind("<6>kernel line before\n", 0), 0u) << text;
    size_t pos = text.find('\n') + 1;
    for (const auto &[pri, message] : expect) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << text;
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ASSERT_EQ(line.rfind(pri, 0), 0u) << line;
        // "Mmm dd hh:mm:ss" in local time, then the host, the program and its pid.
        std::string stamp = line.substr(std::strlen(pri), 15);
        struct tm tm {};
        EXPECT_NE(strptime(stamp.c_str(), "%b %e %H:%M:%S", &tm), nullptr) << line;
        EXPECT_EQ(line.substr(std::strlen(pri) + 15), head + message);
    }
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(errno, ENOENT);  // the caller's errno survives
}

} // namespace
