// The Opal v2 state machines and their runner.
//
// A machine is a named list of steps, each one call; the runner stops at
// the first step that fails, closing the session that step left open, and
// answers that step's status. A signal recorded while a drive is open ends
// the machine the same way, before its next step, with 63.

#include "opal_state.h"

#include "opal_methods.h"
#include "opal_packet.h"
#include "tcg_debug.h"
#include "tcg_discovery.h"
#include "tcg_runtime.h"

namespace {

const tcg_state_machine_ops_t discovery_ops[] = {
    {"Run Discovery", run_discovery},
    {"Update Com ID", update_comid},
    {nullptr, nullptr},
};

} // namespace

const tcg_state_table_t tcg_state_table[] = {
    {TCG_STATE_RUN_DISCOVERY, "Run Discovery Commands", discovery_ops},
    {TCG_STATE_END_OF_TABLE, nullptr, nullptr},
};

int tcg_run_state_for(tcg_state_machine_id_t id, tcg_drv_data_t *drv)
{
    if (drv->odd_type == TCG_DEVICE_OPALV1)
        return 0;
    const tcg_state_table_t *row = tcg_state_table;
    while (row->tcg_id != TCG_STATE_END_OF_TABLE && row->tcg_id != id)
        row++;
    if (row->tcg_id == TCG_STATE_END_OF_TABLE) {
        tcg_debug_printf("tcg_run_state: no state machine %d\n", (int)id);
        return TCGSTATUS_FAIL;
    }
    tcg_debug_printf("[.... State Op: %s (%s) ....]\n", row->tcg_state_name, drv->odd_ctd_name);
    int tret = 0;
    for (const tcg_state_machine_ops_t *op = row->tcg_ops; op->sm_func != nullptr; op++) {
        tret = tcg_signal_pending() ? TCGSTATUS_FAIL : op->sm_func(drv);
        if (tret != 0) {
            if (drv->odd_session_id != 0)
                close_session(drv);
            tcg_debug_printf("Command '%s' failed for disk %s tret=%d\n", op->sm_description, drv->odd_ctd_name,
                             tret);
            break;
        }
    }
    tcg_debug_printf("tcg_run_state: tret=%d\n", tret);
    return tret;
}
