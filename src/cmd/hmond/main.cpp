// hmond: the diagnostic service daemon.

#include "daemon.h"

int main(int argc, char **argv)
{
    return hmond_main(argc, argv);
}
