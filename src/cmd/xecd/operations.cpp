// The four operations: "execute" runs a declared script synchronously or on
// a thread of its own, "list", "get" and "clear" read and remove recorded
// executions. All four need the authority of the script concerned: "list"
// shows only records of scripts whose authority the request carries, "get"
// and "clear" touch a record only for the authority of the current
// description of its name.
//
// Around every execution stands the per-script gate: unless the script
// allows concurrent execution, later executions wait while one runs. A
// request holds the description it found until it is done, on every path.
// Output that is not valid UTF-8 has every byte outside a valid sequence
// replaced by U+FFFD, with a Warning on the execution's stack, so the record
// always completes.

#include "xecd.h"
#include "xecd_execution.h"
#include "xecd_internal.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <openssl/crypto.h>

namespace {

// What the thread of an asynchronous execution owns.
struct exec_args {
    xecd_state_t *xecd = nullptr;
    // Held by value, so the request's UUID, name, start time and masked arguments stay valid after
    // the handler that made them has returned.
    xecd_exec_record record;
    // A counted hold and a raw vector: deleting exec_args frees neither, so exec_thread gives both
    // back itself. That is also why start_async can fail and destroy the struct while the caller
    // still has both.
    xecd_script_t *script = nullptr;
    char **argv = nullptr;
};

void lock_or_die(pthread_mutex_t *m)
{
    // The pthread calls return their error number and leave errno alone, so rc is what goes to
    // strerror.
    int rc = pthread_mutex_lock(m);
    if (rc != 0)
        INFO_MSG(INFO_CRITICAL, "Failed to lock mutex: %s\n", strerror(rc));
}

void unlock_or_die(pthread_mutex_t *m)
{
    int rc = pthread_mutex_unlock(m);
    if (rc != 0)
        INFO_MSG(INFO_CRITICAL, "Failed to unlock mutex: %s\n", strerror(rc));
}

// The text as a JSON string, invalid bytes as U+FFFD; *repaired tells.
json_t *utf8_string(const char *text, bool *repaired)
{
    // A null text counts as empty, so a pipe that delivered nothing still gives "" and not a
    // missing member. The repair has to come first, because json_stringn returns NULL for bytes
    // that are not valid UTF-8.
    std::string valid = valid_utf8_text(text != nullptr ? text : "", text != nullptr ? strlen(text) : 0, repaired);
    return json_stringn(valid.data(), valid.size());
}

void set_resp_state(json_t *response, xecd_exec_state_t state)
{
    // Needs a response that already holds a "result" object. The string's reference passes to that
    // object, so nothing is released here.
    json_object_set_new(json_object_get(response, "result"), "state", json_string(xecd_exec_res_str(state)));
}

bool set_output_text(json_t *output_js, const char *member, const char *pipe, const char *text,
                     xecd_error_t **errors)
{
    // The repaired flag adds only a warning and the text is still stored. Only a value that cannot
    // be built or set makes the function return false, which keeps the caller from completing the
    // record.
    bool repaired = false;
    json_t *value = utf8_string(text, &repaired);
    DEBUG_MSG(XECD_DEBUG_WORKER, "%s for request is '%s'\n", member, text != nullptr ? text : "");
    if (repaired)
        set_err(INFO_WARN, errors, EINVAL, nullptr, "Output from %s pipe is not valid UTF-8", pipe);
    if (value == nullptr || json_object_set_new(output_js, member, value) != 0) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to set %s in response", member);
        return false;
    }
    return true;
}

