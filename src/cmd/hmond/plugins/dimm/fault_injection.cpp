// NVDIMM fault injection: the families' execute functions and the common
// execution of one method.
//
// The method tables (fi_methods.c) are shared by every request and changed
// in place (argument bytes, the production-test settings, values read), so
// one lock covers a whole execution: the family's support check, storing
// the argument, running the list and reading what it read. Two requests
// never interleave; the driver serialises each module's register work on
// top of that.
//
// The production-test magic pair and trigger byte are the module vendor's
// and come from the daemon configuration's "DIMM" object ("prodTestMagic",
// two integers, and "prodTestTrigger"); without them "prod-test" does not
// run.

#include "dimm_plugin.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include <plat_dev.h>

namespace {

std::mutex fi_lock;

const char *const prod_test_method = "prod-test";

nvdimm_fi_method_t *find_method(nvdimm_fi_method_t *table, const char *name)
{
    for (nvdimm_fi_method_t *m = table; m != nullptr && m->name != nullptr; m++)
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

bool byte_value(json_t *v, uint8_t *out)
{
    if (!json_is_integer(v) || json_integer_value(v) < 0 || json_integer_value(v) > 0xff)
        return false;
    *out = (uint8_t)json_integer_value(v);
    return true;
}

// Stores the configured production-test bytes in the method's three steps;
// false (with a warning) when the configuration does not have them.
bool load_prod_test_settings(nvdimm_fi_method_t *m)
{
    uint8_t magic0 = 0, magic1 = 0, trigger = 0;
    bool ok = false;
    if (plugin != nullptr && m->reglist.nentries == 3) {
        hmond_config_lock(plugin->hmond);
        json_t *dimm = config_object_for_parent(plugin->hmond, DIMM_MANAGER_NAME);
        json_t *magic = json_object_get(dimm, "prodTestMagic");
        ok = json_array_size(magic) == 2 && byte_value(json_array_get(magic, 0), &magic0) &&
             byte_value(json_array_get(magic, 1), &magic1) &&
             byte_value(json_object_get(dimm, "prodTestTrigger"), &trigger);
        hmond_config_unlock(plugin->hmond);
    }
    if (!ok) {
        DIMM_MSG(INFO_WARN, "No production-test settings: the configuration's \"%s\" object needs "
                            "\"prodTestMagic\" (two bytes) and \"prodTestTrigger\" (a byte)\n", DIMM_MANAGER_NAME);
        return false;
    }
    m->reglist.regops[0].u.rg.val = magic0;
    m->reglist.regops[1].u.rg.val = magic1;
    m->reglist.regops[2].u.rg.val = trigger;
    return true;
}

// Runs a family's support check, a list of the steps given on page 0; the
// value its last step read, or -1 after the error.
int support_check(dimm_t *dimm, spd_rw_regop_t *ops, uint32_t n, const char *what, hmond_error_stack_t *stack)
{
    spd_rw_reglist_t list = {0, n, ops};
    if (plat_ioctl(dimm->fd, SPD_IOCTL_RW_REGLIST, (intptr_t)&list) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to execute fault injection %s for %s : %s", what,
                            dimm->smbi_location, strerror(errno));
        return -1;
    }
    return ops[n - 1].u.rg.val;
}

// The common execution: JSON null when the method ran, NULL when it did not
// (no such method, or the list failed). *ran is the method found.
json_t *fault_injection_method_execute(dimm_t *dimm, const char *method, const uint8_t *arg,
                                       hmond_error_stack_t *stack, nvdimm_fi_method_t **ran)
{
    nvdimm_fi_method_t *m = find_method(dimm->fi_methods, method);
    *ran = m;
    if (m == nullptr)
        return nullptr;
    if (m->arg_regop != nullptr) {
        if (arg != nullptr)
            m->arg_regop->u.rg.val = *arg;
        else
            DIMM_MSG(INFO_INFO, "No argument supplied for method %s on %s, using default 0x%02x\n", method,
                     dimm->smbi_location, m->arg_regop->u.rg.val);
    }
    DIMM_MSG(INFO_INFO, "Executing method %s on %s\n", method, dimm->smbi_location);
    if (plat_ioctl(dimm->fd, SPD_IOCTL_RW_REGLIST, (intptr_t)&m->reglist) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to execute reglist for %s on %s : %s", method,
                            dimm->smbi_location, strerror(errno));
        return nullptr;
    }
    return json_null();
}

json_t *not_supported(dimm_t *dimm, hmond_error_stack_t *stack)
{
    dimm_snapshot_error(INFO_ERROR, stack, EIO, "Fault injection is not supported for %s : %s", dimm->smbi_location,
                        strerror(ENOTSUP));
    return nullptr;
}

} // namespace

extern "C" {

json_t *fault_injection_methods_json(dimm_t *dimm, hmond_error_stack_t *stack)
{
    json_t *names = json_array();
    if (names == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create fault injection method array for %s",
                            dimm->smbi_location);
        return nullptr;
    }
    for (nvdimm_fi_method_t *m = dimm->fi_methods; m != nullptr && m->name != nullptr; m++) {
        if (json_array_append_new(names, json_string(m->name)) != 0) {
            dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to add fault injection method for %s",
                                dimm->smbi_location);
            json_decref(names);
            return nullptr;
        }
    }
    return names;
}

json_t *smart_fault_injection_method_execute(dimm_t *dimm, const char *method, const uint8_t *arg,
                                             hmond_error_stack_t *stack)
{
    std::lock_guard<std::mutex> g(fi_lock);
    nvdimm_fi_method_t *prod_test = find_method(dimm->fi_methods, prod_test_method);
    if (strcmp(method, prod_test_method) == 0 && (prod_test == nullptr || !load_prod_test_settings(prod_test)))
        return nullptr;
    // Enabling fault injection: 0x80 to the control register, which keeps bit 7 when injection is supported.
    spd_rw_regop_t enable[2] = {};
    enable[0].op = SPD_RW_WRITE_REG;
    enable[0].u.rg = {0x16, 0x80};
    enable[1].op = SPD_RW_READ_REG;
    enable[1].u.rg = {0x16, 0x00};
    int control = support_check(dimm, enable, 2, "enable", stack);
    if (control < 0)
        return nullptr;
    if ((control & 0x80) == 0)
        return not_supported(dimm, stack);
    nvdimm_fi_method_t *ran = nullptr;
    json_t *result = fault_injection_method_execute(dimm, method, arg, stack, &ran);
    if (result == nullptr || strcmp(ran->name, "controller-ok") != 0)
        return result;
    if ((ran->reglist.regops[0].u.rg.val & 0x80) == 0)
        return result;
    json_decref(result);
    result = json_string("Controller faulted - reboot to clear");
    if (result == nullptr)
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create response for %s on %s", method,
                            dimm->smbi_location);
    return result;
}

json_t *jesd245_fault_injection_method_execute(dimm_t *dimm, const char *method, const uint8_t *arg,
                                               hmond_error_stack_t *stack)
{
    std::lock_guard<std::mutex> g(fi_lock);
    // CAPABILITIES0 (page 0, 0x10) bit 2: the controller takes injected failures.
    spd_rw_regop_t capabilities = {};
    capabilities.op = SPD_RW_READ_REG;
    capabilities.u.rg = {0x10, 0x00};
    int caps = support_check(dimm, &capabilities, 1, "check", stack);
    if (caps < 0)
        return nullptr;
    if ((caps & 0x04) == 0)
        return not_supported(dimm, stack);
    nvdimm_fi_method_t *ran = nullptr;
    return fault_injection_method_execute(dimm, method, arg, stack, &ran);
}

} // extern "C"
