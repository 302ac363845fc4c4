/*
 * simctl drives the simulated machine named by PLATFORM_ROOT from the
 * command line. Each sub-command is one function in a file of its own,
 * called with the arguments from its own name on (argv[0] is the
 * sub-command), returning the tool's exit status: 0 done, 1 failed, 2 a bad
 * command line.
 */
#ifndef SIMCTL_H
#define SIMCTL_H

struct simctl_command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage; /* the arguments after the name */
};

/* simctl sysevent: posts a system event to the machine's subscribers. */
int simctl_sysevent(int argc, char **argv);

/* simctl drive: device nodes and power cycles of the simulated drives. */
int simctl_drive(int argc, char **argv);
/* simctl nvlist: packs a JSON array of typed members into a name-value list file, and back. */
int simctl_nvlist(int argc, char **argv);
/* simctl zpool: the packed configuration file of the pools not imported. */
int simctl_zpool(int argc, char **argv);

/* simctl ioctl: opens a device node of the driver spd and runs ioctl steps. */
int simctl_ioctl(int argc, char **argv);

#endif