// Runs the script behind its gate and records the outcome in record and
// in the database; the state.
xecd_exec_state_t execute_and_process_cmd(xecd_state_t *x, xecd_exec_record &record, xecd_script_t *script,
                                          char **argv, json_t *output_js, xecd_error_t **errors)
{
    // script_mutex guards script_instances and is held only to change the count, not during the
    // run. Later requests can therefore reach the wait below, and scripts that allow concurrency
    // can overlap.
    lock_or_die(&script->script_mutex);
    // The condition is tested again after each wake-up, since pthread_cond_wait may return without
    // cause and another waiter may have got in first. With three requests for a script that is not
    // concurrent, one runs at count 1 and two sleep here.
    while (!script->script_concurrent && script->script_instances > 0) {
        DEBUG_MSG(XECD_DEBUG_WORKER, "Waiting for current %s script to finish...\n", script->script_name);
        pthread_cond_wait(&script->script_cv, &script->script_mutex);
    }
    script->script_instances++;
    unlock_or_die(&script->script_mutex);

    // Both texts are freed at the end of this function. They start as null so that an execution
    // that produced no output passes through set_output_text and free unharmed.
    char *out = nullptr, *err = nullptr;
    int exit_status = 0;
    xecd_exec_state_t state =
        execute_command(script, const_cast<const char **>(argv), &out, &err, &exit_status, errors);
    DEBUG_MSG(XECD_DEBUG_WORKER, "%s script returns %d\n", script->script_name, (int)state);

    lock_or_die(&script->script_mutex);
    script->script_instances--;
    // Wakes all waiters, each of which checks the count again under the mutex: for a script that
    // is not concurrent one goes on and the rest sleep again. The count must drop before this, or
    // they would find it unchanged and nobody would wake them later.
    pthread_cond_broadcast(&script->script_cv);
    unlock_or_die(&script->script_mutex);

    // Only a completed run has an exit status. In any other state, such as a timeout, the member
    // is present but null, so a reader can tell it from a script that returned 0.
    bool filled = json_object_set_new(output_js, "exitStatus",
                                      state == XECD_EXEC_COMPLETE ? json_integer(exit_status) : json_null()) == 0;
    if (!filled)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to set exitStatus in response");
    // The chain stops at the first failure, and the database record is completed only when
    // exitStatus, stdout and stderr are all in output_js.
    filled = filled && set_output_text(output_js, "stdout", "stdout", out, errors) &&
             set_output_text(output_js, "stderr", "stderr", err, errors);
    if (filled && xecd_db_complete_record(x, record, state, output_js, errors) != 0)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to mark command as complete in the DB");
    free(out);
    free(err);
    return state;
}

void *exec_thread(void *arg)
{
    // The thread owns the struct from here on and must free everything in it, because start_async
    // has let go of it and no other thread waits for this one.
    auto *a = static_cast<exec_args *>(arg);
    json_t *output = json_object();
    if (output == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create output for async req\n");
    } else {
        // The request has its own answer already, so errors of the run get a stack of their own.
        // It goes to the database call in execute_and_process_cmd and is freed here.
        xecd_error_t *errors = nullptr;
        execute_and_process_cmd(a->xecd, a->record, a->script, a->argv, output, &errors);
        log_cmd(a->xecd, a->record);
        clear_error_stack(&errors);
    }
    // The hold is given back only after the run and log_cmd are finished, since the gate and the
    // command both use the description. This part also runs when no output object could be made,
    // so that path leaks neither the hold nor argv.
    xecd_release_script(a->script);
    json_decref(output);
    free_argv(a->argv);
    delete a;
    return nullptr;
}

// The description of the request for debug lines (hidden arguments masked).
std::string describe(char **argv, uint32_t mask)
{
    // Takes a vector that ends in a null pointer and puts the mask in place of each entry whose
    // position is set, so the debug line can be written without the hidden values.
    std::string out;
    for (size_t i = 0; argv[i] != nullptr; i++)
        out += xecd_argument_hidden(mask, i) ? XECD_HIDDEN_TEXT : argv[i];
    return out;
}

// True when authority is that of some current description named name.
bool authority_for_name(xecd_state_t *x, const char *name, const char *authority)
{
    // A request without an authority, or a record without a name, matches nothing.
    if (name == nullptr || authority == nullptr)
        return false;
    bool found = false;
    // daemon_mutex guards the list of descriptions while it is walked. The function takes it
    // itself, so call it without holding that lock.
    pthread_mutex_lock(&x->daemon_mutex);
    for (xecd_script_t *s = x->xecd_scripts; s != nullptr && !found; s = s->next) {
        size_t la = strlen(authority), ls = strlen(s->script_authority);
        // The lengths must agree first, because CRYPTO_memcmp reads la bytes from both strings. It
        // is used instead of strcmp because its running time does not depend on where the strings
        // differ. If several descriptions share the name, one match is enough.
        found = strcmp(s->script_name, name) == 0 && la == ls && CRYPTO_memcmp(authority, s->script_authority, la) == 0;
    }
    pthread_mutex_unlock(&x->daemon_mutex);
    return found;
}

