// The SPD EEPROM model: 512 bytes at identifier 10. A write-then-read with
// a one-byte offset reads from the lower 256 bytes, with a two-byte offset
// (low byte first) from all 512; the address counter wraps inside that
// range. A write-only transfer of an offset and data writes from that
// offset (lower 256 bytes) unless the EEPROM is write-protected. Anything
// else, and any transfer that touches the offset of the "nackOffset"
// switch, is not acknowledged.

#include <cstring>

#include "kernel_impl.h"

namespace kern {

namespace {

class spd_eeprom : public bus_device {
public:
    spd_eeprom(const dimm_desc &d) : bytes_(d.image), wp_(d.write_protected), nack_offset_(d.faults.nack_offset) {}

    bool answers(int dti) const override { return dti == spd_eeprom_dti; }

    bool transfer(i2c_transfer_t *tp) override
    {
        if (tp->i2c_flags == I2C_WR_RD)
            return read(tp);
        if (tp->i2c_flags == I2C_WR)
            return write(tp);
        return false;
    }

private:
    bool read(i2c_transfer_t *tp)
    {
        size_t off, range;
        if (tp->i2c_wlen == 1) {
            off = tp->i2c_wbuf[0];
            range = 256;
        } else if (tp->i2c_wlen == 2) {
            off = tp->i2c_wbuf[0] | (size_t)tp->i2c_wbuf[1] << 8;
            range = eeprom_size;
        } else {
            return false;
        }
        if (off >= range || tp->i2c_rlen == 0)
            return false;
        for (size_t i = 0; i < tp->i2c_rlen; ++i) {
            size_t at = (off + i) % range;
            if ((int)at == nack_offset_)
                return false;
            tp->i2c_rbuf[i] = bytes_[at];
        }
        return true;
    }

    bool write(i2c_transfer_t *tp)
    {
        if (tp->i2c_wlen < 2 || wp_)
            return false;
        size_t off = tp->i2c_wbuf[0];
        for (size_t i = 1; i < tp->i2c_wlen; ++i)
            if ((int)((off + i - 1) % 256) == nack_offset_)
                return false;
        for (size_t i = 1; i < tp->i2c_wlen; ++i)
            bytes_[(off + i - 1) % 256] = tp->i2c_wbuf[i];
        return true;
    }

    eeprom_image bytes_;
    bool wp_;
    int nack_offset_;
};

} // namespace

std::unique_ptr<bus_device> make_eeprom(const dimm_desc &d)
{
    return std::make_unique<spd_eeprom>(d);
}

} // namespace kern
