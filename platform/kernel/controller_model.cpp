// The NVDIMM controller models, one per family, behind a module's
// controller identifier: AgigA at 2, JESD245 and SMART at 8, Viking at 11
// on a DDR3 module and 8 on DDR4. Each is a register file in which a write
// stores, with the behaviour of its family on top (erase, arm, paging,
// command status, the debug-log port and the supercapacitor window), so the
// driver's families can be run against them in virtual time.

#include <cmath>

#include "kernel_impl.h"

namespace kern {

namespace {

// A register file: a write-then-read with a one-byte offset reads from
// there on, a write-only transfer of an offset and data writes from there.
class register_device : public bus_device {
public:
    // The description is copied into c_, so the model does not depend on the caller's object
    // staying alive, and regs_ is a working copy that writes may change while c_ keeps the initial
    // state.
    register_device(const controller_desc &c, int dti) : c_(c), dti_(dti), regs_(c.registers) {}

    bool answers(int dti) const override { return dti == dti_; }

    // Serves exactly two forms, a read after a one-byte offset and a write of an offset with at
    // least one data byte; any other shape returns false, as the fault switches do.
    bool transfer(i2c_transfer_t *tp) override
    {
        if (tp->i2c_flags == I2C_WR_RD && tp->i2c_wlen == 1 && tp->i2c_rlen > 0) {
            uint8_t off = tp->i2c_wbuf[0];
            // Only the starting offset is looked up: with 0x12 in failReads, a four-byte read from
            // 0x10 still succeeds.
            if (c_.fail_reads.count(off))
                return false;
            // The cast wraps the offset at 256, so four bytes from 0xFE come from 0xFE, 0xFF, 0x00
            // and 0x01. Each byte goes through the virtual read(), so a long transfer sets off the
            // side effects of every register it crosses.
            for (size_t i = 0; i < tp->i2c_rlen; ++i)
                tp->i2c_rbuf[i] = read((uint8_t)(off + i));
            return true;
        }
        if (tp->i2c_flags == I2C_WR && tp->i2c_wlen >= 2) {
            uint8_t off = tp->i2c_wbuf[0];
            if (c_.fail_writes.count(off))
                return false;
            // Byte 0 is the offset, hence the - 1: the bytes 0x10, a, b store a at 0x10 and b at
            // 0x11.
            for (size_t i = 1; i < tp->i2c_wlen; ++i)
                write((uint8_t)(off + i - 1), tp->i2c_wbuf[i]);
            return true;
        }
        return false;
    }

protected:
    virtual uint8_t read(uint8_t reg) { return regs_[reg]; }
    virtual void write(uint8_t reg, uint8_t v) { regs_[reg] = v; }

    const controller_desc c_;
    int dti_;
    register_file regs_;
};

class agiga_device : public register_device {
public:
    explicit agiga_device(const controller_desc &c) : register_device(c, 2) {}

protected:
    void write(uint8_t reg, uint8_t v) override
    {
        // Stored first, so the command byte reads back. The erase then takes effect within the
        // same write, with no busy phase to poll.
        regs_[reg] = v;
        if (reg == 0x0C && v == 0x37) { // erase: no backup image, flash ready
            regs_[0x15] = 0;
            regs_[0x12] |= 0x80;
        }
    }
};

class viking_device : public register_device {
public:
    viking_device(const controller_desc &c, bool ddr3) : register_device(c, ddr3 ? 11 : 8), ddr3_(ddr3) {}

protected:
    void write(uint8_t reg, uint8_t v) override
    {
        regs_[reg] = v;
        if (reg == 0x05 && v == 0x40) { // erase: the flash takes a new backup
            uint8_t status = ddr3_ ? 0x00 : 0x02;
            regs_[0x06] |= 0x18;
            // Clears bits 0, 1 and 5, then sets bit 5 and keeps the rest: 0x9F becomes 0x9C and
            // then 0xBC. The register holding these bits depends on the module's memory type.
            regs_[status] = (uint8_t)((regs_[status] & ~0x23) | 0x20);
        }
    }

private:
    bool ddr3_;
};

// JESD245: paged registers, NVDIMM_READY, and commands that run behind
// NVDIMM_CMD_STATUS0 for a while before their status register is set.
class jesd245_device : public register_device {
public:
    explicit jesd245_device(const controller_desc &c) : register_device(c, 8), pages_(c.pages)
    {
        // operator[] creates page 0 zero-filled if the description has none. The page open at boot
        // is whatever page 0 holds at register 0x00.
        page_ = pages_[0][0x00];
        shown_page_ = page_;
    }

protected:
    uint8_t read(uint8_t reg) override
    {
        if (reg == 0x00)
            return open_page();
        if (page_ == 0 && reg == 0x60)
            return ready();
        if (page_ == 0 && reg == 0x61)
            return poll();
        // The poll comes before the read below, so if it completes the operation, this same read
        // already returns the result.
        if (page_ == 0 && op_.active && reg == op_.status_reg)
            poll(); // reading the operation's status register watches it too
        // Reading does not move the address; only a write to 0x05 does. Addresses past the content
        // read 0xff.
        if (page_ == 10 && !c_.eeprom.empty() && reg == 0x07)
            return eeprom_addr_ < c_.eeprom.size() ? c_.eeprom[eeprom_addr_] : 0xff;
        return cur()[reg];
    }