// What a repeated request UUID answers: for the authority of the record's
// script, the state of the record and an error; for any other, the refusal
// of an execute without authority, which tells nothing of the record.
void repeated_request(xecd_state_t *x, const char *request_uuid, const char *path, const char *authority,
                      const char *state, const char *name, json_t *response, xecd_error_t **errors)
{
    DEBUG_MSG(XECD_DEBUG_WORKER, "Request %s already in progress...", request_uuid);
    // This check stands before anything of the record is put into the response, so a caller that
    // is refused sees neither its state nor whether it is still running.
    if (!authority_for_name(x, name, authority)) {
        set_err(INFO_ERROR, errors, EPERM, nullptr, "No authority to run script '%s'", path);
        return;
    }
    json_object_set_new(json_object_get(response, "result"), "state", json_string(state));
    // The error number separates the two cases: EINPROGRESS while the execution runs, EEXIST once
    // it has ended and its record is waiting to be fetched or cleared.
    if (strcmp(state, xecd_exec_res_str(XECD_EXEC_RUNNING)) == 0)
        set_err(INFO_ERROR, errors, EINPROGRESS, nullptr, "Request %s already in progress", request_uuid);
    else
        set_err(INFO_ERROR, errors, EEXIST, nullptr, "Request %s already recorded", request_uuid);
}

// The record of an execution that starts now, its start time that of its
// database record; the start time stays empty when it cannot be made.
void begin_record(xecd_exec_record &record, const char *request_uuid, const char *name, json_t *redacted)
{
    record.request_uuid = request_uuid;
    record.name = name;
    // The record takes a reference of its own, because handle_exec_req drops its reference on
    // return, when an asynchronous thread may still be using the arguments.
    record.args_js = json_incref(redacted);
    char *start = now_str();
    if (start != nullptr)
        record.start = start;
    free(start);
}

// Starts the asynchronous execution of the claimed record; false (record
// deleted) when it cannot run.
bool start_async(xecd_state_t *x, std::unique_ptr<exec_args> a, xecd_script_t *script, char **argv,
                 xecd_error_t **errors)
{
    // The thread may be done, its hold of the script released, before this one logs.
    const std::string request_uuid = a->record.request_uuid, name = script->script_name;
    a->xecd = x;
    a->script = script;
    a->argv = argv;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No thread joins this one, so it is created detached and its resources are released when it
    // ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The thread gets the bare pointer while the unique_ptr still owns the struct, so a failed
    // creation frees it on return. All fields must be set before this call, as the thread may read
    // them at once.
    int rc = xecd_create_thread(&thread, &attr, exec_thread, a.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        set_err(INFO_ERROR, errors, rc, nullptr, "Failed to create exec thread");
        // The UUID was claimed before the thread was made. With no thread to complete the record,
        // it would otherwise stand for an execution that never runs.
        xecd_db_delete_cmd(x, request_uuid.c_str(), "");
        return false;  // argv and the hold stay the caller's
    }
    // Only gives up the pointer without looking at the struct, which the thread may have deleted
    // by now. Nothing below may use a, script or argv.
    a.release();  // the thread's now
    DEBUG_MSG(XECD_DEBUG_WORKER, "Started new thread to execute %s (request %s)\n", name.c_str(),
              request_uuid.c_str());
    return true;
}

