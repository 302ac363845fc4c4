// The host side of the NAS plug-in contract (see nas_harness.h).

#include "nas_harness.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

namespace nas_harness {

// Plays the host to a NAS plug-in: parse() turns arguments into options, load() fetches the
// plug-in's entry array, and run() takes one command from Init through its session calls to Done,
// reporting on the way in lines of text. The lines, the plug-in's own messages among them, pass
// through emit() to a sink that run() sets for its duration; it is shared state, so runs must not
// overlap. parse() has to come first, because run_command() decodes the same words again without
// looking at the results. The host class remembers whether a call failed, which decides between
// status 0 and 1.
const char usage[] =
    "usage: nas_host --plugin SO --server ADDR --remote PATH --local PATH [--fstype T]\n"
    "                [--fsversion N] [--timeout-ms N] COMMAND\n"
    "commands: start | support PRIM | exec PRIM | statx FILE | leave N |\n"
    "          clone SRC DST [--guarded] [--lazy] [--skip-zeroes] [--dry-run]\n"
    "                [--src-server A --src-remote P --src-local L] [--update-bytes N]\n"
    "                [--progress-bytes N] [--cancel-at N] [--no-callback] [--no-progress]\n"
    "PRIM: clonefile, statx, resvspace, invalid or a number\n";

namespace {

std::mutex out_mu;
// Points at the caller's function while run() is active and is null otherwise; guarded by out_mu.
// It has to be file-level state, since the callbacks given to Init receive only a format and its
// arguments, nothing that could lead back to a run.
const std::function<void(const std::string &)> *sink;

// The lock is held while the sink runs, so lines from several threads arrive one at a time. The
// sink must therefore not cause another emit() on its own thread, as the mutex is not recursive.
// Without a sink the line is dropped.
void emit(const std::string &line)
{
    std::lock_guard<std::mutex> g(out_mu);
    if (sink != nullptr)
        (*sink)(line);
}

void callback_line(const char *prefix, const char *fmt, va_list ap)
{
    emit(callback_text(prefix, fmt, ap));
}

void host_log(const char *fmt, va_list ap) { callback_line("Log: ", fmt, ap); }
void host_warning(const char *fmt, va_list ap) { callback_line("Warning: ", fmt, ap); }
void host_panic(const char *fmt, va_list ap) { callback_line("Panic: ", fmt, ap); }

// Reads a whole string as an unsigned number. Base 0 takes the base from the prefix: "16", "0x10"
// and "020" all give 16. *v may be written even when the result is false, as for "12x".
bool number(const std::string &s, uint64_t *v)
{
    // strtoull would take an empty string as 0 with nothing left over, and would turn "-1" into
    // the largest value instead of refusing it.
    if (s.empty() || s[0] == '-')
        return false;
    char *end = nullptr;
    *v = strtoull(s.c_str(), &end, 0);
    return *end == '\0';
}

// Names are matched first, then any number that fits 32 bits, so that tests can pass identifiers
// the plug-in does not know. 0xffffffff is accepted, 0x100000000 is not; *prim is left alone on
// failure.
bool parse_prim(const std::string &s, uint32_t *prim)
{
    uint64_t v;
    if (s == "clonefile")
        *prim = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    else if (s == "statx")
        *prim = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    else if (s == "resvspace")
        *prim = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
    else if (s == "invalid")
        *prim = VIXDISKLIB_NASPLUGIN_PRIM_INVALID;
    else if (number(s, &v) && v <= 0xffffffffu)
        *prim = (uint32_t)v;
    else
        return false;
    return true;
}

// Lower-case digits behind 0x, the form session_line() in nas_env.h looks for; 255 gives "0xff".
// The longest result is 18 characters, well within the buffer.
std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

std::string code(VixError e)
{
    return std::to_string((unsigned long long)e);
}

/* The clone command's switches. */
struct clone_args {
    std::string src, dst;
    uint32_t flags = 0;
    std::string src_server, src_remote, src_local;
    // update_bytes and progress_bytes are the starting values of the progress record; the first
    // defaults to 4 MiB. A cancel_at of 0 means no call is answered with a cancel.
    uint64_t update_bytes = 4194304, progress_bytes = 0, cancel_at = 0;
    bool callback = true, progress = true;
};

// a[0] is the command word, a[1] and a[2] are the files, and switches start at a[3]. On failure
// why holds the reason and c may be partly filled.
bool parse_clone(const std::vector<std::string> &a, clone_args &c, std::string &why)
{
    if (a.size() < 3) {
        why = "clone needs SRC and DST";
        return false;
    }
    c.src = a[1];
    c.dst = a[2];
    for (size_t i = 3; i < a.size(); i++) {
        const std::string &k = a[i];
        // Takes the next word as the switch's value and moves i onto it, so the loop goes on
        // behind it. With "--cancel-at 3" at positions 3 and 4, i becomes 4 here and the loop
        // continues at 5. A switch at the end of the list has no value and fails.
        auto value = [&](std::string &out) {
            if (i + 1 >= a.size())
                return false;
            out = a[++i];
            return true;
        };
        auto count = [&](uint64_t &out) {
            std::string v;
            return value(v) && number(v, &out);
        };
        bool ok = true;
        if (k == "--guarded")
            c.flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
        else if (k == "--lazy")
            c.flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY;
        else if (k == "--skip-zeroes")
            c.flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES;
        else if (k == "--dry-run")
            c.flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;
        else if (k == "--src-server")
            ok = value(c.src_server);
        else if (k == "--src-remote")
            ok = value(c.src_remote);
        else if (k == "--src-local")
            ok = value(c.src_local);
        else if (k == "--update-bytes")
            ok = count(c.update_bytes);
        else if (k == "--progress-bytes")
            ok = count(c.progress_bytes);
        else if (k == "--cancel-at")
            ok = count(c.cancel_at);
        else if (k == "--no-callback")
            c.callback = false;
        else if (k == "--no-progress")
            c.progress = false;
        else
            ok = false;
        // Unknown switches, missing values and malformed numbers all end here. k was bound before
        // value() moved i, so the message names the switch and not its value.
        if (!ok) {
            why = "bad clone switch " + k;
            return false;
        }
    }
    // A source data store is described by all three texts or by none; an empty value counts as not
    // given. The flag is set only for a full set, and host::clone() passes the source record only
    // when it sees that flag.
    bool any = !c.src_server.empty() || !c.src_remote.empty() || !c.src_local.empty();
    if (any && (c.src_server.empty() || c.src_remote.empty() || c.src_local.empty())) {
        why = "--src-server, --src-remote and --src-local go together";
        return false;
    }
    if (any)
        c.flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
    return true;
}

struct progress_state {
    uint64_t calls = 0, cancel_at = 0;
};

// Answers 0 on exactly the call numbered cancel_at and 1 on the others: with cancel_at 3, calls 1
// and 2 give 1, call 3 gives 0, and a later call would give 1 again.
int progress_callback(VixDiskLibNasPluginProgressRecord *r)
{
    auto *st = static_cast<progress_state *>(r->privateData);
    st->calls++;
    emit("callback progressBytes = " + std::to_string((unsigned long long)r->progressBytes));
    return st->cancel_at != 0 && st->calls == st->cancel_at ? 0 : 1;
}

/* Runs one command on a started plug-in; false when a call did not give VIX_OK. */
class host {
public:
    // The records borrow the character data of the options' strings, so the options must outlive
    // this object and stay unchanged.
    host(const options &o, VixDiskLibNasPlugin *p) : o_(o), p_(p)
    {
        ds_.fsType = o.fstype.c_str();
        ds_.fsVersion = o.fsversion;
        ds_.remoteIP = o.server.c_str();
        ds_.remoteMountPoint = o.remote.c_str();
        ds_.localMountPoint = o.local.c_str();
        if (o.timeout_ms)
            sp_.timeoutMS = *o.timeout_ms;
    }