    void write(uint8_t reg, uint8_t v) override
    {
        // Register 0x00 selects the page from any page. Data accesses switch at once, and only the
        // read-back lags: with a lag of 2, going from page 0 to 10 makes register 0x00 read 0, 0,
        // then 10.
        if (reg == 0x00) {
            shown_page_ = page_;
            page_ = v;
            lag_ = c_.page_lag_reads;
            return;
        }
        cur()[reg] = v;
        if (page_ == 10 && reg == 0x05)
            eeprom_addr_ = v;
        if (page_ == 0)
            command(reg, v);
    }

private:
    struct operation {
        bool active = false;
        uint8_t cmd_reg = 0;
        uint8_t bits = 0;       // its bits of NVDIMM_CMD_STATUS0
        uint8_t status_reg = 0;
        uint8_t result = 0;
        int64_t polls_left = 0; // -1: for ever
        hrtime_t done_at = 0;
    };

    register_file &cur() { return pages_[page_]; }
    register_file &page0() { return pages_[0]; }

    uint8_t open_page()
    {
        if (lag_ > 0) {
            --lag_;
            return shown_page_;
        }
        return page_;
    }

    uint8_t ready()
    {
        if (c_.ready_after_reads == 0)
            return page0()[0x60];
        // With ready_after_reads 3, the first two reads give the stored register and the third and
        // later ones 0xA5.
        return ++ready_reads_ >= c_.ready_after_reads ? 0xA5 : page0()[0x60];
    }

    uint8_t poll()
    {
        // An operation ends only when its polls are used up and its virtual time has passed. With
        // busy_polls 2 and no time, two polls count down to 0 and the third completes, so that
        // read is the first to show the bits cleared. A stuck one stays at -1, which neither
        // branch matches.
        if (op_.active) {
            bool polls_done = op_.polls_left == 0, time_done = now() >= op_.done_at;
            if (polls_done && time_done)
                complete();
            else if (op_.polls_left > 0)
                --op_.polls_left;
        }
        return page0()[0x61];
    }

    void start(uint8_t cmd_reg, uint8_t bits, uint8_t status_reg, uint8_t result)
    {
        if (op_.active && op_.cmd_reg == cmd_reg)
            return; // a re-issued command goes on as it was
        bool stuck = c_.stuck_commands.count(cmd_reg) != 0;
        // Bit 0 is added as a busy bit common to all operations, so an erase shows 0x11. A command
        // listed in fail_commands runs its normal course but ends with 0x02 as its result. The
        // deadline is absolute virtual time, microseconds times 1000.
        op_ = operation{true, cmd_reg, (uint8_t)(bits | 0x01), status_reg,
                        c_.fail_commands.count(cmd_reg) ? (uint8_t)0x02 : result,
                        stuck ? -1 : (int64_t)c_.busy_polls, now() + (hrtime_t)c_.busy_us * 1000};
        page0()[0x61] |= op_.bits;
        // With no delay configured, the result is in place before the write returns.
        if (!stuck && c_.busy_polls == 0 && c_.busy_us == 0)
            complete();
    }

