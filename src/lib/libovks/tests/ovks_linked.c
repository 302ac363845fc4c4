/*
 * ovks_linked: a C program linked against libovks, so the library is loaded
 * with the program and its load-time open runs before main. It counts and
 * reads every kind and prints one line per kind:
 *
 *   <kind> <ovks_get_count result> <count> <ovks_get_data result>
 *
 * With an argument, main first names that folder as the machine root
 * (PLATFORM_ROOT), as a program that chooses its machine once it runs does;
 * the library's load-time open then saw no machine named yet.
 */
#include <libovks.h>

#include <stdio.h>
#include <stdlib.h>

/* Bytes of the largest record (ovks_stmf_itl_io_t): room for any kind. */
#define RECORD_ROOM 704

int main(int argc, char **argv)
{
    if (argc > 1 && setenv("PLATFORM_ROOT", argv[1], 1) != 0) {
        perror("setenv");
        return 2;
    }
    for (int kind = 0; kind < OVKS_NKINDS; kind++) {
        ovks_ctl_t ctl = {0, (uint8_t)kind};
        int32_t rc = ovks_get_count(&ctl);
        uint32_t count = ctl.count;
        int32_t data_rc = -9;
        if (rc == 0) {
            size_t len = (size_t)count * RECORD_ROOM;
            void *buf = malloc(len > 0 ? len : 1);
            if (buf == NULL) {
                perror("malloc");
                return 2;
            }
            data_rc = ovks_get_data(&ctl, buf, (uint32_t)len);
            free(buf);
        }
        printf("%d %d %u %d\n", kind, (int)rc, (unsigned)count, (int)data_rc);
    }
    return 0;
}
