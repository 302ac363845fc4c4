/*
 * The SMP pass-through of the simulated expanders: the one ioctl by which a
 * program hands an expander's device node an SMP request frame and gets the
 * response frame back, as a host bus adapter's SMP pass-through would. The
 * frames are the SAS protocol's (a request begins 0x40, <function>; a
 * response 0x41, <function>, <function result>, <response length in
 * dwords>) without the trailing CRC, which the adapter checks and strips.
 */
#ifndef SMP_PASSTHRU_H
#define SMP_PASSTHRU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ioctl command of an expander node. */
#define SMP_IOC_PASSTHRU 0x534d5001

/* The largest SMP frame, in bytes. */
#define SMP_FRAME_MAX 1032

/*
 * The ioctl's argument. The caller fills the request and the response
 * buffer; the device fills sp_resp_len with the bytes of response written
 * (at most sp_resp_size). The ioctl returns 0, or -1 with errno EIO when the
 * request could not be executed, EINVAL for a malformed argument or request.
 * Pointers travel as 64-bit integers so the record has one layout for 32-bit
 * and 64-bit callers.
 */
typedef struct smp_passthru {
    uint64_t sp_req;               /* const uint8_t *: the request frame */
    uint32_t sp_req_len;           /* its bytes */
    uint32_t sp_resp_size;         /* bytes of the response buffer */
    uint64_t sp_resp;              /* uint8_t *: the response buffer */
    uint32_t sp_resp_len;          /* out: bytes of the response */
    uint32_t sp_reserved;
} smp_passthru_t;

#ifdef __cplusplus
}
static_assert(sizeof(smp_passthru_t) == 32, "smp_passthru_t has one layout");
#endif

#endif /* SMP_PASSTHRU_H */