    bool ok() const { return ok_; }

    // The id is zeroed first, so the session line has a defined value even if the plug-in does not
    // set one on failure. The session parameters are passed only when a timeout was given, which
    // keeps "--timeout-ms 0" distinct from no timeout at all.
    bool start(VixDiskLibNasPluginSessionID *id)
    {
        *id = 0;
        VixError e = p_->StartSession(&ds_, o_.timeout_ms ? &sp_ : nullptr, id);
        note(e);
        emit("StartSession = " + code(e));
        emit("session = " + hex(*id));
        return e == VIX_OK;
    }
    void end(VixDiskLibNasPluginSessionID id)
    {
        VixError e = p_->EndSession(id);
        note(e);
        emit("EndSession = " + code(e));
    }
    void support(VixDiskLibNasPluginSessionID id, uint32_t prim)
    {
        VixError e = p_->SupportStatus(id, (VixDiskLibNasPluginPrimitiveID)prim);
        note(e);
        emit("SupportStatus " + prim_name(prim) + " = " + code(e));
    }
    void exec_bare(VixDiskLibNasPluginSessionID id, uint32_t prim)
    {
        /* A common record in front of zeroes, so no primitive reads past it. */
        VixDiskLibNasPluginCloneFileParams params = {};
        // The STATX result has room for the byte counts that follow the common part, so a STATX
        // sent this way has somewhere to write them.
        VixDiskLibNasPluginStatXResult result = {};
        params.common.primitiveID = (VixDiskLibNasPluginPrimitiveID)prim;
        params.common.result = &result.common;
        p_->ExecPrimitive(id, &params.common);
        exec_line(prim, result.common.status);
    }
    void statx(VixDiskLibNasPluginSessionID id, const std::string &file)
    {
        VixDiskLibNasPluginStatXParams params = {};
        VixDiskLibNasPluginStatXResult result = {};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
        params.common.result = &result.common;
        params.fileName = file.c_str();
        p_->ExecPrimitive(id, &params.common);
        exec_line(VIXDISKLIB_NASPLUGIN_PRIM_STATX, result.common.status);
        emit("totalBytes = " + std::to_string((unsigned long long)result.totalBytes));
        emit("allocedBytes = " + std::to_string((unsigned long long)result.allocedBytes));
        emit("uniqueBytes = " + std::to_string((unsigned long long)result.uniqueBytes));
    }
    void clone(VixDiskLibNasPluginSessionID id, const clone_args &c)
    {
        // Starts as a copy of the mounted data store, so the source keeps its file system type and
        // version; only the address and the two paths are replaced.
        VixDiskLibNasPluginDataStoreParams src = ds_;
        src.remoteIP = c.src_server.c_str();
        src.remoteMountPoint = c.src_remote.c_str();
        src.localMountPoint = c.src_local.c_str();
        progress_state st;
        st.cancel_at = c.cancel_at;
        VixDiskLibNasPluginProgressRecord progress = {};
        progress.privateData = &st;
        progress.updateBytes = c.update_bytes;
        progress.progressBytes = c.progress_bytes;
        // The two switches differ: --no-callback hands over a record whose callback is null, while
        // --no-progress hands over no record.
        progress.callback = c.callback ? progress_callback : nullptr;
        VixDiskLibNasPluginResultCommon result = {};
        VixDiskLibNasPluginCloneFileParams params = {};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
        params.common.progressRecord = c.progress ? &progress : nullptr;
        params.common.result = &result;
        params.srcFileName = c.src.c_str();
        params.dstFileName = c.dst.c_str();
        params.cloneFlags = c.flags;
        params.srcDataStoreInfo =
            (c.flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) ? &src : nullptr;
        p_->ExecPrimitive(id, &params.common);
        exec_line(VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, result.status);
        // Reads back what the plug-in left in the record. With --no-progress it never saw the
        // record, so this is the starting value from --progress-bytes.
        emit("progressBytes = " + std::to_string((unsigned long long)progress.progressBytes));
    }

private:
    // Once false, ok_ stays false: a later success does not hide an earlier failure.
    void note(VixError e) { ok_ = ok_ && e == VIX_OK; }
    void exec_line(uint32_t prim, VixError status)
    {
        note(status);
        emit("ExecPrimitive " + prim_name(prim) + " = " + code(status));
    }

