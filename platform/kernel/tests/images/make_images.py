#!/usr/bin/env python3
"""Writes the SPD images of the bundled appliance and of the kernel tests.

Each image is a full EEPROM in xxd form (16 bytes a line) with valid CRCs,
so the driver and decode-dimms -x read the same bytes. Run from the source
tree's root:  python3 platform/kernel/tests/images/make_images.py
"""
import os


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def bcd(n):
    return (n // 10) << 4 | (n % 10)


def ddr4(density=0x05, banks=0x80, ranks=2, width=0, bus=0x0B, rows=17, cols=10, package=0x00,
         manu=(0x80, 0xCE), serial=0x1A2B3C01, part="MV32G4RD2666-A01", year=19, week=23,
         mtype=0x01, rev=(0x31, 0x00), nv=False, jesd245=False, ready_secs=10):
    b = bytearray(512)
    b[0] = 0x23            # 384 bytes used of 512
    b[1] = 0x11            # SPD revision 1.1
    b[2] = 0x0C            # DDR4
    b[3] = mtype
    b[4] = banks | density
    b[5] = ((rows - 12) << 3) | (cols - 9)
    b[6] = package
    b[7] = 0x08
    b[8] = 0x00
    b[9] = 0x60
    b[11] = 0x03
    b[12] = ((ranks - 1) << 3) | width
    b[13] = bus
    b[14] = 0x80
    b[17] = 0x00           # time bases: MTB 125 ps, FTB 1 ps
    b[18] = 0x06           # tCKmin 0.750 ns: DDR4-2666
    b[19] = 0x0D
    b[20], b[21], b[22], b[23] = 0xF8, 0x3F, 0x00, 0x00
    b[24] = 0x6E           # tAAmin 13.75 ns
    b[25] = 0x6E
    b[26] = 0x6E
    b[27] = 0x11
    b[28] = 0x00
    b[29] = 0x6E
    b[30], b[31] = 0xF0, 0x0A
    b[32], b[33] = 0x20, 0x08
    b[34], b[35] = 0x00, 0x05
    b[36] = 0x00
    b[37] = 0x28
    b[38] = 0x1E
    b[39] = 0x2B
    b[40] = 0x0D
    b[120], b[121], b[122], b[123] = 0xC2, 0x00, 0x00, 0x00
    b[125] = 0x00
    c = crc16(b[0:126])
    b[126], b[127] = c & 0xFF, c >> 8
    b[128] = 0x11          # raw card
    b[129] = 0x11
    b[130] = 0x00
    b[131] = 0x00
    b[132] = 0x00
    b[133] = 0x80
    b[134] = 0xB3
    b[135] = 0x80
    if jesd245:
        b[203] = ready_secs
        b[204], b[205] = 0x21, 0x00
    c = crc16(b[128:254])
    b[254], b[255] = c & 0xFF, c >> 8
    b[320], b[321] = manu
    b[322] = 0x01
    b[323], b[324] = bcd(year), bcd(week)
    b[325:329] = serial.to_bytes(4, "big")
    b[329:349] = part.ljust(20).encode()
    b[349], b[350] = rev
    b[351] = 0xCE
    if nv:
        b[380:382] = b"NV"
    for i in range(384, 512):
        b[i] = 0xFF
    return bytes(b)


def ddr3(density=0x04, bank_code=0, ranks=2, width=1, bus=0x0B, rows=15, cols=10,
         manu=(0x80, 0xCE), serial=0x00C0FFEE, part="MV8G3RD1600-B02", year=15, week=7,
         b0=0x92, mtype=0x01):
    b = bytearray(256)
    b[0] = b0
    b[1] = 0x13
    b[2] = 0x0B
    b[3] = mtype
    b[4] = (bank_code << 4) | density
    b[5] = ((rows - 12) << 3) | (cols - 9)
    b[6] = 0x00
    b[7] = ((ranks - 1) << 3) | width
    b[8] = bus
    b[9] = 0x11
    b[10], b[11] = 0x01, 0x08
    b[12] = 0x0A            # tCKmin 1.25 ns: DDR3-1600
    b[14], b[15] = 0xFE, 0x00
    b[16] = 0x69
    b[17] = 0x78
    b[18] = 0x69
    b[19] = 0x30
    b[20] = 0x69
    b[21] = 0x11
    b[22] = 0x18
    b[23] = 0x81
    b[24], b[25] = 0x20, 0x08
    b[26], b[27] = 0x3C, 0x3C
    b[28] = 0x00
    b[29] = 0xF0
    b[30] = 0x83
    b[31] = 0x01
    b[117], b[118] = manu
    b[119] = 0x01
    b[120], b[121] = bcd(year), bcd(week)
    b[122:126] = serial.to_bytes(4, "big")
    c = crc16(b[0:126] if not (b0 & 0x80) else b[0:117])
    b[126], b[127] = c & 0xFF, c >> 8
    b[128:146] = part.ljust(18).encode()
    b[146], b[147] = 0x00, 0x00
    b[148], b[149] = 0x80, 0xCE
    for i in range(176, 256):
        b[i] = 0xFF
    return bytes(b)


def xxd(data):
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        groups = " ".join(chunk[i:i + 2].hex() for i in range(0, 16, 2))
        text = "".join(chr(c) if 32 <= c < 127 else "." for c in chunk)
        lines.append("%08x: %s  %s" % (off, groups, text))
    return "\n".join(lines) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(xxd(data))


APPLIANCE = "machines/appliance/platform/spd"
TESTS = "platform/kernel/tests/images"

# The appliance: 32 GB DDR4-2666 RDIMMs in slots 0-2 of each socket, a SMART
# NVDIMM in slot 3 of socket 0 and a JESD245 NVDIMM-N in slot 3 of socket 1.
for socket in range(2):
    for slot in range(3):
        write("%s/rdimm-s%d-d%d.hex" % (APPLIANCE, socket, slot),
              ddr4(serial=0x4A310000 + socket * 0x100 + slot, part="MV32G4RD2666-A01"))
write(APPLIANCE + "/smart-nvdimm.hex",
      ddr4(ranks=1, manu=(0x01, 0x94), serial=0x5E000301, part="SGN16G4NV2666-S", nv=True))
write(APPLIANCE + "/jesd245-nvdimm.hex",
      ddr4(ranks=1, manu=(0x80, 0x34), serial=0x7A000302, part="AGN16G4NV2666-J", mtype=0x91,
           jesd245=True, ready_secs=10))

# Test images, one per shape the decoders distinguish.
write(TESTS + "/ddr4-rdimm-32g.hex", ddr4())
write(TESTS + "/ddr4-3ds-2h.hex", ddr4(density=0x06, ranks=2, width=0, package=0x92, serial=0x3D500002,
                                       part="MV128G4LR3DS-2H", mtype=0x04, year=20, week=1))
write(TESTS + "/ddr4-3ds-8h.hex", ddr4(density=0x06, ranks=1, width=0, package=0xF2, serial=0x3D500008,
                                       part="MV256G4LR3DS-8H", mtype=0x04, year=21, week=52))
write(TESTS + "/ddr4-x16-udimm.hex", ddr4(density=0x05, banks=0x40, ranks=1, width=2, bus=0x03, rows=16,
                                          cols=10, serial=0x16160001, part="MV8G4UD2666-X16", mtype=0x02,
                                          year=79, week=10))
write(TESTS + "/ddr4-year-1980.hex", ddr4(serial=0x19800001, year=80, week=1))
write(TESTS + "/ddr3-rdimm-8g.hex", ddr3())
write(TESTS + "/ddr3-256.hex", ddr3(b0=0x23 | 0x00, ranks=1, width=0, serial=0x00D3D3D3, part="MV4G3UD1333-C01",
                                    mtype=0x02, year=99, week=52))
