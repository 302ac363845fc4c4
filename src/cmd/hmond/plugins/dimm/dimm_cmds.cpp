// The manager's commands: the standard rows for "DIMM", with get and
// summary answering DIMM objects without their raw vendor registers unless
// "includeRegs" asks for them, and the two fault-injection commands.
//
// The standard handlers share the answer's objects with the held snapshot,
// so the register filter replaces each object that has registers by a
// shallow copy without them; the snapshot itself never changes.

#include "dimm_plugin.h"

#include <errno.h>

namespace {

const char *include_regs_args[] = {"<Bool>includeRegs", nullptr};
const char *no_args[] = {nullptr};
const char *fi_methods_opt[] = {"<String>location", nullptr};
const char *fi_execute_req[] = {"<String>method", nullptr};
const char *fi_execute_opt[] = {"<String>location", "<Int>arg", nullptr};

// Must equal the member name dimm_json() gives the vendor registers; with any other text the
// filters would find nothing to drop.
const char *const registers_key = "spdVendorRegisters";

// True once an error of whatever level is on the worker's stack. Get and summary ask this right
// after the standard handler, so a failed request is left as that handler made it.
bool request_failed(hmond_worker_t *worker)
{
    pthread_mutex_lock(&worker->error_stack.mutex);
    bool failed = worker->error_stack.errors != nullptr;
    pthread_mutex_unlock(&worker->error_stack.mutex);
    return failed;
}

// A copy of a DIMM object without its registers (new reference), or NULL on failure.
json_t *without_registers(json_t *dimm)
{
    // json_copy() is shallow: the copy has its own member table but shares the member values, so
    // deleting a key from it leaves the snapshot's object whole.
    json_t *copy = json_copy(dimm);
    if (copy != nullptr && json_object_del(copy, registers_key) != 0) {
        json_decref(copy);
        return nullptr;
    }
    return copy;
}

bool has_registers(json_t *value)
{
    // json_object_get() gives NULL for a missing key, not for a JSON null. dimm_json() sets this
    // member even for a module without vendor data, as null, so such objects are copied and lose
    // the member too.
    return json_is_object(value) && json_object_get(value, registers_key) != nullptr;
}

// The array with each element that has registers replaced by a copy without them; NULL on failure.
json_t *filter_array(json_t *array)
{
    json_t *out = json_array();
    size_t i;
    json_t *v;
    json_array_foreach(array, i, v) {
        // The append below takes over one reference, so an element kept as it is needs an extra
        // one. For an element with registers that reference is given back and the fresh copy is
        // appended instead; the source array still holds v meanwhile.
        json_t *element = json_incref(v);
        if (has_registers(v)) {
            json_decref(element);
            element = without_registers(v);
            DIMM_DEBUG("Filtered registers from DIMM %d\n", (int)i);
        }
        // The append refuses a NULL element, so a failed copy ends here as well, and the partly
        // filled array is released with the elements it holds.
        if (out == nullptr || json_array_append_new(out, element) != 0) {
            json_decref(out);
            return nullptr;
        }
    }
    return out;
}

// The answer's value with the registers filtered out (new reference), or NULL on failure.
json_t *filter_value(json_t *value)
{
    if (json_is_array(value))
        return filter_array(value);
    if (has_registers(value)) {
        DIMM_DEBUG("Filtered registers from DIMM\n");
        return without_registers(value);
    }
    // The added reference lets the caller hand over the result in the same way whether it was
    // filtered or passed through.
    return json_incref(value);
}

void filter_failed(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm)
{
    add_worker_error(worker, ENOMEM, "Failed to filter %s snapshot", hmsm->manager_name);
}

// Lets the standard handler build the whole answer, then swaps in a filtered one. With
// "includeRegs" true, after an error, or without an answer, the response stays as the handler left
// it.
void cmd_dimm_get(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    boolean_t include_regs = B_FALSE;
    get_bool_arg(request, "includeRegs", &include_regs);
    snapshot_get_filtered(worker, hmsm, request, response, nullptr, nullptr);
    json_t *answer = json_object_get(response, "response");
    if (include_regs || request_failed(worker) || answer == nullptr)
        return;
    // The filtered value must be complete before it is stored: json_object_set_new() drops the
    // response's reference to the old answer, which the filter still reads.
    json_t *filtered = filter_value(answer);
    if (filtered == nullptr || json_object_set_new(response, "response", filtered) != 0)
        filter_failed(worker, hmsm);
}

// Works like get, but the answer must be an object, and only its direct members that are arrays
// are filtered; a member of another kind keeps its value.
void cmd_dimm_summary(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    boolean_t include_regs = B_FALSE;
    get_bool_arg(request, "includeRegs", &include_regs);
    cmd_snapshot_summary(worker, hmsm, request, response);
    json_t *answer = json_object_get(response, "response");
    if (include_regs || request_failed(worker) || !json_is_object(answer))
        return;
    const char *key;
    json_t *value;
    // Replacing the value under an existing key is allowed during this iteration; deleting the
    // current key would break it.
    json_object_foreach(answer, key, value) {
        // A member that is no array is set to itself. The extra reference is the one
        // json_object_set_new() takes over, so the value survives the release of the old one.
        json_t *filtered = json_is_array(value) ? filter_array(value) : json_incref(value);
        if (filtered == nullptr || json_object_set_new(answer, key, filtered) != 0) {
            filter_failed(worker, hmsm);
            return;
        }
    }
}

// The module at the request's location, or NULL after the worker error.
dimm_t *located_dimm(hmond_worker_t *worker, const char *location)
{
    dimm_t *d = dimm_for_location(location);
    if (d == nullptr)
        add_worker_error(worker, ENOENT, "No DIMM %s is available", location);
    return d;
}

// A family that offers no method list, or returns none, yields an empty array, so such a module
// still appears under its location when all are listed.
json_t *methods_of(dimm_t *d, hmond_error_stack_t *stack)
{
    json_t *methods = nullptr;
    if (d->vendor_ops != nullptr && d->vendor_ops->dimm_fi_methods_fn != nullptr)
        methods = d->vendor_ops->dimm_fi_methods_fn(d, stack);
    return methods != nullptr ? methods : json_array();
}

// With a location the answer is that module's own method list; without one it is an object that
// maps each module's location to its list.
void cmd_dimm_get_fault_injection_methods(hmond_worker_t *worker, hmond_snapshot_manager_t *, json_t *request,
                                          json_t *response)
{
    const char *location = nullptr;
    json_t *result = nullptr;
    if (get_string_arg(request, "location", &location) == 0 && location != nullptr) {
        dimm_t *d = located_dimm(worker, location);
        if (d == nullptr)
            return;
        // Checked here because methods_of() would turn missing support into an empty array: a
        // module asked for by name gets EIO instead.
        if (d->vendor_ops == nullptr || d->vendor_ops->dimm_fi_methods_fn == nullptr) {
            add_worker_error(worker, EIO, "DIMM %s does not support fault injection", location);
            return;
        }
        result = methods_of(d, &worker->error_stack);
    } else {
        result = json_object();
        if (result == nullptr) {
            add_worker_error(worker, ENOMEM, "Failed to create fault injection response");
            return;
        }
        for (size_t i = 0; i < n_dimms; i++) {
            if (json_object_set_text_key_new(result, dimms[i].smbi_location,
                                             methods_of(&dimms[i], &worker->error_stack)) != 0) {
                add_worker_error(worker, ENOMEM, "Failed to set fault injection response for %s",
                                 dimms[i].smbi_location);
                json_decref(result);
                return;
            }
        }
    }
    // json_object_set_new() takes over result even when it fails, so it must not be released here.
    if (json_object_set_new(response, "response", result) != 0)
        add_worker_error(worker, ENOMEM, "Failed to return fault injection status");
}

// Must hold before execute_on(), which calls through vendor_ops without a check. A module that no
// SPD node matched has null vendor_ops and fails here.
bool supports_fault_injection(const dimm_t *d)
{
    return d->vendor_ops != nullptr && d->vendor_ops->dimm_fi_method_execute_fn != nullptr;
}

// Runs the method on one module: its result, or NULL after the worker error.
json_t *execute_on(hmond_worker_t *worker, dimm_t *d, const char *method, const uint8_t *arg)
{
    json_t *result = d->vendor_ops->dimm_fi_method_execute_fn(d, method, arg, &worker->error_stack);
    if (result == nullptr)
        add_worker_error(worker, EINVAL, "Failed to execute %s on %s", method, d->smbi_location);
    return result;
}

// With a location, runs the method on that module and answers its result, or EIO when it lacks
// support. Without one, runs it on each supporting module in turn and answers an object keyed by
// location, which is empty when none supports it.
void cmd_dimm_exec_fault_injection_method(hmond_worker_t *worker, hmond_snapshot_manager_t *, json_t *request,
                                          json_t *response)
{
    const char *location = nullptr, *method = nullptr;
    int64_t arg_value = 0;
    uint8_t arg_byte = 0;
    const uint8_t *arg = nullptr;
    if (get_string_arg(request, "method", &method) != 0 || method == nullptr) {
        add_worker_error(worker, EINVAL, "No method given");
        return;
    }
    // A family sees NULL when no argument was given, which differs from a given 0. Only the low
    // byte is passed on: 300 (0x12c) arrives as 44 (0x2c), and -1 as 255.
    if (get_int64_arg(request, "arg", &arg_value) == 0) {
        arg_byte = (uint8_t)(arg_value & 0xff);
        arg = &arg_byte;
    }
    json_t *result = nullptr;
    if (get_string_arg(request, "location", &location) == 0 && location != nullptr) {
        dimm_t *d = located_dimm(worker, location);
        if (d == nullptr)
            return;
        if (!supports_fault_injection(d)) {
            add_worker_error(worker, EIO, "DIMM %s does not support fault injection", location);
            return;
        }
        if ((result = execute_on(worker, d, method, arg)) == nullptr)
            return;
    } else {
        result = json_object();
        if (result == nullptr) {
            add_worker_error(worker, ENOMEM, "Failed to create results object");
            return;
        }
        for (size_t i = 0; i < n_dimms; i++) {
            if (!supports_fault_injection(&dimms[i]))
                continue;
            json_t *one = execute_on(worker, &dimms[i], method, arg);
            // The first failure ends the run and drops the results gathered so far, though the
            // modules before this one have already executed the method.
            if (one == nullptr) {
                json_decref(result);
                return;
            }
            if (json_object_set_text_key_new(result, dimms[i].smbi_location, one) != 0) {
                add_worker_error(worker, ENOMEM, "Failed to add result for %s", dimms[i].smbi_location);
                json_decref(result);
                return;
            }
        }
    }
    if (json_object_set_new(response, "response", result) != 0)
        add_worker_error(worker, ENOMEM, "Failed to return fault injection results");
}

} // namespace

extern "C" hmond_cmd_t *dimm_cmds(const char **indices, int n_indices)
{
    // The row of nulls ends the table, so new commands go before it.
    static hmond_cmd_t own_rows[] = {
        {"getDIMMFaultInjectionMethods", "Get DIMM fault injection methods", no_args, fi_methods_opt, B_TRUE, B_FALSE,
         cmd_dimm_get_fault_injection_methods, nullptr},
        {"executeDIMMFaultInjectionMethods", "Execute DIMM fault injection methods", fi_execute_req, fi_execute_opt,
         B_TRUE, B_TRUE, cmd_dimm_exec_fault_injection_method, nullptr},
        {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr},
    };
    // Zeroed first, so that just the get and summary slots carry a handler and argument list of
    // this plug-in.
    snapshot_cmd_override_t overrides[SNAPSHOT_N_CMDS] = {};
    overrides[SNAPSHOT_CMD_GET] = {cmd_dimm_get, include_regs_args};
    overrides[SNAPSHOT_CMD_SUMMARY] = {cmd_dimm_summary, include_regs_args};
    return snapshot_cmd_rows(DIMM_MANAGER_NAME, indices, n_indices, overrides, own_rows);
}