    const options &o_;
    VixDiskLibNasPlugin *p_;
    VixDiskLibNasPluginDataStoreParams ds_ = {};
    VixDiskLibNasPluginSessionParams sp_ = {};
    bool ok_ = true;
};

/* Checks a command's arguments before anything is called. */
bool check_command(const options &o, std::string &why)
{
    const std::vector<std::string> &c = o.command;
    uint32_t prim;
    uint64_t n;
    if (c.empty())
        why = "no command";
    else if (c[0] == "start" && c.size() == 1)
        return true;
    else if ((c[0] == "support" || c[0] == "exec") && c.size() == 2 && parse_prim(c[1], &prim))
        return true;
    else if (c[0] == "statx" && c.size() == 2)
        return true;
    else if (c[0] == "leave" && c.size() == 2 && number(c[1], &n))
        return true;
    else if (c[0] == "clone") {
        // The result is thrown away; only the verdict and the reason matter here.
        clone_args a;
        return parse_clone(c, a, why);
    } else
        why = "bad command";
    return false;
}

void run_command(host &h, const options &o)
{
    const std::vector<std::string> &c = o.command;
    VixDiskLibNasPluginSessionID id = 0;
    // Opens n sessions and ends none, so that Done is called with them still open. A failed start
    // does not stop the loop, and "leave 0" starts nothing and succeeds.
    if (c[0] == "leave") {
        uint64_t n = 0;
        number(c[1], &n);
        for (uint64_t i = 0; i < n; i++)
            h.start(&id);
        return;
    }
    // Without a session there is nothing to query or end; start() has already noted the failure.
    if (!h.start(&id))
        return;
    uint32_t prim = 0;
    if (c[0] == "start") {
        h.support(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE);
        h.support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX);
    } else if (c[0] == "support") {
        parse_prim(c[1], &prim);
        h.support(id, prim);
    } else if (c[0] == "exec") {
        parse_prim(c[1], &prim);
        h.exec_bare(id, prim);
    } else if (c[0] == "statx") {
        h.statx(id, c[1]);
    } else if (c[0] == "clone") {
        clone_args a;
        std::string why;
        parse_clone(c, a, why);
        h.clone(id, a);
    }
    // Reached whether or not the command's calls succeeded, so a started session is ended after a
    // failed primitive too.
    h.end(id);
}

} // namespace

