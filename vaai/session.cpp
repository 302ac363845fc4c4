/*
 * The host contract: the exported entry array, Init and Done, sessions, the
 * version query, the support query and the dispatch of the primitives.
 *
 * A session binds the host's datastore (server address and the two mount
 * points) to one pooled connection. Sessions live in a list, newest first,
 * under gSessionListLock; the pool is made by the first session and lives
 * for the rest of the process. Every entry catches whatever C++ raises, so
 * nothing crosses into the host.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "compound.h"
#include "conn_pool.h"

// The host gets at this code through a table of function pointers whose entries wrap the
// MorvekNas_ functions. A session ID is the address of its session struct, so each call turns the
// number back into a pointer and finds the connection, time-out and mount points there. Starting a
// session checks the datastore, borrows a pooled connection, links the session and asks the server
// for its version; ending it undoes this in the reverse order. Support queries ask the server
// again instead of using the stored version, and primitives report through the status in the
// caller's result block.
conn_pool_t global_conn_pool;

namespace {

exNasPluginSession *gSessionHead;
pthread_mutex_t gSessionListLock = PTHREAD_MUTEX_INITIALIZER;
// Init calls not yet matched by a Done. The step from 0 to 1 installs the callbacks, and the step
// back to 0 looks for sessions left open.
int gUseCount;

// Set only once conn_map_init has returned 0, so a failed set-up is tried again by the next
// session. Read and written under the mutex below.
bool conn_pool_init_done;
pthread_mutex_t conn_pool_init_done_mutex = PTHREAD_MUTEX_INITIALIZER;

// Host strings are logged before they are checked, and passing a null pointer to %s is undefined.
const char *text_or_null(const char *s)
{
    return s ? s : "(null)";
}

// Also takes a half-built session, since free accepts the null strings calloc left. It neither
// unlinks the session nor gives back its connection; the caller must have done both where they
// apply.
void session_free(exNasPluginSession *s)
{
    free(s->remoteIP);
    free(s->remoteMountPoint);
    free(s->localMountPoint);
    s->magic = 0;
    free(s);
}

void session_link(exNasPluginSession *s)
{
    pthread_mutex_lock(&gSessionListLock);
    s->prev = nullptr;
    s->next = gSessionHead;
    if (gSessionHead != nullptr)
        gSessionHead->prev = s;
    gSessionHead = s;
    pthread_mutex_unlock(&gSessionListLock);
}

void session_unlink(exNasPluginSession *s)
{
    pthread_mutex_lock(&gSessionListLock);
    // No predecessor means the session is the head, so the head itself has to move on; otherwise
    // it would point to freed memory.
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        gSessionHead = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    s->next = s->prev = nullptr;
    pthread_mutex_unlock(&gSessionListLock);
}


/* ---- the entries ---- */

VixError ExampleNas_PluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warning,
                               VixDiskLibGenericLogFunc *panic)
{
    // A repeated Init only counts. Its callbacks are not even tested for null, and the ones from
    // the first Init stay in use.
    if (gUseCount != 0) {
        gUseCount++;
        return VIX_OK;
    }
    if (log == nullptr || warning == nullptr || panic == nullptr)
        return VIX_E_INVALID_ARG;
    mvk_set_callbacks(log, warning, panic);
    gUseCount = 1;
    return VIX_OK;
}

void ExampleNas_PluginDone(void)
{
    // The test for 0 comes first, so a Done without an Init never takes the count below zero.
    // After two Inits, the first Done leaves 1 and returns; the second reaches 0 and goes on to
    // the list.
    if (gUseCount == 0 || --gUseCount != 0)
        return;
    pthread_mutex_lock(&gSessionListLock);
    bool any = false;
    for (exNasPluginSession *s = gSessionHead; s != nullptr; s = s->next) {
        Warning("MorvekNasPlugin:  Session %p is active. \n", (void *)s);
        any = true;
    }
    // Raised after the loop, so each open session has been logged by then.
    if (any)
        Panic("MorvekNasPlugin:  Some sessions are still active.\n");
    pthread_mutex_unlock(&gSessionListLock);
}

VixError StartSessionEntry(const VixDiskLibNasPluginDataStoreParams *ds,
                           const VixDiskLibNasPluginSessionParams *sp,
                           VixDiskLibNasPluginSessionID *id)
{
    try {
        return MorvekNas_StartSession(ds, sp, id);
    } catch (...) {
        return VIX_E_OUT_OF_MEMORY;
    }
}