    void complete()
    {
        page0()[op_.status_reg] = op_.result;
        page0()[0x61] &= (uint8_t)~op_.bits;
        // Tests the result as well, so a failed erase leaves the saved image marked as present.
        if (op_.status_reg == 0x68 && op_.result == 0x01)
            page0()[0x80] &= (uint8_t)~0x01; // erased: no saved image
        op_.active = false;
    }

    void abort()
    {
        // Ends whichever operation is active, not just an erase, and does nothing when none is or
        // when 0x43 is listed as stuck. It bypasses complete(), so the saved-image bit stays as it
        // was.
        if (!op_.active || c_.stuck_commands.count(0x43))
            return;
        page0()[op_.status_reg] |= 0x10;
        page0()[0x61] &= (uint8_t)~op_.bits;
        op_.active = false;
    }

    void command(uint8_t reg, uint8_t v)
    {
        switch (reg) {
        case 0x40:
            if (v == 0x01) { // reset: the controller leaves its NO_DRAM_REFRESH state
                page0()[0xA0] = 0;
                page0()[0xA1] = 0;
            }
            break;
        case 0x43:
            if (v == 0x08)
                start(0x43, 0x10, 0x68, 0x01);
            else if (v == 0x10)
                abort();
            break;
        case 0x45:
            if (v == 0x01 || v == 0x81)
                start(0x45, 0x40, 0x6A, 0x05);
            else if (v == 0x00)
                page0()[0x6A] = 0x00;
            break;
        case 0x49:
            if (v == 0x01)
                start(0x49, 0x00, 0x70, 0x05);
            break;
        default:
            break;
        }
    }

    std::map<int, register_file> pages_;
    uint8_t page_ = 0, shown_page_ = 0;
    uint32_t lag_ = 0, ready_reads_ = 0;
    size_t eeprom_addr_ = 0;
    operation op_;
};

// SMART: the unlock sequence, the debug-log port, the supercapacitor
// window with a charge that rises in virtual time, arming and erasing.
class smart_device : public register_device {
public:
    smart_device(const controller_desc &c, const machine_desc &m) : register_device(c, 8), supercap_(c.supercap)
    {
        unlock_ = setting(m, "smart-unlock-sequence", 4);
        access_ = setting(m, "smart-debug-log-access", 2);
        // From here on armed_ holds the state, and bit 7 of the stored register is masked out on
        // reads.
        armed_ = (regs_[0x0E] & 0x80) != 0;
        boot_ = now();
    }

protected:
    uint8_t read(uint8_t reg) override
    {
        switch (reg) {
        case 0x08:
            return erase_state();
        case 0x0E:
            // Arming is settled only when this register is read. With charge 50, rate 10 and
            // arm_charge 80, a read 3 virtual seconds after boot finds 80 and arms. It then stays
            // armed until 0x00 is written to 0x07.
            if (arming_ && charge() >= c_.arm_charge)
                armed_ = true;
            return (uint8_t)((regs_[0x0E] & 0x7f) | (armed_ ? 0x80 : 0));
        case 0x1F:
            return log_pos_ < c_.debug_log.size() ? (uint8_t)c_.debug_log[log_pos_] : 0;
        case 0x32:
            return 0x01;
        case 0x35:
            // Register 0x34 picks the address and 0x35 moves the data. Address 0x37 always shows
            // the computed charge, so a value written there is stored but not seen.
            return sc_addr_ == 0x37 ? (uint8_t)charge() : supercap_[sc_addr_];
        case 0x3D:
            return (uint8_t)(regs_[0x3D] | (unlocked_ ? 0x80 : 0));
        default:
            return regs_[reg];
        }
    }

