// libFuzzer target for the decoders of the library's own files, which may
// be damaged or replaced: the key file (both forms of image) and an entry
// of the status cache file. The first byte picks the decoder.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "status_cache.h"
#include "tcg_keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> image(data + 1, data + size); // exact size: reading past it is caught
    boolean_t status = B_FALSE, a = B_FALSE, b = B_FALSE, c = B_FALSE;
    uint8_t primary[TCG_KEY_LEN], secondary[TCG_KEY_LEN];
    if (data[0] % 2 == 0) {
        tcg_decipher_keyfile(image.data(), image.size(), &status, primary, secondary, nullptr, 0);
        tcg_decipher_keyfile(image.data(), image.size(), nullptr, nullptr, secondary, nullptr, 0);
    } else {
        tcg_cache_entry(image.data(), image.size(), "/dev/rdsk/c0t5000CCA2A1B2C001d0p0", &a, &b, &c);
    }
    return 0;
}