VixError EndSessionEntry(VixDiskLibNasPluginSessionID id)
{
    try {
        return MorvekNas_EndSession(id);
    } catch (...) {
        return VIX_E_FAIL;
    }
}

// A plain cast with no lookup in the session list. ID 0 becomes a null pointer, which EndSession
// tests for; other callers go straight to the magic check.
exNasPluginSession *session_of(VixDiskLibNasPluginSessionID id)
{
    return reinterpret_cast<exNasPluginSession *>((uintptr_t)id);
}

VixError MorvekNas_SupportStatus(VixDiskLibNasPluginSessionID id,
                                 VixDiskLibNasPluginPrimitiveID prim)
{
    VixError rc = VIX_E_NOT_SUPPORTED;
    // For these two primitives the answer costs a round trip: VIX_OK means the server has just
    // answered the version operation. Others are refused without asking it.
    if (prim == VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE || prim == VIXDISKLIB_NASPLUGIN_PRIM_STATX)
        rc = MorvekNas_getOrvaVersion(session_of(id));
    Log("MorvekNasPlugin: SupportStatus: %d for %d\n", (int)rc, (int)prim);
    return rc;
}

VixError SupportStatusEntry(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim)
{
    try {
        return MorvekNas_SupportStatus(id, prim);
    } catch (...) {
        return VIX_E_FAIL;
    }
}

/* The clone, with a temporary source session when the host names another datastore. */
VixError exec_clone(exNasPluginSession *s, VixDiskLibNasPluginCloneFileParams *p)
{
    Log("MorvekNasPlugin: ExecPrimitive: CloneFile: flags: 0x%x\n", p->cloneFlags);
    if (p->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY)
        Log("MorvekNasPlugin: ExecPrimitive: CloneFile: Linked clone requested\n");
    else
        Log("MorvekNasPlugin: ExecPrimitive: CloneFile: Full clone requested\n");
    // Without the source datastore flag, source and destination are the same session, and tmp
    // stays 0 so nothing is ended below.
    exNasPluginSession *src = s;
    VixDiskLibNasPluginSessionID tmp = 0;
    if (p->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) {
        Log("MorvekNasPlugin: ExecPrimitive: CloneFile: validate SrcDS\n");
        VixDiskLibNasPluginSessionParams sp;
        // The source session inherits the time-out of the destination, converted to the
        // milliseconds StartSession expects.
        sp.timeoutMS = mvk_timeval_msec(&s->timeout);
        VixError rc = p->srcDataStoreInfo ? MorvekNas_StartSession(p->srcDataStoreInfo, &sp, &tmp)
                                          : VIX_E_INVALID_ARG;
        if (rc != VIX_OK) {
            Log("MorvekNasPlugin: ExecPrimitive: CloneFile: validate SrcDS failed reason:%d\n",
                (int)rc);
            return rc;
        }
        src = session_of(tmp);
    }
    VixError rc = MorvekNasCloneFile(src, s, p);
    // Ends the temporary session whether the clone worked or not. The result of ending it is
    // dropped, so the host sees the clone's own outcome.
    if (tmp != 0)
        MorvekNas_EndSession(tmp);
    return rc;
}

void MorvekNas_ExecPrimitive(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginCommonParams *c)
{
    exNasPluginSession *s = session_of(id);
    mvk_check_magic(s, "ExecPrimitive");
    // With no result block there is nowhere to put a status, so the log line is the only trace of
    // the failure.
    if (c == nullptr || c->result == nullptr) {
        Log("MorvekNasPlugin: ExecPrimitive: failed INVALID ARGS(result %p)\n",
            c ? (void *)c->result : nullptr);
        return;
    }
    VixError rc;
    // The ID tells which larger parameter block c really points to, so each cast below holds only
    // inside its own case. Switching on the plain number sends values outside the enum to default.
    switch ((uint32_t)c->primitiveID) {
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX: {
        Log("MorvekNasPlugin: ExecPrimitive: GetPrimtive: STATX\n");
        auto *p = reinterpret_cast<VixDiskLibNasPluginStatXParams *>(c);
        rc = MorvekNasGetXStats(s, reinterpret_cast<VixDiskLibNasPluginStatXResult *>(c->result),
                                p->fileName);
        break;
    }
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
        Log("MorvekNasPlugin: ExecPrimitive: GetPrimtive: CLONE FILE\n");
        rc = exec_clone(s, reinterpret_cast<VixDiskLibNasPluginCloneFileParams *>(c));
        break;
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
        Log("MorvekNasPlugin: ExecPrimitive: GetPrimtive: RESVSPACE\n");
        rc = VIX_E_NOT_SUPPORTED;
        break;
    default:
        Log("MorvekNasPlugin: ExecPrimitive: GetPrimtive: INVALID primitive 0x%x\n",
            (unsigned)c->primitiveID);
        rc = VIX_E_NOT_SUPPORTED;
        break;
    }
    c->result->status = rc;
}

