// "setProperties", "enableDebug" and "disableDebug": the log level and the
// debug categories of the running daemon.

#include "hmond.h"

#include <errno.h>

extern "C" {

// Level and mask are each optional, given as a number or as text. Without "args" both lookups
// yield null, which passes neither type test, so the request changes nothing and reports no error.
// The level is applied at once, before the mask is read.
void cmd_set_props(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    json_t *args = json_object_get(request, "args");
    json_t *level = json_object_get(args, "infoLevel");
    if (json_is_integer(level)) {
        json_int_t n = json_integer_value(level);
        // The range is tested on the full json_int_t, before the cast to info_level_t: 4294967297
        // is refused here, whereas cut to 32 bits first it would read as 1.
        if (n < INFO_ERROR || n > INFO_DEBUG) {
            add_worker_error(w, EINVAL, "Invalid info level '%d'", (int)n);
            return;
        }
        INFO_MSG(INFO_INFO, "Setting info level to %s\n", info_level2str((info_level_t)n));
        set_info_level((info_level_t)n);
    } else if (json_is_string(level)) {
        info_level_t parsed;
        if (str2info_level(json_string_value(level), &parsed) != 0) {
            add_worker_error(w, EINVAL, "Invalid info level '%s'", json_string_value(level));
            return;
        }
        INFO_MSG(INFO_INFO, "Setting info level to %s\n", info_level2str(parsed));
        set_info_level(parsed);
    }

    json_t *mask = json_object_get(args, "debugMask");
    if (json_is_integer(mask)) {
        set_global_debug_mask((uint32_t)json_integer_value(mask));
        INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
    } else if (json_is_string(mask)) {
        // A string replaces the whole mask, as the integer form does, so the old categories are
        // cleared first; in the reverse order the clearing would wipe out the new ones.
        clear_debug_masks_from_string("All", B_FALSE);
        if (set_debug_masks_from_string(json_string_value(mask), B_TRUE) != 0) {
            add_worker_error(w, EINVAL, "Invalid debug mask '%s'", json_string_value(mask));
            return;
        }
        INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
    }
}

void cmd_enable_debug(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    const char *types = "";
    get_string_arg(request, "types", &types);
    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Attempting to set %s in the debug mask\n", types);
    // The old level is kept so that a refused list of types puts it back; after a success the
    // level stays at INFO_DEBUG.
    info_level_t saved = get_info_level();
    set_info_level(INFO_DEBUG);
    if (set_debug_masks_from_string(types, B_TRUE) != 0) {
        set_info_level(saved);
        add_worker_error(w, EINVAL, "Invalid debug type(s) '%s'", types);
        return;
    }
    INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
}

// Changes the mask alone: a level raised by cmd_enable_debug stays as it is, and cmd_set_props can
// lower it.
void cmd_disable_debug(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    const char *types = "";
    get_string_arg(request, "types", &types);
    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Attempting to clear %s from the debug mask\n", types);
    if (clear_debug_masks_from_string(types, B_TRUE) != 0) {
        add_worker_error(w, EINVAL, "Invalid debug type(s) '%s'", types);
        return;
    }
    INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
}

} // extern "C"
