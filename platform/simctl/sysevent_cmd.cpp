// simctl sysevent: posts a system event.
//
//   simctl sysevent [-p publisher] [-t hrtime] [-s seq] <class> <subclass>
//
// posts one system event to every process subscribed on this machine and
// prints how many subscribers it reached. -t and -s post an event with a
// given time and sequence number (a replayed event, for instance); by
// default the event carries the current time and the next sequence number.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libsysevent.h>

#include "simctl.h"

namespace {

void usage()
{
    fprintf(stderr, "Usage: simctl sysevent [-p publisher] [-t hrtime] [-s seq] <class> <subclass>\n");
}

bool parse_u64(const char *text, unsigned long long *out)
{
    char *end = nullptr;
    errno = 0;
    *out = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

} // namespace

int simctl_sysevent(int argc, char **argv)
{
    const char *publisher = "simctl";
    unsigned long long time = 0, seq = 0;
    int opt;
    optind = 1;
    while ((opt = getopt(argc, argv, "p:t:s:")) != -1) {
        switch (opt) {
        case 'p':
            publisher = optarg;
            break;
        case 't':
            if (!parse_u64(optarg, &time) || time > (unsigned long long)INT64_MAX) {
                fprintf(stderr, "simctl: bad time '%s'\n", optarg);
                return 2;
            }
            break;
        case 's':
            if (!parse_u64(optarg, &seq)) {
                fprintf(stderr, "simctl: bad sequence number '%s'\n", optarg);
                return 2;
            }
            break;
        default:
            usage();
            return 2;
        }
    }
    if (argc - optind != 2) {
        usage();
        return 2;
    }
    int n = plat_sysevent_post(argv[optind], argv[optind + 1], publisher, (hrtime_t)time, seq);
    if (n < 0) {
        fprintf(stderr, "simctl: failed to post %s/%s: %s\n", argv[optind], argv[optind + 1], strerror(errno));
        return 1;
    }
    printf("Posted %s/%s to %d subscriber%s\n", argv[optind], argv[optind + 1], n, n == 1 ? "" : "s");
    return 0;
}
