// The Opal v2 state machines and their runner.
//
// A machine is a named list of steps, each one call; the runner stops at
// the first step that fails, closing the session that step left open, and
// answers that step's status. A signal recorded while a drive is open ends
// the machine the same way, before its next step, with 63 (unless the
// thread holds signals for a change that must run to a whole state).
//
// Besides the operations' machines, the credential probe uses pieces of
// them: Admin1's authentication (which also reads whether the global
// range's locks are enabled), Admin1's half of the key change, the enable
// from its activation on (for a drive whose enable stopped after SID's
// Set), and the range's locks enabled without locking it (for a drive
// whose enable stopped before them).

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

// Taking ownership. User1 is left disabled and the DataStore untouched:
// giving User1 the MSID (which anyone reads) and writing the drive's PIN
// into a DataStore that User1 may read would hand the PIN to whoever holds
// the drive.
// Its tail from the activation on (finish_enable_ops) completes an enable
// that stopped after SID's Set.
const tcg_state_machine_ops_t enable_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open MSID Session", open_msid_locking_session},
    {"Set SID from Master", set_sid_from_master},
    {"Close Session", close_session},
    {"Open Admin with Master", open_master_admin_locking_session},
    {"Activate Locking Request", active_locking_request},
    {"Close Session", close_session},
    {"Open Locking Session", open_sp_locking_session},
    {"Set Admin1 Password", set_admin1_password},
    {"Enable Global Lock", enable_global_rwlock},
    {"Close Session", close_session},
    {nullptr, nullptr},
};
const tcg_state_machine_ops_t *const finish_enable_ops = enable_ops + 6;

const tcg_state_machine_ops_t revert_ops[] = {
    {"Open PSID Locking Session", open_psid_locking_session},
    {"Revert TPer", revert_tper},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t lock_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Lock disk", lock_global},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t unlock_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Unlock disk", unlock_global},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t erase_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Retrieve Locking UID", retrieve_locking_uid},
    {"Erase with Gen Key", erase_with_locking_uid},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t get_msid_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t authenticate_ops[] = {
    {"Open Admin with Master", open_master_admin_locking_session},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t authenticate_admin1_ops[] = {
    {"Open SP with Master", open_sp_locking_session},
    {"Get Global Lock Enabled", get_global_rwlock_enabled},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

// SID's half, then Admin1's (admin1_key_ops is that tail).
const tcg_state_machine_ops_t change_key_ops[] = {
    {"Open Admin with Master", open_master_admin_locking_session},
    {"Set new key", set_sid_from_new},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Set Admin1 Password to MSID", set_admin1_to_new},
    {"Close Session", close_session},
    {nullptr, nullptr},
};
const tcg_state_machine_ops_t *const admin1_key_ops = change_key_ops + 3;

const tcg_state_machine_ops_t enable_locking_ops[] = {
    {"Open Locking Session", open_sp_locking_session},
    {"Enable Global Lock", enable_global_rwlock},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t enable_locking_unlocked_ops[] = {
    {"Open Locking Session", open_sp_locking_session},
    {"Enable Global Lock Unlocked", enable_global_rwlock_unlocked},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t disable_locking_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Revert Global Lock", disable_locking_request},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

const tcg_state_machine_ops_t disable_locking_werase_ops[] = {
    {"Open Admin Session", open_admin_session},
    {"Get MSID", get_msid},
    {"Close Session", close_session},
    {"Open SP with Master", open_sp_locking_session},
    {"Revert Global Lock", disable_locking_with_erase},
    {"Close Session", close_session},
    {nullptr, nullptr},
};

} // namespace

const tcg_state_table_t tcg_state_table[] = {
    {TCG_STATE_RUN_DISCOVERY, "Run Discovery Commands", discovery_ops},
    {TCG_STATE_ENABLE, "Enable Manufacture Locking", enable_ops},
    {TCG_STATE_REVERT, "Revert TPer", revert_ops},
    {TCG_STATE_LOCK, "Lock Drive", lock_ops},
    {TCG_STATE_UNLOCK, "Unlock Drive", unlock_ops},
    {TCG_STATE_ERASE, "Erase Drive", erase_ops},
    {TCG_STATE_GET_MSID, "Get MSID", get_msid_ops},
    {TCG_STATE_AUTHENTICATE, "Authenticate", authenticate_ops},
    {TCG_STATE_CHANGE_KEY, "Change Key", change_key_ops},
    {TCG_STATE_ENABLE_LOCKING, "Enable Locking Feature", enable_locking_ops},
    {TCG_STATE_DISABLE_LOCKING, "Disable Locking Feature", disable_locking_ops},
    {TCG_STATE_DISABLE_LOCKING_WERASE, "Disable Locking and Erase", disable_locking_werase_ops},
    {TCG_STATE_AUTHENTICATE_ADMIN1, "Authenticate Admin1", authenticate_admin1_ops},
    {TCG_STATE_CHANGE_ADMIN1_KEY, "Change Admin1 Key", admin1_key_ops},
    {TCG_STATE_FINISH_ENABLE, "Finish Enable", finish_enable_ops},
    {TCG_STATE_ENABLE_LOCKING_UNLOCKED, "Enable Locking Feature Unlocked", enable_locking_unlocked_ops},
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
