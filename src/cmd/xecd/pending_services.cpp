// The services that later parts of the daemon provide: the command
// database, the four operations and the legacy listener. Until they are
// built each says so at Debug, and a pass of the main loop waits for a
// signal.

#include "xecd.h"
#include "xecd_internal.h"
#include "xecd_services.h"

#include <errno.h>
#include <string.h>

namespace {

void not_built(xecd_state_t *, const char *, json_t *request, json_t *, xecd_error_t **)
{
    DEBUG_MSG(XECD_DEBUG_GENERAL, "Operation %s is not built yet\n",
              json_string_value(json_object_get(request, "op")));
}

} // namespace

extern "C" {

xecd_op_handler_fn_t xecd_op_fn(const char *op)
{
    for (const char *known : {"execute", "list", "get", "clear"})
        if (op != nullptr && strcmp(op, known) == 0)
            return not_built;
    return nullptr;
}

int xecd_cmd_db_open(xecd_state_t *)
{
    DEBUG_MSG(XECD_DEBUG_DB, "The command database is not built yet\n");
    return 0;
}

int xecd_cmd_db_close(xecd_state_t *)
{
    return 0;
}

int xec_legacy_start(xecd_state_t *)
{
    DEBUG_MSG(XECD_DEBUG_LEGACY, "The legacy protocol is not built yet\n");
    return 0;
}

int xec_legacy_poll(xecd_state_t *)
{
    // Until the legacy listener exists, a pass waits for a signal.
    if (xecd_wait_main(-1, -1) < 0 && errno != EINTR)
        return -1;
    return 0;
}

void xec_legacy_stop(xecd_state_t *) {}

} // extern "C"