void run_sync(xecd_state_t *x, xecd_exec_record &record, xecd_script_t *script, char **argv, json_t *response,
              xecd_error_t **errors)
{
    // Both are borrowed from record, so they are valid only as long as it is. The O in the
    // json_pack format adds a reference to the arguments for the result.
    const char *request_uuid = record.request_uuid.c_str();
    json_t *redacted = record.args_js;
    json_t *result = json_pack("{s:s,s:O,s:{}}", "name", script->script_name, "args", redacted, "output");
    if (result == nullptr) {
        json_trace(global_debug_mask, XECD_DEBUG_WORKER, redacted, JSON_COMPACT, "redacted args for %s:",
                   request_uuid);
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to create comnmand response object");
        xecd_db_delete_cmd(x, request_uuid, "");
        return;
    }
    // Errors of the execution are kept apart from those of the request: exec_errors goes into the
    // result under "errors", while failures to build the answer go to the caller's stack.
    xecd_error_t *exec_errors = nullptr;
    xecd_exec_state_t state =
        execute_and_process_cmd(x, record, script, argv, json_object_get(result, "output"), &exec_errors);
    log_cmd(x, record);
    if (json_object_set_new(result, "errors", error_stack_json(exec_errors)) != 0 ||
        json_object_set_new(result, "state", json_string(xecd_exec_res_str(state))) != 0)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to return error stack");
    // json_object_set_new takes over result even when it fails, so it is not released here in
    // either case.
    if (json_object_set_new(response, "result", result) != 0)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to set return object");
    // A synchronous caller gets the outcome in this very response, so the record is needed only
    // while the script runs, to make a repeat of the same UUID be refused.
    xecd_db_delete_cmd(x, request_uuid, "");
    clear_error_stack(&exec_errors);
}

// Claims the request UUID and runs the script, synchronously or on a
// thread of its own; true when that thread owns argv and the hold of
// script now.
bool claim_and_run(xecd_state_t *x, const char *request_uuid, xecd_script_t *script, char **argv,
                   json_t *redacted, bool async, const char *authority, json_t *response, xecd_error_t **errors)
{
    // Allocated for synchronous runs too, as it holds the record, and before the claim, so that
    // running out of memory here leaves no claimed record behind.
    std::unique_ptr<exec_args> a(new (std::nothrow) exec_args);
    if (a == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to allocate thread args for %s", request_uuid);
        return false;
    }
    begin_record(a->record, request_uuid, script->script_name, redacted);
    // Points into the record and is used only by the claim below, before a is moved away. An empty
    // start time is passed on as null.
    const char *start = a->record.start.empty() ? nullptr : a->record.start.c_str();
    char *state = nullptr, *recorded_name = nullptr;
    bool handed_over = false;
    // 0 means the UUID is now this request's, 1 that a record with it exists, whose state and name
    // are then handed back. With any other value nothing is run.
    int claimed = xecd_db_claim_cmd(x, request_uuid, script->script_name, redacted, start, &state, &recorded_name,
                                    errors);
    if (claimed == 1) {
        repeated_request(x, request_uuid, argv[0], authority, state, recorded_name, response, errors);
    } else if (claimed == 0) {
        DEBUG_MSG(XECD_DEBUG_WORKER, "Executing '%s'%s (request %s)\n",
                  describe(argv, script->script_redact_argv).c_str(), async ? "asynchronously " : "", request_uuid);
        if (!async) {
            run_sync(x, a->record, script, argv, response, errors);
        } else if (start_async(x, std::move(a), script, argv, errors)) {
            // Reported as running even if the thread has already finished, and a later "get" tells
            // the outcome. The response belongs to this thread alone, so setting it needs no lock.
            set_resp_state(response, XECD_EXEC_RUNNING);
            handed_over = true;
        }
    }
    free(state);
    free(recorded_name);
    return handed_over;
}

// A malformed execute: the "Properties:" trace of its arguments (or of the
// whole request), the hidden arguments of the description it names masked,
// and the error.
void malformed(xecd_state_t *x, json_t *request, xecd_error_t **errors, const std::string &text,
               bool whole_request = false)
{
    // The whole request is traced when the fault lies outside "args". Otherwise only "args" is,
    // with its name passed along so that an "args" that is itself an array is masked as an
    // argument vector.
    if (whole_request)
        trace_request(XECD_DEBUG_WORKER, "Properties:", request, description_positions(x));
    else
        trace_request(XECD_DEBUG_WORKER, "Properties:", json_object_get(request, "args"), description_positions(x),
                      JSON_COMPACT, "args");
    set_err(INFO_ERROR, errors, EINVAL, nullptr, "%s", text.c_str());
}

