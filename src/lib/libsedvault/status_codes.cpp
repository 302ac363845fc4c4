// The texts of the status codes, and open results as statuses.

#include <cstddef>

#include "libsedvault.h"
#include "tcg_debug.h"
#include "tcg_drive.h"
#include "tcg_errno.h"

namespace {

// Pairs one status code with its fixed text. The rows are constants, so the lookup below hands out
// pointers that stay valid while the library is loaded and are not the caller's to free.
struct tcg_msg_s {
    int code;
    const char *msg;
};

const tcg_msg_s tcg_msg[] = {
    {TCGSTATUS_SUCCESS, "Success"},
    {TCGSTATUS_NOT_AUTHORIZED, "Not Authorized"},
    {TCGSTATUS_OBSOLETE, "Obsolete"},
    {TCGSTATUS_SP_BUSY, "Sec Provider Busy"},
    {TCGSTATUS_SP_FAILED, "Sec Provider Failed"},
    {TCGSTATUS_SP_DISABLED, "Sec Provider Disabled"},
    {TCGSTATUS_SP_FROZEN, "Sec Provider Frozen"},
    {TCGSTATUS_NO_SESSIONS_AVAILABLE, "No Sessions Available"},
    {TCGSTATUS_UNIQUENESS_CONFLICT, "Uniqueness Conflict"},
    {TCGSTATUS_INSUFFICIENT_SPACE, "Insufficient Space"},
    {TCGSTATUS_INSUFFICIENT_ROWS, "Insufficient Rows"},
    {TCGSTATUS_INVALID_METHOD, "Invalid Method"},
    {TCGSTATUS_INVALID_PARAMETER, "Invalid Parameter"},
    {TCGSTATUS_OBSOLETE_A, "Obsolete A"},
    {TCGSTATUS_OBSOLETE_B, "Obsolete B"},
    {TCGSTATUS_TPER_MALFUNCTION, "TPer Malfunction"},
    {TCGSTATUS_TRANSACTION_FAILURE, "Transaction Failure"},
    {TCGSTATUS_RESPONSE_OVERFLOW, "Response Overflow"},
    {TCGSTATUS_AUTHORITY_LOCKED_OUT, "Authority Locked Out"},
    {TCGSTATUS_NO_DATA_IN_REPLY, "No Data In Reply"},
    {TCGSTATUS_FAIL, "General Failure"},
    {TCGSTATUS_RESV_CONFLICT, "Resv Conflict"},
    {TCGSTATUS_KEYFILE_EMPTY, "Keyfile Empty"},
    {TCGSTATUS_CACHEFILE_FAIL, "Cachefile Fail"},
    {TCGSTATUS_ZERO_WWN, "Zero WWN"},
    {TCGSTATUS_KEYFILE_READ_FAILED, "Keyfile Read Failed"},
    {TCGSTATUS_NOT_SUPPORTED, "Not Supported"},
    {TCGSTATUS_NOT_ENABLED, "Not Enabled"},
    {TCGSTATUS_LOCKED, "Locked"},
    {TCGSTATUS_ACCESS_RESTRICTED, "Access Restricted"},
    {TCGSTATUS_RESOURCE_BUSY, "Resource Busy"},
    {TCGSTATUS_INVALID_DEVICE, "Invalid Device"},
    {TCGSTATUS_INTERNAL_ERROR, "Internal Error"},
    {TCGSTATUS_NO_MEMORY, "No Memory"},
    {TCGSTATUS_DEVICE_NOT_READY, "Device Not Ready"},
    {TCGSTATUS_OPAL_V2_REPLY_TOO_SMALL, "Reply Too Small"},
    {TCGSTATUS_OPAL_V2_SEC_PROTO_FAILURE, "Security Protocol Failure"},
};

// A new row fails the build until this count is raised with it. Only the number of rows is
// checked, not whether a code appears twice or has the right text.
static_assert(sizeof(tcg_msg) / sizeof(tcg_msg[0]) == 37, "the status table has 37 rows");

} // namespace

// Scans the rows in order and returns the first match, so a second row with the same code would
// never be reached. An unlisted code gets a fixed text instead of null.
extern "C" const char *libsedvault_tcg_status_string(int code)
{
    for (const auto &row : tcg_msg)
        if (row.code == code)
            return row.msg;
    return "Unknown Error Code";
}

// Folds an open's error into the status codes, and the mapping cannot be reversed: SV_EBUSY and
// SV_ETXTBSY both become TCGSTATUS_RESOURCE_BUSY.
int err_to_tcg_status_code(int err)
{
    switch (err) {
    case 0:
        return TCGSTATUS_SUCCESS;
    case SV_EPERM:
        return TCGSTATUS_ACCESS_RESTRICTED;
    case SV_EAGAIN:
        return TCGSTATUS_DEVICE_NOT_READY;
    case SV_EACCES:
        return TCGSTATUS_RESV_CONFLICT;
    case SV_EBUSY:
    case SV_ETXTBSY:
        return TCGSTATUS_RESOURCE_BUSY;
    case SV_EIDRM:
        return TCGSTATUS_ZERO_WWN;
    // The status queries catch SV_ENOTSUP before calling here, because they report a drive without
    // support as success with its flags false.
    case SV_ENOTSUP:
        return TCGSTATUS_NOT_SUPPORTED;
    default:
        // The log line keeps the original number, which the caller can no longer tell from the
        // general failure.
        tcg_debug_printf("err_to_tcg_status_code: code = %d ret = %d\n", err, TCGSTATUS_FAIL);
        return TCGSTATUS_FAIL;
    }
}
