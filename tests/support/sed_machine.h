/*
 * A machine root of simulated self-encrypting drives for end-to-end tests
 * of sedvaultctl: the drives file, its device nodes, and the tool run as a
 * child process with its secrets on standard input.
 */
#ifndef SED_MACHINE_H
#define SED_MACHINE_H

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace hmon_test {

/* One drive of drives.json; more holds further members (", \"ssd\": true"). */
inline std::string sed_drive(const std::string &ctd, const std::string &family, const std::string &wwn,
                             const std::string &more = "")
{
    return "{\"ctd\": \"" + ctd + "\", \"family\": \"" + family + "\", \"wwn\": \"" + wwn + "\"" + more + "}";
}

class SedMachine : public ::testing::Test {
protected:
    /* A new drives file (a JSON array of drives), fresh drive state and nodes. */
    void machine(const std::string &drives)
    {
        drives_file(drives);
        std::filesystem::remove_all(root.at("var/sim"));
        auto [rc, out] = run({build_path("bin/simctl"), "drive", "nodes"}, env());
        ASSERT_EQ(rc, 0) << out;
    }
    /* The drives file alone: the drives keep their state (a fault switch or latency changed). */
    void drives_file(const std::string &drives)
    {
        root.write("platform/drives.json", "{\"hostid\": \"0x8a3f1c02\", \"drives\": " + drives + "}\n");
    }
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const
    {
        more["PLATFORM_ROOT"] = root.path();
        return more;
    }
    std::pair<int, std::string> ctl(std::vector<std::string> args, std::map<std::string, std::string> more = {},
                                    const std::string &input = "")
    {
        args.insert(args.begin(), build_path("bin/sedvaultctl"));
        return run(args, env(more), 30000ms, input);
    }
    std::pair<int, std::string> simctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), build_path("bin/simctl"));
        return run(args, env());
    }
    MachineRoot root;
};

} // namespace hmon_test

#endif
