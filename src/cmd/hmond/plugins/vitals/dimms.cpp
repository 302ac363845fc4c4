// Memory modules: one summary per location of the DIMM manager, an
// "nvdimm" for a module whose SPD data says it is non-volatile, else a
// "dimm". The six module members come from the decoded SPD data when the
// module has it, otherwise from its SMBIOS record and the module's own
// part number and manufacturer.

#include "vitals_plugin.h"

#include <errno.h>

namespace {

const section_messages dimm_messages = {
    INFO_WARN,
    "No DIMM snapshot manager loaded, DIMM data unavailable",
    "No DIMM data for vitals snapshot",
    "No DIMM location data for vitals snapshot",
};

// The six module members, from the SPD data or else from SMBIOS.
void add_module_members(summary_builder &b, json_t *dimm, json_t *spd)
{
    if (json_is_object(spd)) {
        b.shared("size", spd)
            .shared("partNumber", spd)
            .shared("manufacturer", spd, "manufacturerId")
            .shared("memoryType", spd, "DRAMType")
            .shared("formFactor", spd, "DIMMType")
            .shared("memorySpeed", spd, "clock");
        return;
    }
    json_t *smbios = json_object_get(dimm, "smbiosProperties");
    b.shared("size", smbios)
        .shared("partNumber", dimm, "product")
        .shared("manufacturer", dimm)
        .shared("memoryType", smbios, "type")
        .shared("formFactor", smbios)
        .shared("memorySpeed", smbios, "speed");
}

// The module's summary, or NULL with *failure EIO when the entry is no
// module or lacks a member (ENOMEM when memory ran out).
json_t *dimm_summary_json(const char *location, json_t *dimm, int *failure)
{
    *failure = EIO;
    if (!json_is_object(dimm))
        return nullptr;  // two modules under one location, or no module at all
    json_t *spd = json_object_get(dimm, "spdProperties");
    if (json_is_object(spd) && json_is_true(json_object_get(spd, "nonVolatile"))) {
        VITALS_DEBUG("DIMM %s is non-volatile, use SPD data\n", location);
        summary_builder b("nvdimm");
        b.text("nvdimm", location).shared("serialNumber", dimm).shared("controllerType", dimm, "spdProgrammingModel");
        add_module_members(b, dimm, spd);
        b.shared("flashOK", spd, "flashOk").shared("hasBackup", spd).shared("restoreStatus", spd).shared("isReady", spd);
        *failure = b.failure();
        return b.release();
    }
    summary_builder b("dimm");
    b.text("dimm", location).shared("serialNumber", dimm);
    add_module_members(b, dimm, spd);
    *failure = b.failure();
    return b.release();
}

} // namespace

int add_platform_dimm(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add DIMMs to HW health\n");
    dependent_hold modules(hmsm, "DIMM", dimm_messages, stack);
    json_t *index = modules.index("location");
    if (index == nullptr)
        return -1;
    const char *location;
    json_t *dimm;
    json_object_foreach(index, location, dimm) {
        int failure = 0;
        json_t *summary = dimm_summary_json(location, dimm, &failure);
        if (summary == nullptr) {
            vitals_error(INFO_WARN, stack, failure, "Failed to obtain summary for DIMM %s", location);
            continue;
        }
        if (snapshot_add_object_new(hmsm, data, summary) != 0)
            snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add %s to vitals", location);
    }
    return 0;
}
