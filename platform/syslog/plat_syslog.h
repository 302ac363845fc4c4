/*
 * The system log of the simulated machine.
 *
 * On the platform, libraries write their messages with syslog(3C). Here
 * plat_syslog() takes the same priority (facility | level, as <syslog.h>
 * defines them: LOG_LOCAL7 | LOG_INFO is 190) and the same printf-style
 * format (with %m for the text of errno). On a simulated machine each
 * message becomes one line appended to $PLATFORM_ROOT/var/adm/messages,
 * with its priority in front as the syslog protocol writes it (RFC 3164):
 *
 *   <190>Mar  4 09:15:02 sa2400-a myprogram[4711]: hbrm_get_srg_list: cmd: 52000005h, ret: 0
 *
 * (time in local time, the host name, the program's name and process id;
 * line feeds inside or at the end of a message become one line). The line
 * is appended with a single write, so lines of several threads and
 * processes, and those of the simulated kernel, never mix. With the machine
 * root "/" (PLATFORM_ROOT unset) the message goes to the host's own syslog.
 * docs/syslog.md describes the file.
 *
 * Safe to call from any thread; never fails visibly (a line that cannot be
 * written is lost, as with syslog).
 */
#ifndef PLAT_SYSLOG_H
#define PLAT_SYSLOG_H

#include <stdarg.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

void plat_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void plat_vsyslog(int priority, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

#ifdef __cplusplus
}
#endif

#endif /* PLAT_SYSLOG_H */