// Checks the shape of the request first, then finds the script, its authority and its validity,
// and only then claims the UUID. A request refused before the claim therefore leaves no record.
void handle_exec_req(xecd_state_t *x, const char *request_uuid, json_t *request, json_t *response,
                     xecd_error_t **errors)
{
    json_t *args = json_object_get(request, "args");
    json_t *async = json_object_get(args, "asynchronous");
    if (!json_is_boolean(async))
        return malformed(x, request, errors, "Malformed request: 'asynchronous' should be boolean");
    const char *authority = json_string_value(json_object_get(request, "authority"));
    if (authority == nullptr)
        return malformed(x, request, errors, "Malformed request: 'authority' should be a string", true);
    json_t *argv_js = json_object_get(args, "argv");
    if (!json_is_array(argv_js))
        return malformed(x, request, errors, "Malformed request: 'argv' should be an array");
    size_t i;
    json_t *a;
    json_array_foreach(argv_js, i, a) {
        if (!json_is_string(a))
            return malformed(x, request, errors,
                             "Malformed request: 'args[" + std::to_string(i) + "]' should be a string");
    }
    // Without this check argv[0] would be the null terminator when the script is looked up.
    if (json_array_size(argv_js) == 0)
        return malformed(x, request, errors, "Malformed request, no command in argv");
    char **argv = argv_from_json_array(argv_js);
    if (argv == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Unable to allocate argument vector");
        return;
    }
    // A script that is found comes with a hold that must be released once, either at the end of
    // this function or by exec_thread.
    xecd_script_t *script = xecd_script(x, argv[0]);
    if (script == nullptr) {
        set_err(INFO_ERROR, errors, EINVAL, nullptr, "Invalid command '%s'", argv[0]);
        set_resp_state(response, XECD_EXEC_CMD_INVALID);
        free_argv(argv);
        return;
    }
    bool handed_over = false;
    json_t *redacted = nullptr;
    // Authority is checked before the script, so a caller without it is not told whether the
    // script is valid.
    if (validate_authority(script, authority, errors) != 0) {
        // the state stays FAILED
    } else if (validate_script(script, errors) != 0) {
        set_resp_state(response, XECD_EXEC_SCRIPT_INVALID);
    } else if ((redacted = redacted_argv_json(argv, script->script_redact_argv)) != nullptr) {
        handed_over = claim_and_run(x, request_uuid, script, argv, redacted, json_is_true(async), authority,
                                    response, errors);
    }
    json_decref(redacted);
    // Once the thread has taken over, argv and script may already be freed, so they are released
    // here only if it did not.
    if (!handed_over) {
        free_argv(argv);
        xecd_release_script(script);
    }
}

void handle_list_req(xecd_state_t *x, const char *, json_t *request, json_t *response, xecd_error_t **errors)
{
    json_t *args = json_object_get(request, "args");
    const char *state = json_string_value(json_object_get(args, "state"));
    const char *cmd = json_string_value(json_object_get(args, "cmd"));
    json_t *all = nullptr;
    // A filter that is missing or not a string is passed as "%", so a request without "args" asks
    // for every record.
    if (xecd_db_list_cmds(x, cmd != nullptr ? cmd : "%", state != nullptr ? state : "%", &all) != 0) {
        set_err(INFO_ERROR, errors, ENOENT, nullptr, "Failed to list commands'");
        return;
    }
    // Only records of scripts whose authority the request carries.
    const char *authority = json_string_value(json_object_get(request, "authority"));
    json_t *shown = json_object();
    const char *uuid;
    json_t *st;
    bool any_authority = false;
    json_object_foreach(all, uuid, st) {
        char *name = nullptr;
        xecd_error_t *ignored = nullptr;
        // The listing gives only UUID and state, so the name is read for each record. One that has
        // gone since the listing is left out without an error, which is why its errors are
        // dropped.
        if (xecd_db_get_cmd(x, uuid, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr, &ignored) == 0 &&
            authority_for_name(x, name, authority)) {
            // Adds a reference instead of taking one over, because all still owns the value and is
            // released below.
            json_object_set(shown, uuid, st);
            any_authority = true;
        }
        clear_error_stack(&ignored);
        free(name);
    }
    pthread_mutex_lock(&x->daemon_mutex);
    // Reached with work to do only when no record matched. An authority that belongs to some
    // script then gets an empty list, and only one that belongs to none is refused.
    for (xecd_script_t *s = x->xecd_scripts; s != nullptr && !any_authority; s = s->next)
        any_authority = authority != nullptr && strcmp(s->script_authority, authority) == 0;
    pthread_mutex_unlock(&x->daemon_mutex);
    json_decref(all);
    if (!any_authority) {
        json_decref(shown);
        set_err(INFO_ERROR, errors, EPERM, nullptr, "No authority to list commands");
        return;
    }
    json_trace(global_debug_mask, XECD_DEBUG_WORKER, shown, JSON_COMPACT, "result:");
    if (json_object_set_new(response, "result", shown) != 0)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Unable to set result for list");
}

