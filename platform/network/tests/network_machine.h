// The network file of a test process's own machine root, for the tests of
// the libraries that read it. The root comes from process_machine_root(),
// set before any test runs; a file is replaced by rename, as a test
// changing a running machine would.
#ifndef NETWORK_MACHINE_H
#define NETWORK_MACHINE_H

#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace network_machine {

[[maybe_unused]] inline const std::string &machine_root = hmon_test::process_machine_root();

inline std::string network_file()
{
    return std::string(plat_root()) + "/platform/network.json";
}

inline void write_network(const std::string &content)
{
    std::filesystem::create_directories(std::string(plat_root()) + "/platform");
    std::string tmp = network_file() + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << content;
    ASSERT_EQ(std::rename(tmp.c_str(), network_file().c_str()), 0);
}

} // namespace network_machine

#endif
