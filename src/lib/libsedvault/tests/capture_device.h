/*
 * A device for unit tests that records what the library sends and answers
 * with replies the test gives: every SECURITY PROTOCOL OUT payload is kept,
 * every IN gets the next canned reply (zeros when none is left), and ioctl
 * failures can be queued for the next commands.
 */
#ifndef CAPTURE_DEVICE_H
#define CAPTURE_DEVICE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tcg_drive.h"

namespace sv_test {

struct capture {
    std::vector<std::vector<uint8_t>> sent;   /* OUT payloads */
    std::vector<std::vector<uint8_t>> cdbs;   /* every CDB */
    std::deque<std::vector<uint8_t>> replies; /* for the INs, in order */
    std::deque<int> failures;                 /* errno for the next commands (0: succeed) */
};

/* The device's record (one per process). */
capture &captured();

/*
 * A handle on the capture device, set up as an Opal v2 drive with ComID
 * 0x1000, host session number 0x8a3f1c02 and no session; closed with
 * close_capture_handle.
 */
tcg_drv_data_t *capture_handle();
void close_capture_handle(tcg_drv_data_t *drv);

/* A 512-byte reply: ComPacket with the given tokens (lengths filled in). */
std::vector<uint8_t> reply_with_tokens(const std::vector<uint8_t> &tokens, uint32_t tsn = 0, uint32_t hsn = 0);

} // namespace sv_test

#endif