// True when the request may touch the record of request_uuid.
bool may_touch(xecd_state_t *x, const char *request_uuid, json_t *request, xecd_error_t **errors)
{
    char *name = nullptr;
    xecd_error_t *ignored = nullptr;
    // A record that cannot be read passes, so that handle_get_req reports it through its own
    // lookup and not as missing authority. One that can be read needs the authority of a current
    // description with its name.
    bool ok = xecd_db_get_cmd(x, request_uuid, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &ignored) != 0 ||
              authority_for_name(x, name, json_string_value(json_object_get(request, "authority")));
    clear_error_stack(&ignored);
    free(name);
    if (!ok)
        set_err(INFO_ERROR, errors, EPERM, nullptr, "No authority for request '%s'", request_uuid);
    return ok;
}

void handle_get_req(xecd_state_t *x, const char *request_uuid, json_t *request, json_t *response,
                    xecd_error_t **errors)
{
    json_t *args = json_object_get(request, "args");
    json_t *properties = json_object_get(args, "properties");
    if (!json_is_array(properties)) {
        set_err(INFO_ERROR, errors, EINVAL, nullptr, "No property name supplied");
        return;
    }
    if (!may_touch(x, request_uuid, request, errors))
        return;
    char *state = nullptr, *name = nullptr, *start = nullptr, *finish = nullptr;
    json_t *argv = nullptr, *output = nullptr, *errs = nullptr;
    if (xecd_db_get_cmd(x, request_uuid, &state, &name, &start, &finish, &argv, &output, &errs, errors) != 0) {
        set_err(INFO_ERROR, errors, EINVAL, nullptr, "Unable to get %s", request_uuid);
        return;
    }
    // Borrowed from the response, so each property set below lands directly in the answer.
    json_t *result = json_object_get(response, "result");
    bool complete = true;
    size_t i;
    json_t *p;
    json_array_foreach(properties, i, p) {
        const char *prop = json_string_value(p);
        // Entries that are not strings are skipped. An unknown name, by contrast, ends the loop,
        // and then the record is kept.
        if (prop == nullptr)
            continue;
        DEBUG_MSG(XECD_DEBUG_WORKER, "Get property %s\n", prop);
        // Each branch yields a reference that json_object_set_new takes over. Shared values are
        // therefore incremented first, and the function's own references are dropped at the end.
        json_t *value;
        if (strcmp(prop, "name") == 0)
            value = json_string(name);
        else if (strcmp(prop, "state") == 0)
            value = json_string(state);
        else if (strcmp(prop, "args") == 0)
            value = argv != nullptr ? json_incref(argv) : json_null();
        else if (strcmp(prop, "start") == 0)
            value = json_string(start);
        else if (strcmp(prop, "output") == 0)
            value = output != nullptr ? json_incref(output) : json_null();
        else if (strcmp(prop, "errors") == 0)
            value = errs != nullptr ? json_incref(errs) : json_null();
        else if (strcmp(prop, "finish") == 0)
            value = finish != nullptr ? json_string(finish) : json_null();
        else {
            set_err(INFO_ERROR, errors, EINVAL, nullptr, "Invalid properties '%s' supplied", prop);
            complete = false;
            break;
        }
        if (value == nullptr || json_object_set_new(result, prop, value) != 0)
            set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Unable to set %s value for '%s'", prop, request_uuid);
    }
    if (complete) {
        json_trace(global_debug_mask, XECD_DEBUG_WORKER, result, JSON_COMPACT, "result:");
        // Reading a finished record also removes it, so a second "get" for the same UUID finds
        // nothing. A record that is still running stays, and so does a finished one when "peek" is
        // true.
        if (!xecd_exec_res_is(state, XECD_EXEC_RUNNING) && !json_is_true(json_object_get(args, "peek")))
            xecd_db_delete_cmd(x, request_uuid, "");
    }
    free(state);
    free(name);
    free(start);
    free(finish);
    json_decref(argv);
    json_decref(output);
    json_decref(errs);
}