    void write(uint8_t reg, uint8_t v) override
    {
        switch (reg) {
        case 0x07:
            regs_[reg] = v;
            arming_ = v == 0x09;
            if (v == 0x00)
                armed_ = false;
            break;
        case 0x08:
            regs_[reg] = v;
            if (v == 0x20)
                start_erase();
            break;
        case 0x0A:
        case 0x0B:
            regs_[reg] = v == 0xFF ? 0 : v;
            break;
        case 0x1F:
            // Reading the port leaves the position alone; writing 0 steps to the next character.
            // The position stops at the end of the log, where reads give 0.
            if (v == 0 && log_pos_ < c_.debug_log.size())
                ++log_pos_;
            break;
        case 0x30:
        case 0x31:
            regs_[reg] = v;
            // Checked after either register is written, so the two values may arrive in any order;
            // the write that completes the pair rewinds the log.
            if (access_.size() == 2 && regs_[0x30] == access_[0] && regs_[0x31] == access_[1])
                log_pos_ = 0;
            break;
        case 0x34:
            sc_addr_ = v;
            break;
        case 0x35:
            supercap_[sc_addr_] = v;
            break;
        case 0x3D:
            unlock_step(v);
            break;
        default:
            regs_[reg] = v;
            break;
        }
    }

private:
    static std::vector<uint8_t> setting(const machine_desc &m, const char *name, size_t n)
    {
        auto it = m.properties.find(name);
        std::vector<uint8_t> out;
        // A missing property or one of the wrong length gives an empty vector, which the users of
        // the setting take as the feature being switched off.
        if (it != m.properties.end() && it->second.size() == n)
            for (int v : it->second)
                out.push_back((uint8_t)v);
        return out;
    }

    double charge() const
    {
        // Elapsed nanoseconds become seconds, so 20 percent at a rate of 0.5 is 65 after 90
        // seconds. The cap at 100 and the floor apply to the arming test too: 79.9 counts as 79.
        double c = c_.charge + c_.charge_rate * (double)(now() - boot_) / 1e9;
        return std::floor(std::min(c, 100.0));
    }

    void unlock_step(uint8_t v)
    {
        // Guards the indexing below, as the sequence is empty when the machine does not configure
        // it.
        if (unlock_.size() != 4)
            return;
        // A wrong byte that equals the first one starts a new attempt instead of being lost: for a
        // sequence 1, 2, 3, 4, writing 1, 2, 1, 2, 3, 4 unlocks. Once set, unlocked_ stays set.
        unlock_pos_ = v == unlock_[unlock_pos_] ? unlock_pos_ + 1 : (v == unlock_[0] ? 1 : 0);
        if (unlock_pos_ == 4) {
            unlocked_ = true;
            unlock_pos_ = 0;
        }
    }

    void start_erase()
    {
        regs_[0x0B] &= (uint8_t)~0x01;
        regs_[0x0F] &= (uint8_t)~0x04; // the backup image goes
        erase_left_ = c_.erase_busy_reads;
        // With no busy reads configured the erase finishes inside the write that started it.
        erasing_ = erase_left_ > 0;
        if (!erasing_)
            finish_erase();
    }

    void finish_erase()
    {
        erasing_ = false;
        regs_[0x08] &= (uint8_t)~0x20;
        regs_[0x0B] |= 0x01;
    }

    uint8_t erase_state()
    {
        if (erasing_) {
            // With erase_busy_reads 2, two reads show bit 5 set and the third finishes the erase
            // and shows it clear. Only reads of 0x08 make progress, so polling 0x0B alone would
            // never see its bit 0 return.
            if (erase_left_ > 0) {
                --erase_left_;
                return (uint8_t)(regs_[0x08] | 0x20);
            }
            finish_erase();
        }
        return (uint8_t)(regs_[0x08] & ~0x20);
    }

    register_file supercap_;
    std::vector<uint8_t> unlock_, access_;
    size_t unlock_pos_ = 0, log_pos_ = 0;
    bool unlocked_ = false, arming_ = false, armed_ = false, erasing_ = false;
    uint32_t erase_left_ = 0;
    uint8_t sc_addr_ = 0;
    hrtime_t boot_ = 0;
};

} // namespace

std::unique_ptr<bus_device> make_controller(const dimm_desc &d, const machine_desc &m)
{
    // A module described without a controller gets no device, and callers must expect the null
    // pointer.
    if (!d.controller)
        return nullptr;
    const controller_desc &c = *d.controller;
    if (c.family == "agiga")
        return std::make_unique<agiga_device>(c);
    if (c.family == "viking")
        return std::make_unique<viking_device>(c, d.image[2] == 11);
    if (c.family == "jesd245")
        return std::make_unique<jesd245_device>(c);
    // No test is needed for "smart": read_controller refuses any family but the four, so it is the
    // one left.
    return std::make_unique<smart_device>(c, m);
}

} // namespace kern
