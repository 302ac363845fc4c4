// The network file of a test process's own machine root, for the tests of
// the libraries that read it. The root comes from process_machine_root(),
// set before any test runs; a file is replaced by rename, as a test
// changing a running machine would.
#ifndef NETWORK_MACHINE_H
#define NETWORK_MACHINE_H

#include <plat_root.h>

#include "hmon_test.h"

#include <string>

namespace network_machine {

[[maybe_unused]] inline const std::string &machine_root = hmon_test::process_machine_root();

inline std::string network_file()
{
    return std::string(plat_root()) + "/platform/network.json";
}

inline void write_network(const std::string &content)
{
    hmon_test::write_file(network_file(), content);
}

} // namespace network_machine

#endif