// Cuts a message to 4095 characters and removes one trailing newline, because the result is
// emitted as a line of its own; inner newlines stay.
std::string callback_text(const char *prefix, const char *fmt, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = buf;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return prefix + text;
}

// Goes by value, not by how the argument was spelled: a number equal to a named primitive prints
// that name. Others print in hex, such as 0xc8 for 200 when it is none of the four.
std::string prim_name(uint32_t prim)
{
    switch (prim) {
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE: return "CLONEFILE";
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX: return "STATX";
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE: return "RESVSPACE";
    case VIXDISKLIB_NASPLUGIN_PRIM_INVALID: return "INVALID";
    default: return hex(prim);
    }
}

// Options come in pairs up to the first word without a leading "--"; the rest is the command with
// its own switches. In "--server A --remote /e --local /l clone a b --lazy" the loop stops at
// index 6, and --lazy is left for parse_clone(). A number that is malformed or too large is
// reported as a bad option.
bool parse(const std::vector<std::string> &args, options &o, std::string &why)
{
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
        const std::string &k = args[i];
        if (i + 1 >= args.size()) {
            why = k + " needs a value";
            return false;
        }
        const std::string &v = args[++i];
        uint64_t n;
        if (k == "--plugin")
            o.plugin = v;
        else if (k == "--server")
            o.server = v;
        else if (k == "--remote")
            o.remote = v;
        else if (k == "--local")
            o.local = v;
        else if (k == "--fstype")
            o.fstype = v;
        else if (k == "--fsversion" && number(v, &n) && n <= 0xffffffffu)
            o.fsversion = (uint32_t)n;
        else if (k == "--timeout-ms" && number(v, &n))
            o.timeout_ms = n;
        else {
            why = "bad option " + k;
            return false;
        }
    }
    o.command.assign(args.begin() + (long)i, args.end());
    if (o.server.empty() || o.remote.empty() || o.local.empty()) {
        why = "--server, --remote and --local are required";
        return false;
    }
    return check_command(o, why);
}

VixDiskLibPlugin **load(const std::string &path, std::string &why)
{
    // RTLD_NOW resolves the functions the plug-in needs at once, so a missing one fails here with
    // a reason and not in the middle of a command.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        why = dlerror();
        return nullptr;
    }
    // The symbol is a variable that holds the address of the entry array, and dlsym() gives the
    // address of that variable, hence the extra level of pointer.
    auto *entry = static_cast<VixDiskLibPlugin ***>(dlsym(h, "VixDiskLibPlugin_EntryPoint"));
    if (entry == nullptr || *entry == nullptr) {
        why = "no VixDiskLibPlugin_EntryPoint in " + path;
        return nullptr;
    }
    return *entry;   /* the plug-in stays loaded for the life of the process */
}

int run(const options &o, VixDiskLibPlugin **entries, const std::function<void(const std::string &)> &out)
{
    {
        std::lock_guard<std::mutex> g(out_mu);
        sink = &out;
    }
    // Each return below goes through here, so the sink never points at the caller's function after
    // run() has returned; a message from a plug-in thread after that is dropped.
    auto finish = [](int rc) {
        std::lock_guard<std::mutex> g(out_mu);
        sink = nullptr;
        return rc;
    };
    VixDiskLibPlugin *p = entries ? entries[0] : nullptr;
    // Expects exactly one entry followed by a null, with version 1.1 and the NAS type. The null
    // test on p comes first, so entries[1] is not read when the array is missing or empty.
    if (p == nullptr || entries[1] != nullptr || p->majorVersion != 1 || p->minorVersion != 1 ||
        p->type != VIXDISKLIB_PLUGIN_TYPE_NAS || p->name == nullptr || p->Init == nullptr ||
        p->Done == nullptr) {
        emit("bad entry array");
        return finish(2);
    }
    emit(std::string("entry = ") + p->name + " " + std::to_string(p->majorVersion) + "." +
         std::to_string(p->minorVersion) + " type " + std::to_string((int)p->type));
    VixError e = p->Init(host_log, host_warning, host_panic);
    emit("Init = " + code(e));
    // Done is not called after a failed Init.
    if (e != VIX_OK)
        return finish(1);
    // The cast relies on the type check above: the general entry is the front part of the NAS
    // plug-in's larger table.
    host h(o, reinterpret_cast<VixDiskLibNasPlugin *>(p));
    run_command(h, o);
    // Called while the sink is still set, so messages the plug-in logs during its shutdown are
    // captured as well.
    p->Done();
    emit("Done");
    return finish(h.ok() ? 0 : 1);
}

} // namespace nas_harness
