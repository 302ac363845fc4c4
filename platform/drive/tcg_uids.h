/*
 * The UIDs the drive model knows, as the TCG Storage Architecture Core
 * Specification, the Opal SSC 2.0 and the Enterprise SSC publish them, and
 * the names the transcript gives their methods.
 */
#ifndef TCG_UIDS_H
#define TCG_UIDS_H

#include "tcg_stream.h"

namespace drive_sim::uids {

constexpr uid u(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f, uint8_t g, uint8_t h)
{
    return uid{a, b, c, d, e, f, g, h};
}

// Session manager and its methods.
constexpr uid session_manager = u(0, 0, 0, 0, 0, 0, 0, 0xFF);
constexpr uid start_session = u(0, 0, 0, 0, 0, 0, 0xFF, 0x02);
constexpr uid sync_session = u(0, 0, 0, 0, 0, 0, 0xFF, 0x03);

// Security providers.
constexpr uid this_sp = u(0, 0, 0, 0, 0, 0, 0, 0x01);
constexpr uid admin_sp = u(0, 0, 0x02, 0x05, 0, 0, 0, 0x01);
constexpr uid locking_sp = u(0, 0, 0x02, 0x05, 0, 0, 0, 0x02);
constexpr uid enterprise_locking_sp = u(0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01);

// Authorities.
constexpr uid anybody = u(0, 0, 0, 0x09, 0, 0, 0, 0x01);
constexpr uid admins = u(0, 0, 0, 0x09, 0, 0, 0, 0x02);
constexpr uid sid = u(0, 0, 0, 0x09, 0, 0, 0, 0x06);
constexpr uid psid = u(0, 0, 0, 0x09, 0, 0x01, 0xFF, 0x01);
constexpr uid admin1 = u(0, 0, 0, 0x09, 0, 0x01, 0, 0x01);
constexpr uid user1 = u(0, 0, 0, 0x09, 0, 0x03, 0, 0x01);
constexpr uid band_master0 = u(0, 0, 0, 0x09, 0, 0, 0x80, 0x01);
constexpr uid erase_master = u(0, 0, 0, 0x09, 0, 0, 0x84, 0x01);

// C_PIN rows.
constexpr uid c_pin_sid = u(0, 0, 0, 0x0B, 0, 0, 0, 0x01);
constexpr uid c_pin_msid = u(0, 0, 0, 0x0B, 0, 0, 0x84, 0x02);
constexpr uid c_pin_admin1 = u(0, 0, 0, 0x0B, 0, 0x01, 0, 0x01);
constexpr uid c_pin_user1 = u(0, 0, 0, 0x0B, 0, 0x03, 0, 0x01);
constexpr uid c_pin_band_master0 = u(0, 0, 0, 0x0B, 0, 0, 0x80, 0x01);
constexpr uid c_pin_erase_master = u(0, 0, 0, 0x0B, 0, 0, 0x84, 0x01);

// Locking objects.
constexpr uid locking_global_range = u(0, 0, 0x08, 0x02, 0, 0, 0, 0x01); // Enterprise: Band0
constexpr uid k_aes_256_global_range = u(0, 0, 0x08, 0x06, 0, 0, 0, 0x01);
constexpr uid data_store = u(0, 0, 0x10, 0x01, 0, 0, 0, 0);
constexpr uid ace_data_store_get_all = u(0, 0, 0, 0x08, 0, 0x03, 0xFC, 0x00);
constexpr uid ace_data_store_set_all = u(0, 0, 0, 0x08, 0, 0x03, 0xFC, 0x01);

// Methods: Opal (Core 2.0) and Enterprise (Core 1.0) numbering.
constexpr uid get = u(0, 0, 0, 0x06, 0, 0, 0, 0x16);
constexpr uid set = u(0, 0, 0, 0x06, 0, 0, 0, 0x17);
constexpr uid authenticate = u(0, 0, 0, 0x06, 0, 0, 0, 0x1C);
constexpr uid gen_key = u(0, 0, 0, 0x06, 0, 0, 0, 0x10);
constexpr uid revert_sp = u(0, 0, 0, 0x06, 0, 0, 0, 0x11);
constexpr uid revert = u(0, 0, 0, 0x06, 0, 0, 0x02, 0x02);
constexpr uid activate = u(0, 0, 0, 0x06, 0, 0, 0x02, 0x03);
constexpr uid ent_get = u(0, 0, 0, 0x06, 0, 0, 0, 0x06);
constexpr uid ent_set = u(0, 0, 0, 0x06, 0, 0, 0, 0x07);
constexpr uid ent_authenticate = u(0, 0, 0, 0x06, 0, 0, 0, 0x0C);
constexpr uid ent_erase = u(0, 0, 0, 0x06, 0, 0, 0x08, 0x03);

// Half-UIDs of an ACE's BooleanExpr.
constexpr uint8_t authority_object_ref[4] = {0, 0, 0x0C, 0x05};
constexpr uint8_t boolean_ace[4] = {0, 0, 0x04, 0x0E};

// The name RevertSP's KeepGlobalRangeKey parameter is given.
constexpr uint64_t keep_global_range_key = 0x060000;

/* The TCG name of a method UID for the transcript; "" for one the model does not know. */
const char *method_name(const uid &m);

} // namespace drive_sim::uids

#endif
