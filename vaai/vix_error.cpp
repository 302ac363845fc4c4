/*
 * How NFS and RPC failures become VixError values: the NFS table for an
 * operation's status, and the RPC table for the statuses of the RPC layer
 * and of the connection pool (whose own 7, 12 and 17 fall into it by number).
 */
#include "nas_plugin.h"

namespace {

VixError nfs_to_vix(int nfs)
{
    switch (nfs) {
    case NFS4_OK:
        return VIX_OK;
    case NFS4ERR_PERM:
    case NFS4ERR_ACCESS:
        return VIX_E_FILE_ACCESS_ERROR;
    case NFS4ERR_NOENT:
    case 19:   /* NFSERR_NODEV of NFS version 2 */
        return VIX_E_FILE_NOT_FOUND;
    case NFS4ERR_EXIST:
        return VIX_E_FILE_ALREADY_EXISTS;
    case NFS4ERR_ISDIR:
        return VIX_E_INCORRECT_FILE_TYPE;
    case NFS4ERR_FBIG:
        return VIX_E_FILE_TOO_BIG;
    case NFS4ERR_NOSPC:
        return VIX_E_DISK_FULL;
    case NFS4ERR_ROFS:
        return VIX_E_FILE_READ_ONLY;
    case NFS4ERR_NAMETOOLONG:
        return VIX_E_FILE_NAME_INVALID;
    case NFS4ERR_ATTRNOTSUPP:
        return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
    default:
        return VIX_E_FILE_ERROR;
    }
}

} // namespace

VixError MorvekNasMakeVixError(int rpc_status, int nfs_status)
{
    switch (rpc_status) {
    case RPC_SUCCESS:
        return nfs_to_vix(nfs_status);
    case RPC_VERSMISMATCH:
    case RPC_PROGUNAVAIL:
    case RPC_PROGVERSMISMATCH:
    case RPC_PROCUNAVAIL:
    case RPC_CANTDECODEARGS:
    case RPC_SYSTEMERROR:
    case RPC_NOBROADCAST:
        return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
    case RPC_AUTHERROR:
        return VIX_E_AUTHENTICATION_FAIL;
    case RPC_UNKNOWNHOST:
    case RPC_UNKNOWNADDR:
        return VIX_E_HOST_NOT_CONNECTED;
    case RPC_UNKNOWNPROTO:
        return VIX_E_NOT_SUPPORTED;
    default:
        return VIX_E_FAIL;
    }
}
