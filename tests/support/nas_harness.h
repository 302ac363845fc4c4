/*
 * The host side of the NAS plug-in contract, for the harness nas_host and
 * for in-process tests: load a plug-in as the host does, check its entry
 * array, and run one command (sessions, support queries, primitives)
 * printing what each call gave, one line at a time.
 */
#ifndef NAS_HARNESS_H
#define NAS_HARNESS_H

#include <stdarg.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vixDiskLibNasPlugin.h"

namespace nas_harness {

struct options {
    std::string plugin;
    std::string server, remote, local;
    std::string fstype = "NFS";
    uint32_t fsversion = 0;
    std::optional<uint64_t> timeout_ms;   /* absent: null session parameters */
    std::vector<std::string> command;     /* the command and its arguments */
};

/* Parses the arguments after the program name; false with why on a usage error. */
bool parse(const std::vector<std::string> &args, options &o, std::string &why);

/* The usage text. */
extern const char usage[];

/* dlopens the plug-in (never unloaded) and finds its entry array; null with why. */
VixDiskLibPlugin **load(const std::string &path, std::string &why);

/*
 * Checks the entry array (version 1.1, type NAS, a name, a null end), calls
 * Init with three callbacks, runs the command and calls Done. Every line
 * goes to out. Returns 0 when every call gave VIX_OK, 1 otherwise, 2 on a
 * usage error or a bad entry array.
 */
int run(const options &o, VixDiskLibPlugin **entries, const std::function<void(const std::string &)> &out);

/* A callback message as the harness prints it: prefix, then the text less its last line feed. */
std::string callback_text(const char *prefix, const char *fmt, va_list ap);

/* The name a primitive id prints as: CLONEFILE, STATX, RESVSPACE, INVALID or 0x<hex>. */
std::string prim_name(uint32_t prim);

} // namespace nas_harness

#endif