void ExecPrimitiveEntry(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginCommonParams *c)
{
    try {
        MorvekNas_ExecPrimitive(id, c);
    } catch (...) {
        // The entry returns void, so an exception can reach the host only as this status; the
        // pointers are tested again because the throw may have come before the check inside.
        if (c != nullptr && c->result != nullptr)
            c->result->status = VIX_E_OUT_OF_MEMORY;
    }
}

VixDiskLibNasPlugin ExampleNasPlugin = {
    {1, 1, VIXDISKLIB_PLUGIN_TYPE_NAS, "MorvekNasPlugin", ExampleNas_PluginInit, ExampleNas_PluginDone},
    StartSessionEntry,
    EndSessionEntry,
    ExecPrimitiveEntry,
    SupportStatusEntry,
};

} // namespace

// The null pointer marks the end of the array, which carries no count.
VixDiskLibPlugin *gPlugins[] = {&ExampleNasPlugin.diskLibPlugin, nullptr};

extern "C" {
__attribute__((visibility("default"))) VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = gPlugins;
}

// The mutex is held through the set-up itself, so two first sessions starting together cannot both
// initialise the map; the second waits and finds it done.
int mvk_conn_pool_ensure(void)
{
    pthread_mutex_lock(&conn_pool_init_done_mutex);
    int rc = 0;
    if (!conn_pool_init_done) {
        rc = conn_map_init(&global_conn_pool, MVK_POOL_BUCKETS);
        conn_pool_init_done = rc == 0;
    }
    pthread_mutex_unlock(&conn_pool_init_done_mutex);
    return rc;
}

VixError MorvekNas_StartSession(const VixDiskLibNasPluginDataStoreParams *ds,
                                const VixDiskLibNasPluginSessionParams *sp,
                                VixDiskLibNasPluginSessionID *id)
{
    if (id == nullptr)
        return VIX_E_INVALID_ARG;
    *id = 0;
    static const VixDiskLibNasPluginDataStoreParams none = {};
    // A missing block is replaced by an all-null one, so it passes through the same log line and
    // is turned down below as not NFS.
    if (ds == nullptr)
        ds = &none;
    Log("MorvekNasPlugin: StartSession: Req for %s %s %s %s %d \n", text_or_null(ds->remoteIP),
        text_or_null(ds->remoteMountPoint), text_or_null(ds->localMountPoint),
        text_or_null(ds->fsType), (int)ds->fsVersion);
    bool nfs = ds->fsType != nullptr &&
               (strcmp(ds->fsType, "NFS") == 0 || strcmp(ds->fsType, "NFS41") == 0);
    if (!nfs || ds->remoteIP == nullptr || ds->remoteMountPoint == nullptr ||
        ds->localMountPoint == nullptr) {
        Log("MorvekNasPlugin: StartSession: reject non-NFS params (%s)\n", text_or_null(ds->fsType));
        return VIX_E_NOT_SUPPORTED;
    }

    // Zeroed memory matters here: strings that were not copied stay null for session_free, and the
    // version fields read 0 until the server answers.
    auto *s = static_cast<exNasPluginSession *>(calloc(1, sizeof(exNasPluginSession)));
    if (s != nullptr) {
        s->remoteIP = strdup(ds->remoteIP);
        s->remoteMountPoint = strdup(ds->remoteMountPoint);
        s->localMountPoint = strdup(ds->localMountPoint);
    }
    if (s == nullptr || !s->remoteIP || !s->remoteMountPoint || !s->localMountPoint) {
        Log("MorvekNasPlugin: StartSession: SessCreate: failed MEMORY\n");
        if (s != nullptr)
            session_free(s);
        return VIX_E_OUT_OF_MEMORY;
    }
    s->magic = MVK_SESSION_MAGIC;
    s->timeout = mvk_timeval(mvk_tunables.default_timeout_us);   /* exDefaultTimeout */
    if (sp != nullptr) {
        s->timeout = mvk_timeval_ms(sp->timeoutMS);
    }
    s->localMPLen = (int)strlen(s->localMountPoint);

    int st = mvk_conn_pool_ensure();
    if (st != 0) {
        Log("MorvekNasPlugin: StartSession: ConnPoolCreate: failed\n");
        session_free(s);
        return MorvekNasMakeVixError(st, 0);
    }
    st = conn_get_from_pool(&global_conn_pool, s->remoteIP, &s->timeout, &s->handle,
                            "StartSession: ConnGet");
    // The handle decides, not st. A null handle with st 0 is reported as out of memory, so the
    // host never gets VIX_OK without a session.
    if (s->handle == nullptr) {
        Log("MorvekNasPlugin: StartSession: ConnGet: failed\n");
        session_free(s);
        return st != 0 ? MorvekNasMakeVixError(st, 0) : VIX_E_OUT_OF_MEMORY;
    }
    *id = (VixDiskLibNasPluginSessionID)(uintptr_t)s;
    session_link(s);
    // The result is ignored on purpose of the flow: a server that fails the version query still
    // gets its session, with the version left at 0, and SupportStatus asks again later.
    MorvekNas_getOrvaVersion(s);
    return VIX_OK;
}

