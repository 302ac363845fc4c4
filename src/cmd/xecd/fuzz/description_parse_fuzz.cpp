// libFuzzer target for the script description parser: any file content
// gives a description or NULL after its message, and never a crash or a
// leak.

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xecd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A name of the run's own in the temporary folder; the file is removed
    // after each input, so the run leaves nothing behind.
    static std::string path = [] {
        const char *dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/xecd-fuzz-XXXXXX.json";
        int fd = mkstemps(tmpl.data(), 5);
        if (fd >= 0)
            close(fd);
        set_info_level(INFO_CRITICAL);  // the parser's messages would flood the run
        return tmpl;
    }();
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    free_xecd_script(xecd_script_from_file(path.c_str()));
    unlink(path.c_str());
    return 0;
}
