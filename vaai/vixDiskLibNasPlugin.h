/*
 * The hypervisor host's NAS plug-in contract, as this plug-in sees it: the
 * records and calls through which the host loads a NAS plug-in, opens
 * sessions on NFS datastores and runs the clone and stat primitives on them.
 * Only what the plug-in reads or writes is declared; fields keep the host's
 * order. Usable from C and C++.
 *
 * The host finds the plug-in through one exported data symbol,
 * VixDiskLibPlugin_EntryPoint: an array of plug-in record pointers ending
 * with a null pointer. It calls Init before anything else and Done once per
 * Init; it passes back only session identifiers that StartSession gave and
 * EndSession has not yet ended; it reads the result status after
 * ExecPrimitive returns. Entries may be called from several host threads at
 * once.
 */
#ifndef VIXDISKLIB_NAS_PLUGIN_H
#define VIXDISKLIB_NAS_PLUGIN_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every call. */
typedef uint64_t VixError;

#define VIX_OK                               0
#define VIX_E_FAIL                           1
#define VIX_E_OUT_OF_MEMORY                  2
#define VIX_E_INVALID_ARG                    3
#define VIX_E_FILE_NOT_FOUND                 4
#define VIX_E_NOT_SUPPORTED                  6
#define VIX_E_FILE_ERROR                     7
#define VIX_E_DISK_FULL                      8
#define VIX_E_INCORRECT_FILE_TYPE            9
#define VIX_E_CANCELLED                      10
#define VIX_E_FILE_READ_ONLY                 11
#define VIX_E_FILE_ALREADY_EXISTS            12
#define VIX_E_FILE_ACCESS_ERROR              13
#define VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT 20
#define VIX_E_FILE_TOO_BIG                   21
#define VIX_E_FILE_NAME_INVALID              22
#define VIX_E_HOST_NOT_CONNECTED             26
#define VIX_E_AUTHENTICATION_FAIL            35
#define VIX_E_HOST_CONNECTION_LOST           36
#define VIX_E_INVALID_HANDLE                 1000
#define VIX_E_HOST_SERVER_NOT_FOUND          14008

/* The host's log callbacks: a printf-style format and its arguments. */
typedef void VixDiskLibGenericLogFunc(const char *fmt, va_list args);

typedef enum {
    VIXDISKLIB_PLUGIN_TYPE_NAS = 1
} VixDiskLibPluginType;

/* The record every plug-in begins with. */
typedef struct VixDiskLibPlugin {
    int majorVersion;
    int minorVersion;
    VixDiskLibPluginType type;
    const char *name;
    /* All three callbacks are required on the first call. */
    VixError (*Init)(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warning,
                     VixDiskLibGenericLogFunc *panic);
    void (*Done)(void);
} VixDiskLibPlugin;

/* Where a datastore lives: the NFS server and the two mount points. */
typedef struct VixDiskLibNasPluginDataStoreParams {
    const char *fsType;            /* "NFS" or "NFS41" */
    uint32_t fsVersion;
    const char *remoteIP;          /* server address or name */
    const char *remoteMountPoint;  /* exported path on the server */
    const char *localMountPoint;   /* where the host sees the datastore */
} VixDiskLibNasPluginDataStoreParams;

typedef struct VixDiskLibNasPluginSessionParams {
    uint64_t timeoutMS;
} VixDiskLibNasPluginSessionParams;

/* The plug-in puts the address of its session record here. */
typedef uint64_t VixDiskLibNasPluginSessionID;

/* The letters N, A, S and a digit, read as a big-endian word. */
typedef enum {
    VIXDISKLIB_NASPLUGIN_PRIM_INVALID = 0x4E415330,
    VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE = 0x4E415331,
    VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE = 0x4E415332,
    VIXDISKLIB_NASPLUGIN_PRIM_STATX = 0x4E415333
} VixDiskLibNasPluginPrimitiveID;

typedef struct VixDiskLibNasPluginProgressRecord VixDiskLibNasPluginProgressRecord;

