/*
 * The statistics and clone primitives (placeholders until they are built).
 */
#include "nas_plugin.h"

VixError MorvekNasGetXStats(exNasPluginSession *, VixDiskLibNasPluginStatXResult *, const char *)
{
    Log("MorvekNasPlugin: StatX: not built yet\n");
    return VIX_E_NOT_SUPPORTED;
}

VixError MorvekNasCloneFile(exNasPluginSession *, exNasPluginSession *,
                            VixDiskLibNasPluginCloneFileParams *)
{
    Log("MorvekNasPlugin: CloneFile: not built yet\n");
    return VIX_E_NOT_SUPPORTED;
}
