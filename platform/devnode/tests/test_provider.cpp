// A device model for the layer's tests, loaded by name: every ioctl answers
// its command plus one, command 99 fails with EIO, and a node named
// "refuse" does not open.

#include "plat_dev.h"

#include <cerrno>
#include <cstring>

namespace {

int testdev_open(const plat_dev_node_t *node, int, const plat_dev_cred_t *, void **statep)
{
    if (strcmp(node->name, "refuse") == 0)
        return EACCES;
    *statep = nullptr;
    return 0;
}

int testdev_ioctl(void *, int cmd, intptr_t, int, const plat_dev_cred_t *, int *rvalp)
{
    if (cmd == 99)
        return EIO;
    *rvalp = cmd + 1;
    return 0;
}

int testdev_close(void *, int, const plat_dev_cred_t *) { return 0; }

const plat_dev_provider_t testdev = {"testdev", testdev_open, testdev_ioctl, testdev_close};

__attribute__((constructor)) void register_testdev()
{
    plat_dev_register(&testdev);
}

} // namespace
