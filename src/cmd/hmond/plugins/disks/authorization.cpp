// The self-encrypting drive's authorization status, asked of libsedvault by
// the drive's ctd name: the device path's last component, cut before its
// last 'p' (".../c0t5000CCA2A1B2C001d0p0" gives "c0t5000CCA2A1B2C001d0").
// A drive whose status cannot be read keeps "authorization" null, with no
// error: most drives have no security protocols.

#include "disks_plugin.h"

#include <libsedvault.h>

#include <errno.h>
#include <string.h>

#include <string>

void authorization_status_json(json_t *disk, const char *device, hmond_error_stack_t *stack)
{
    const char *slash = strrchr(device, '/');
    std::string ctd = slash != nullptr ? slash + 1 : device;
    size_t p = ctd.rfind('p');
    if (p != std::string::npos)
        ctd.erase(p);
    DISK_DEBUG("CTD for %s is %s\n", device, ctd.c_str());
    boolean_t supported = B_FALSE, enabled = B_FALSE, locked = B_FALSE;
    if (libsedvault_get_authorization_status(ctd.c_str(), &supported, &enabled, &locked) != 0)
        return;
    json_t *status = json_pack("{s:b, s:b, s:b}", "authorizationSupported", supported, "authorizationEnabled",
                               enabled, "locked", locked);
    if (status == nullptr || json_object_set_new(disk, "authorization", status) != 0)
        snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM, "Failed to set authorization status for %s",
                              device);
}