void handle_clear_req(xecd_state_t *x, const char *request_uuid, json_t *request, json_t *, xecd_error_t **errors)
{
    json_t *args = json_object_get(request, "args");
    // Only a JSON true counts as force. A missing "args", a string "true" or the number 1 all
    // count as false.
    bool force = json_is_object(args) && json_is_true(json_object_get(args, "force"));
    if (!may_touch(x, request_uuid, request, errors))
        return;
    if (xecd_db_delete_cmd(x, request_uuid, force ? "" : xecd_exec_res_str(XECD_EXEC_RUNNING)) != 0)
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Unable to delete %s", request_uuid);
}

} // namespace

hidden_positions_of description_positions(xecd_state_t *x)
{
    // The lambda keeps the bare pointer x, so the state must outlive the returned function. An
    // empty result tells the masking code that the positions are unknown, and the request is then
    // traced by its size alone.
    return [x](const char *path) -> std::optional<uint32_t> {
        xecd_script_t *script = path != nullptr ? xecd_script(x, path) : nullptr;
        if (script == nullptr)
            return std::nullopt;
        // Copied before the release, since the description may not be read once the hold is gone.
        uint32_t hidden = script->script_redact_argv;
        xecd_release_script(script);
        return hidden;
    };
}

extern "C" {

// A replacement must keep the contract of pthread_create and return 0 or an error number, because
// start_async passes that number on as the error's code.
int (*xecd_thread_creator)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = pthread_create;

int xecd_create_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)
{
    return xecd_thread_creator(thread, attr, body, arg);
}

xecd_op_handler_fn_t xecd_op_fn(const char *op)
{
    // A null or unknown name yields null, so a caller that takes the name from a request must
    // check the result before calling it.
    if (op == nullptr)
        return nullptr;
    if (strcmp(op, "execute") == 0)
        return handle_exec_req;
    if (strcmp(op, "list") == 0)
        return handle_list_req;
    if (strcmp(op, "get") == 0)
        return handle_get_req;
    if (strcmp(op, "clear") == 0)
        return handle_clear_req;
    return nullptr;
}

char **argv_from_json_array(json_t *array)
{
    size_t n = json_array_size(array);
    // One slot more than there are entries, all zeroed: two arguments give three pointers, the
    // last one null. The vector is thus terminated at every step of the loop, and free_argv can
    // release a half-filled one.
    auto **argv = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (argv == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to allocate argument vector\n");
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        const char *s = json_string_value(json_array_get(array, i));
        if (s == nullptr) {
            INFO_MSG(INFO_ERROR, "Invalid argument type\n");
            free_argv(argv);
            return nullptr;
        }
        if ((argv[i] = strdup(s)) == nullptr) {
            INFO_MSG(INFO_ERROR, "Unable to dup argument\n");
            free_argv(argv);
            return nullptr;
        }
    }
    return argv;
}

void free_argv(char **argv)
{
    // Stops at the first null entry and accepts a null vector, so the error paths can call it
    // without checks.
    for (char **a = argv; a != nullptr && *a != nullptr; a++)
        free(*a);
    free(argv);
}

// Builds the form of the arguments that goes into the record and the answer, while the script
// itself gets the unmasked argv. Positions are kept: with only entry 2 hidden, a vector of four
// still has four entries and the third shows the mask.
json_t *redacted_argv_json(char **argv, uint32_t mask)
{
    json_t *array = json_array();
    if (array == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to create redacted argv array\n");
        return nullptr;
    }
    for (size_t i = 0; argv[i] != nullptr; i++) {
        // json_string returns NULL on failure and the append then fails too, so this one test
        // covers both calls.
        if (json_array_append_new(array, json_string(xecd_argument_hidden(mask, i) ? XECD_HIDDEN_TEXT : argv[i])) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to append redacted arg\n");
            json_decref(array);
            return nullptr;
        }
    }
    return array;
}

} // extern "C"