/* Returns 0 to ask the plug-in to stop. */
typedef int (*VixDiskLibNasPluginProgressFunc)(VixDiskLibNasPluginProgressRecord *record);

struct VixDiskLibNasPluginProgressRecord {
#ifdef __cplusplus
    void *privateData;   /* "private" in C, a keyword in C++; the host's own pointer */
#else
    void *private;
#endif
    uint64_t updateBytes;    /* report interval in bytes */
    uint64_t progressBytes;  /* bytes known done; the plug-in advances it */
    VixDiskLibNasPluginProgressFunc callback;  /* may be null */
};

typedef struct VixDiskLibNasPluginResultCommon {
    VixError status;
} VixDiskLibNasPluginResultCommon;

/* The first member of every primitive's parameters. */
typedef struct VixDiskLibNasPluginCommonParams {
    VixDiskLibNasPluginPrimitiveID primitiveID;
    VixDiskLibNasPluginProgressRecord *progressRecord;
    VixDiskLibNasPluginResultCommon *result;
} VixDiskLibNasPluginCommonParams;

typedef struct VixDiskLibNasPluginStatXResult {
    VixDiskLibNasPluginResultCommon common;
    uint64_t totalBytes;
    uint64_t allocedBytes;
    uint64_t uniqueBytes;
} VixDiskLibNasPluginStatXResult;

typedef struct VixDiskLibNasPluginStatXParams {
    VixDiskLibNasPluginCommonParams common;
    const char *fileName;
} VixDiskLibNasPluginStatXParams;

typedef enum {
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED = 1,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY = 2,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID = 4,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN = 8,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES = 16
} VixDiskLibNasPluginCloneFileFlags;

typedef struct VixDiskLibNasPluginCloneFileParams {
    VixDiskLibNasPluginCommonParams common;
    const char *srcFileName;
    const char *dstFileName;
    uint32_t cloneFlags;   /* VixDiskLibNasPluginCloneFileFlags */
    const VixDiskLibNasPluginDataStoreParams *srcDataStoreInfo;
} VixDiskLibNasPluginCloneFileParams;

/* A NAS plug-in: the common record, then the session and primitive calls. */
typedef struct VixDiskLibNasPlugin {
    VixDiskLibPlugin diskLibPlugin;
    VixError (*StartSession)(const VixDiskLibNasPluginDataStoreParams *dataStore,
                             const VixDiskLibNasPluginSessionParams *session,  /* may be null */
                             VixDiskLibNasPluginSessionID *sessionID);
    VixError (*EndSession)(VixDiskLibNasPluginSessionID sessionID);
    /* The outcome goes to the status of the record that params->result points to. */
    void (*ExecPrimitive)(VixDiskLibNasPluginSessionID sessionID,
                          VixDiskLibNasPluginCommonParams *params);
    VixError (*SupportStatus)(VixDiskLibNasPluginSessionID sessionID,
                              VixDiskLibNasPluginPrimitiveID primitive);
} VixDiskLibNasPlugin;

/* The one exported symbol: VixDiskLibPlugin_EntryPoint, of this type. */
typedef VixDiskLibPlugin **VixDiskLibPluginEntryPoint;

#ifdef __cplusplus
#define VIXDISKLIB_STATIC_ASSERT static_assert
#else
#define VIXDISKLIB_STATIC_ASSERT _Static_assert
#endif
VIXDISKLIB_STATIC_ASSERT(sizeof(VixError) == 8, "VixError is 64 bits");
VIXDISKLIB_STATIC_ASSERT(sizeof(VixDiskLibNasPluginSessionID) == 8, "session ids are 64 bits");
VIXDISKLIB_STATIC_ASSERT(sizeof(VixDiskLibNasPluginPrimitiveID) == 4, "primitive ids are 32 bits");
VIXDISKLIB_STATIC_ASSERT(sizeof(VixDiskLibPluginType) == 4, "plug-in types are 32 bits");

#ifdef __cplusplus
}
#endif

#endif /* VIXDISKLIB_NAS_PLUGIN_H */
