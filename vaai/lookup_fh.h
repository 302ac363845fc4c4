/*
 * File handles from host paths: looking a file up, and creating the
 * destination of a clone (client id, open, confirm, close), with the
 * plug-in's answers to the server's transient refusals.
 */
#ifndef MVK_LOOKUP_FH_H
#define MVK_LOOKUP_FH_H

#include <string>
#include <vector>

#include "compound.h"
#include "nas_plugin.h"

/*
 * Looks up (create false) or creates (create true) the file at path, a
 * path relative to the session's datastore. create_flags are the host's
 * clone flags (only the guarded flag counts). For a lookup, attrs (may be
 * null) receives a deep copy of the GETATTR result: SIZE when want_size,
 * else MODE, OWNER and OWNER_GROUP. For a creation, attrs are the new
 * file's attributes and must hold a readable OWNER; a file that is there
 * already is looked up instead (attrs then receive its MODE, OWNER and
 * OWNER_GROUP), except that a guarded creation gives
 * VIX_E_FILE_ALREADY_EXISTS for a file found existing or held open with a
 * conflicting share, unless an OPEN of this call created it earlier (a
 * success was answered to it). The caller must not
 * hold the connection's clnt_mutex: it is taken around each exchange.
 */
VixError MorvekNasLookupFH(exNasPluginSession *session, const std::string &path, bool create,
                           uint32_t create_flags, mvk_fh *fh, fattr4 *attrs, const char *label,
                           bool want_size);

/* The components of a server path: split at "/", empty ones skipped. */
std::vector<std::string> mvk_path_components(const std::string &path);

/*
 * The path of a host file name relative to the session's local mount
 * point: the name must continue the mount point at a component boundary
 * and name something below it. 0, or VIX_E_INVALID_ARG.
 */
VixError mvk_relative_path(const exNasPluginSession *session, const char *name, std::string *rel);

#endif