VixError MorvekNas_EndSession(VixDiskLibNasPluginSessionID id)
{
    exNasPluginSession *s = session_of(id);
    if (s == nullptr) {
        Log("MorvekNasPlugin: EndSession: failed INVALID SESSION ID\n");
        return VIX_E_INVALID_ARG;
    }
    mvk_check_magic(s, "EndSession");
    Log("MorvekNasPlugin: EndSession: Req for %s %s %s\n", s->remoteIP, s->remoteMountPoint,
        s->localMountPoint);
    // Unlinked first, so a walk of the list cannot meet a session being torn down. The connection
    // goes back before the free because the pool call still needs remoteIP and handle.
    session_unlink(s);
    conn_ret_to_pool(&global_conn_pool, s->remoteIP, s->handle);
    session_free(s);
    return VIX_OK;
}

VixError MorvekNas_getOrvaVersion(exNasPluginSession *s)
{
    mvk_check_magic(s, "OrvaVersion");
    mvk_request req;
    if (build_orvaversion(req) != 0) {
        Log("MorvekNasPlugin: OrvaVersion: out of memory\n");
        return VIX_E_OUT_OF_MEMORY;
    }
    COMPOUND4res res = {};
    // The retry call refuses to run unless this thread holds the lock. It is kept until the reply
    // has been read and freed.
    conn_lock(s->handle);
    VixError rc = MorvekNas_doNfs4Compound_RetryCall(s, &req.args, &res, "OrvaVersion");
    // VIX_OK says only that a reply arrived and decoded. The result count, the operation code and
    // the operation's own status are therefore checked in turn before the version is used.
    if (rc == VIX_OK) {
        int n = (int)res.resarray.resarray_len;
        const nfs_resop4 *first = n > 0 ? res.resarray.resarray_val : nullptr;
        if (first == nullptr) {
            Log("MorvekNasPlugin: OrvaVersion: expected 1 result, got %d, nfs=%d\n", n, res.status);
            rc = VIX_E_NOT_SUPPORTED;
        } else if (first->resop != OP_ORVAVERSION) {
            Log("MorvekNasPlugin: OrvaVersion: Expected OP_ORVAVERSION result, got op=%d\n",
                first->resop);
            rc = VIX_E_NOT_SUPPORTED;
        } else if (first->nfs_resop4_u.oporvaversion.or_status != NFS4_OK) {
            Log("MorvekNasPlugin: OrvaVersion: OP_ORVAVERSION failed, nfs=%d\n",
                first->nfs_resop4_u.oporvaversion.or_status);
            rc = VIX_E_NOT_SUPPORTED;
        } else {
            const ORVAVERSION4res &v = first->nfs_resop4_u.oporvaversion;
            // Stored only after all checks pass, so a later failed query leaves the last known
            // version in place.
            s->orvaver_major = v.or_orvaver_major;
            s->orvaver_minor = v.or_orvaver_minor;
            s->orvaver_point = v.or_orvaver_point;
            Log("MorvekNasPlugin: OrvaVersion: Plugin version:%d.%d.%f(0x%x)\t ORVA "
                "Version:%d.%d.%d\n",
                1, 0, 15.71, 0x2000000, v.or_orvaver_major, v.or_orvaver_minor,
                v.or_orvaver_point);
        }
    }
    // Reached on success and failure alike; res started out zeroed, so it is in a defined state
    // even if no call was made.
    mvk_reply_free(&res);
    conn_unlock(s->handle);
    return rc;
}
