/*
 * Decoders of the expanders plug-in: SMP response frames (DISCOVER, REPORT
 * PHY ERROR LOG, REPORT PHY EVENT) into the members of an expander phy
 * object, and the texts of the codes they carry. The frames come from the
 * expanders, so every decoder reads only inside the length it is given:
 * a frame too short for its fields gives NULL, and event descriptors are
 * read only while wholly inside the frame, whatever the count says.
 * Byte numbers count from the start of the response frame (its 4-byte
 * header included); multi-byte fields are big-endian.
 */
#ifndef PHY_DECODE_H
#define PHY_DECODE_H

#include <jansson.h>

#include <stddef.h>
#include <stdint.h>

/* The shortest frames the decoders accept. */
#define DISCOVER_RESPONSE_MIN 95
#define ERROR_LOG_RESPONSE_MIN 28
#define PHY_EVENT_RESPONSE_MIN 16

/* The expander phy object of a DISCOVER response, "events" and "errorCounters" null; NULL when short or out of memory. */
json_t *smp_phy_json(const uint8_t *resp, size_t len);
/* The "errorCounters" object of a REPORT PHY ERROR LOG response; NULL when short or out of memory. */
json_t *phy_error_counters_json(const uint8_t *resp, size_t len);
/*
 * The "events" array of a REPORT PHY EVENT response; NULL with *why the
 * failure's text ("Failed to allocate PHY events array" or "Failed to create
 * PHY events array").
 */
json_t *phy_events_decode(const uint8_t *resp, size_t len, const char **why);

/* Texts of the codes (JSON values are new references). */
json_t *smp_attached_reason_json(uint8_t reason);
json_t *smp_attached_device_type_json(uint8_t type);
json_t *smp_link_rate_json(uint8_t rate);
const char *smp_result_str(uint8_t result);
const char *smp_event_source_str(uint8_t source);

#endif
