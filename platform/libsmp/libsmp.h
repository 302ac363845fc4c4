/*
 * libsmp: SMP (serial management protocol) access to the SAS expanders of
 * the simulated machine.
 *
 * smp_init() takes the machine's expanders from
 * $PLATFORM_ROOT/platform/smp.json (docs/smp.md is the format) until
 * smp_fini(). smp_open() opens an expander's device node ("/dev/smp/expd0")
 * through the device-node layer, asks it REPORT GENERAL and REPORT
 * MANUFACTURER INFORMATION and keeps the answers, which the target
 * accessors give. An action carries one SMP function: its request frame is
 * allocated with the function's default length, the caller fills the
 * function's fields (a phy identifier in byte 9), smp_exec() hands it to
 * the expander, and smp_action_get_response() gives the function result and
 * the response frame, of which only the length given may be read.
 *
 * Frames are the SAS protocol's without the CRC: a request begins 0x40,
 * <function>; a response 0x41, <function>, <function result>, <length>.
 *
 * Functions that fail return -1 or NULL; smp_errmsg() then describes the
 * failure (per thread). A target and an action are used by one thread at a
 * time.
 */
#ifndef LIBSMP_H
#define LIBSMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only interface version of smp_init. */
#define LIBSMP_VERSION 1

/* SMP functions used here. */
typedef enum {
    SMP_FUNC_REPORT_GENERAL = 0x00,
    SMP_FUNC_REPORT_MANUFACTURER_INFO = 0x01,
    SMP_FUNC_DISCOVER = 0x10,
    SMP_FUNC_REPORT_PHY_ERROR_LOG = 0x11,
    SMP_FUNC_REPORT_PHY_EVENT = 0x14
} smp_function_t;

/* An SMP function result (byte 2 of a response); 0 is "function accepted". */
typedef uint8_t smp_result_t;
#define SMP_RES_FUNCTION_ACCEPTED 0
#define SMP_RES_PHY_VACANT 22

typedef struct smp_target smp_target_t;
typedef struct smp_action smp_action_t;

/* What smp_open opens: an engine (NULL: the default, device nodes) and its definition (the node path). */
typedef struct smp_target_def {
    const char *std_engine;
    const void *std_def;
} smp_target_def_t;

/*
 * Starts the library (version LIBSMP_VERSION) with the machine's current
 * expanders. 0, or -1 when the version is not known, the file cannot be read
 * or breaks the format (the message names the file and the place) or its
 * init switch is set.
 */
int smp_init(int version);
/* Ends what smp_init started. */
void smp_fini(void);
/* The text of this thread's last failure. */
const char *smp_errmsg(void);

/* Opens an expander's node and reads its identity; NULL on failure. */
smp_target_t *smp_open(const smp_target_def_t *def);
void smp_close(smp_target_t *target);

/* The node path as opened ("/dev/smp/expd0"). */
const char *smp_target_name(smp_target_t *target);
/* The expander's SAS address. */
uint64_t smp_target_addr(smp_target_t *target);
/* REPORT MANUFACTURER INFORMATION texts, without trailing blanks. */
const char *smp_target_vendor(smp_target_t *target);
const char *smp_target_product(smp_target_t *target);
const char *smp_target_revision(smp_target_t *target);
const char *smp_target_component_vendor(smp_target_t *target);
uint16_t smp_target_component_id(smp_target_t *target);
uint8_t smp_target_component_revision(smp_target_t *target);
/* REPORT GENERAL: the expander change count and the number of phys. */
uint16_t smp_target_get_change_count(smp_target_t *target);
unsigned int smp_target_get_number_of_phys(smp_target_t *target);

/*
 * A new action for function on target with a zeroed request frame of
 * request_len bytes (0: the function's default length) whose header is
 * filled in; NULL on failure.
 */
smp_action_t *smp_action_alloc(smp_function_t function, smp_target_t *target, size_t request_len);
/* The request frame and its length. */
void smp_action_get_request(smp_action_t *action, void **request, size_t *length);
/*
 * Hands the request to the target: 0 when the target answered (the result
 * may still be a failure), -1 when the request was not executed or the
 * answer is no response frame of this function.
 */
int smp_exec(smp_action_t *action, smp_target_t *target);
/* The result and response of the last smp_exec; response and length may be NULL. */
void smp_action_get_response(smp_action_t *action, smp_result_t *result, const void **response, size_t *length);
void smp_action_free(smp_action_t *action);

#ifdef __cplusplus
}
#endif

#endif /* LIBSMP_H */
