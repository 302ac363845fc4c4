/*
 * Level 0 discovery and ComID management (TCG protocols 1 and 2): what
 * the drive is, which family of commands it needs, its locking bits, the
 * ComID its Opal traffic uses, and the protocol-stack reset.
 */
#ifndef TCG_DISCOVERY_H
#define TCG_DISCOVERY_H

#include <stdint.h>

#include "tcg_drive.h"

int run_discovery(tcg_drv_data_t *drv);
/* Parses a discovery reply of len bytes into the handle: 0, or 63. */
int process_discovery(tcg_drv_data_t *drv, const uint8_t *reply, uint32_t len);
int update_comid(tcg_drv_data_t *drv);
int update_comidv2(tcg_drv_data_t *drv);
int verify_comid_valid(tcg_drv_data_t *drv);
int stack_reset_session(tcg_drv_data_t *drv);
/* One protocol-2 exchange in buf (512 bytes): 0 or 63. */
int send_p2_two_way(tcg_drv_data_t *drv, uint8_t *buf, uint32_t request_code, uint16_t comid,
                    const char *description);

#endif
