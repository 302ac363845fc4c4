/* The privilege of the calling thread, as the device-node layer hands it to providers. */
#ifndef PLAT_DEV_CALLER_PRIVILEGE_H
#define PLAT_DEV_CALLER_PRIVILEGE_H

namespace plat_dev {

/*
 * Whether the calling thread is root of the machine at this moment:
 * effective uid 0 in the initial user namespace, with CAP_SYS_ADMIN in its
 * effective capability set. False when any of them cannot be read.
 */
bool caller_is_machine_root();

} // namespace plat_dev

#endif
