/*
 * What a contract's holder tells the library that started it. Internal to
 * the contract layer.
 *
 * The holder is started as "<holder> <direct child's pid> <fatal events>"
 * with the write end of a pipe as descriptor 3, every signal blocked and
 * the direct child already running below it. It writes one record when
 * the direct child has ended and one when no process is left below it;
 * then it ends, which closes the pipe. Each record is written whole with
 * one write(2) (it is shorter than PIPE_BUF); when the direct child is the
 * last to end, both go in the same write.
 */
#ifndef PLAT_CONTRACT_HOLDER_REPORT_H
#define PLAT_CONTRACT_HOLDER_REPORT_H

#include <stddef.h>
#include <stdint.h>

namespace contract_holder {

/* The descriptor of the report pipe in the holder. */
constexpr int report_fd = 3;

/*
 * The holder program's file name, and so its command name (the first 15
 * bytes) in /proc: how a holder that another process started is known.
 */
constexpr char program_name[] = "plat_contract_holder";
constexpr size_t command_name_size = 15;

enum report_kind : int32_t {
    child_ended = 1,  // the direct child ended: code and status as waitid(2) gave them
    empty = 2,        // nothing but an ended process, about to be reaped, is left below the holder
};

struct report {
    int32_t kind;
    int32_t pid;
    int32_t code;    // si_code: CLD_EXITED, CLD_KILLED or CLD_DUMPED
    int32_t status;  // si_status: the exit status or the signal
};

} // namespace contract_holder

#endif
