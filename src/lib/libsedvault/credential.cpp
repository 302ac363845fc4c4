// Credential buffers: a PIN or an MSID used for authentication is always
// 32 bytes, zero-filled past a shorter source.

#include <cstring>

#include "tcg_drive.h"

slice_t *tcg_credential(const uint8_t *bytes, uint32_t len)
{
    slice_t *s = slice_create(TCG_CREDENTIAL_LEN, SET_LENGTH_TO_SIZE);
    if (s != nullptr && bytes != nullptr)
        memcpy(slice_data(s), bytes, len < TCG_CREDENTIAL_LEN ? len : TCG_CREDENTIAL_LEN);
    return s;
}

void tcg_drop(slice_t **field)
{
    slice_destroy(*field);
    *field = nullptr;
}
