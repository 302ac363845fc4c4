// hmonc's main: set up logging and defaults, read the command line, open
// the output and input files, then run the help, the subscription or the
// command, and exit 0 on success or 1 on any failure.

#include "hmonc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

void register_debug_categories(void)
{
    debug_register_mask_desc(HMONC_DEBUG_GENERAL, &global_debug_mask, "General");
    debug_register_mask_desc(HMONC_DEBUG_PROTOCOL, &global_debug_mask, "Protocol");
    debug_register_mask_desc(HMONC_DEBUG_CLIENT, &global_debug_mask, "Client");
    debug_register_mask_desc(HMONC_DEBUG_PUBLISHER, &global_debug_mask, "Publisher");
}

bool is_stdio_name(const char *name)
{
    return name == nullptr || strcmp(name, "-") == 0;
}

// The request data of -i ("-": standard input); 0, or 1 after logging.
int load_input(const char *name, hmonc_json_ptr &data)
{
    json_error_t err;
    if (strcmp(name, "-") == 0)
        data.reset(json_loadf(stdin, 0, &err));
    else
        data.reset(json_load_file(name, 0, &err));
    if (!data) {
        INFO_MSG(INFO_ERROR, "Error: unable to load input data - %s (line %d)\n", err.text, err.line);
        return 1;
    }
    return 0;
}

int dispatch(const hmonc_cmdline &cmdline, json_t *data)
{
    if (cmdline.help)
        return do_help(&cmdline.server, cmdline.n_args, cmdline.args);
    if (cmdline.subscribe)
        return do_subscribe(&cmdline.server, &cmdline.print,
                            cmdline.quiet ? print_hmond_msg_summary : print_hmond_msg, cmdline.n_args,
                            cmdline.args);
    return do_cmd(&cmdline.server, &cmdline.print, data, cmdline.n_args, cmdline.args);
}

} // namespace

int main(int argc, char **argv)
{
    json_set_alloc_funcs(malloc, free);
    register_debug_categories();
    set_info_level(INFO_WARN);

    hmonc_cmdline cmdline;
    hmonc_default_cmdline(&cmdline);
    if (hmonc_parse_cmdline(argc, argv, &cmdline) != 0)
        return 1;

    if (!is_stdio_name(cmdline.out_file_name)) {
        cmdline.print.out_file = fopen(cmdline.out_file_name, "w");
        if (cmdline.print.out_file == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to open %s for output: %s\n", cmdline.out_file_name,
                     strerror(errno));
            return 1;
        }
    }
    hmonc_json_ptr data;
    if (cmdline.in_file_name != nullptr && load_input(cmdline.in_file_name, data) != 0)
        return 1;

    int status = dispatch(cmdline, data.get());

    data.reset();
    if (cmdline.print.out_file != stdout)
        fclose(cmdline.print.out_file);
    if (abort_on_error) {
        fflush(stdout);  // the answer printed so far is not lost to the abort
        INFO_MSG(INFO_WARN, "Dumping core by request\n");
        abort();
    }
    return status;
}
