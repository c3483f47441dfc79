// What the ESP32-C3 ROM loader answers, as one table run against both the simulated ROM and the
// chip's own ROM code in an emulator, so that the two cannot drift apart.
//
// The rows run in order on one chip that starts with a blank (0xFF) 4 MiB flash and is never
// reset, so a row may rely on what earlier rows left (sync, attach, flash size). Unless a row
// says `prologue: false`, it starts with a READ_REG of the chip magic: it clears the ROM's last
// error code, sets the value field every later reply repeats, and shows any reply left over
// from the row before. A step's `expect` holds what the ROM answers; `peer` is where the
// simulated ROM is deliberately stricter than the ROM (README, "Sources").
import zlib from "node:zlib";
import { OP, ERR, REG } from "./loader.mjs";
import { u32, SYNC_DATA, dataBlock } from "./client.mjs";
import { md5, pattern } from "./test-data.mjs";

const MAGIC = 0x1b31506f;
const SYNC_VALUE = 0x20120707;
const MiB = 1024 * 1024;
const FF = (n) => Buffer.alloc(n, 0xff);

// Steps: a request and the replies it gets.
const ok = (req, expect = {}) => ({ req, expect: { status: 0, ...expect } });
const refused = (req, code, expect = {}) => ({ req, expect: { status: 1, code, ...expect } });
const stricter = (step, code) => ({ ...step, peer: { status: 1, code } });
const unanswered = (req) => ({ req, expect: { n: 0 } });

const attach = [OP.SPI_ATTACH, u32(0, 0)];
const begin = (size, blocks, blockSize, offset, op = OP.FLASH_BEGIN) => [
  op, u32(size, blocks, blockSize, offset, 0),
];
const beginZ = (size, blocks, blockSize, offset) =>
  begin(size, blocks, blockSize, offset, OP.FLASH_DEFL_BEGIN);
const block = (bytes, seq, op = OP.FLASH_DATA) => [op, ...dataBlock(bytes, seq)];
const blockZ = (bytes, seq) => block(bytes, seq, OP.FLASH_DEFL_DATA);
const badSum = ([op, data, sum]) => [op, data, sum ^ 0x01];
const md5Of = (addr, size) => [OP.SPI_FLASH_MD5, u32(addr, size, 0, 0)];
const hashIs = (bytes) => ({ data: Buffer.from(md5(bytes), "ascii") });
const fill = (n, v) => Buffer.alloc(n, v);
const blocksOf = (bytes, size) =>
  Array.from({ length: Math.ceil(bytes.length / size) }, (_, i) =>
    bytes.subarray(i * size, (i + 1) * size));

// GET_SECURITY_INFO of a chip with blank eFuses: no secure boot, no flash encryption, one
// byte the ROM leaves at 0x0C, chip id 5, eco 3.
const SECURITY_INFO = Buffer.from("00000000000000000000000c0500000003000000", "hex");

// A compressed image of three 4 KiB blocks of zlib data.
const zImage = pattern(0x3000, 21);
const zData = zlib.deflateSync(zImage);
const zBlocks = blocksOf(zData, 0x1000);
// 48 KiB that the first block inflates to, then 8 KiB that take two more blocks.
const wImage = Buffer.concat([Buffer.alloc(0xc000, 0x3c), pattern(0x2000, 22)]);
const wBlocks = blocksOf(zlib.deflateSync(wImage), 0x1000);

export const PROBES = [
  {
    name: "a fresh chip: value field 0, security info",
    prologue: false,
    steps: [ok([OP.GET_SECURITY_INFO], { value: 0, code: 0, reserved: 0, data: SECURITY_INFO })],
  },
  {
    name: "SYNC: eight replies carrying 07 07 12 20",
    prologue: false,
    steps: [ok([OP.SYNC, SYNC_DATA], { n: 8, value: SYNC_VALUE, code: 0, reserved: 0 })],
  },
  {
    name: "the value field repeats the last SYNC or READ_REG",
    steps: [
      ok([OP.GET_SECURITY_INFO], { value: MAGIC, data: SECURITY_INFO }),
      ok([OP.SYNC, SYNC_DATA], { n: 8, value: SYNC_VALUE }),
      ok([OP.READ_REG, u32(REG.USB_JTAG_INDICATOR)], { value: 0 }),
      ok([OP.GET_SECURITY_INFO], { value: 0 }),
    ],
  },
  {
    // Blank eFuses in the emulator give v0.3; the peer is run as v0.3 for this table.
    name: "eFuse block 1 words 3 and 5: the wafer version",
    steps: [
      ok([OP.READ_REG, u32(REG.EFUSE_BLK1_W3)], { value: 0x000c0000 }),
      ok([OP.READ_REG, u32(REG.EFUSE_BLK1_W5)], { value: 0 }),
    ],
  },
  {
    name: "FLASH_BEGIN before SPI_ATTACH",
    steps: [stricter(ok(begin(0x1000, 1, 0x400, 0x3000)), ERR.FAILED)],
  },
  {
    name: "SPI_ATTACH takes 4, 12, 16 and 8 bytes",
    steps: [
      ok([OP.SPI_ATTACH, u32(0)], { code: 0 }),
      ok([OP.SPI_ATTACH, u32(0, 0, 0)]),
      ok([OP.SPI_ATTACH, u32(0, 0, 0, 0)]),
      ok(attach),
    ],
  },
  {
    name: "before SPI_SET_PARAMS the flash is taken for 2 MiB",
    steps: [
      ok(begin(0x1000, 1, 0x400, 2 * MiB - 0x1000)),
      refused(begin(0x2000, 2, 0x400, 2 * MiB - 0x1000), ERR.FAILED),
      refused(begin(0x1000, 1, 0x400, 2 * MiB), ERR.FAILED),
      ok([OP.SPI_SET_PARAMS, u32(0, 4 * MiB, 0x10000, 0x1000, 0x100, 0xffff)]),
      ok(begin(0x1000, 1, 0x400, 2 * MiB)),
      ok(begin(0x1000, 1, 0x400, 4 * MiB - 0x1000)),
      refused(begin(0x2000, 2, 0x400, 4 * MiB - 0x1000), ERR.FAILED),
      refused(begin(0x1000, 1, 0x400, 16 * MiB), ERR.FAILED),
    ],
  },
  {
    name: "an unknown command is answered in the previous reply's header",
    steps: [
      refused([0xd0], ERR.INVALID, { op: OP.READ_REG, value: MAGIC }),
      ok([OP.SYNC, SYNC_DATA], { n: 8, code: 0 }),
      // ...and as many times as that reply was sent.
      refused([0xd1, u32(0, 0x1000)], ERR.INVALID, { n: 8, op: OP.SYNC, value: SYNC_VALUE }),
      ok(md5Of(0x3f0000, 0x1000), hashIs(FF(0x1000))),
      // The status lands on the digest's first characters: its 3rd and 4th ("e5") stay.
      refused([0xd0], ERR.INVALID, { op: OP.SPI_FLASH_MD5, data: Buffer.alloc(0),
        reserved: 0x3565 }),
    ],
  },
  {
    name: "the last error code stays in the status until a command clears it",
    steps: [
      refused(begin(0x1000, 1, 0x400, 0x400), ERR.FAILED),
      ok([OP.SPI_SET_PARAMS, u32(0, 4 * MiB, 0x10000, 0x1000, 0x100, 0xffff)], { code: 0x06 }),
      ok([OP.GET_SECURITY_INFO], { code: 0x06 }),
      ok(begin(0x1000, 1, 0x400, 0x3f0000), { code: 0x06 }),
      ok(attach, { code: 0 }),
      ok(begin(0x1000, 1, 0x400, 0x3f0000), { code: 0 }),
      refused(begin(0x1000, 1, 0x2000, 0), ERR.INVALID),
      ok([OP.WRITE_REG, u32(0x3fcdf000, 0, 0xffffffff, 0)], { code: 0 }),
      refused([0xd0], ERR.INVALID, { op: OP.WRITE_REG }),
      ok([OP.CHANGE_BAUDRATE, u32(115200, 0)], { code: 0 }),
    ],
  },
  {
    name: "FLASH_BEGIN: blocks up to 6 KiB, sector-aligned offsets",
    steps: [
      ok(begin(0x2000, 2, 0x1000, 0), { code: 0 }),
      ok(begin(0x2000, 1, 0x1800, 0)),
      refused(begin(0x2000, 1, 0x1801, 0), ERR.INVALID),
      refused(begin(0x4000, 1, 0x2000, 0), ERR.INVALID),
      refused(begin(0x4000, 1, 0x4000, 0), ERR.INVALID),
      refused(begin(0x1000, 4, 0x400, 0x400), ERR.FAILED),
      refused(begin(0x1000, 4, 0x400, 0x800), ERR.FAILED),
      refused([OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0)], ERR.INVALID),
      stricter(ok(begin(0x1000, 4, 0, 0)), ERR.INVALID),
      stricter(ok([OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0, 2)]), ERR.INVALID),
    ],
  },
  {
    name: "a plain write in 4 KiB blocks",
    steps: [
      ok(begin(0x2000, 2, 0x1000, 0x10000), { code: 0 }),
      ok(block(pattern(0x1000, 1), 0)),
      ok(block(pattern(0x1000, 2), 1)),
      ok(md5Of(0x10000, 0x2000), hashIs(Buffer.concat([pattern(0x1000, 1), pattern(0x1000, 2)]))),
    ],
  },
  {
    name: "a bad checksum counts the block but does not move the address",
    steps: [
      ok(begin(0x2000, 4, 0x400, 0x20000)),
      refused(badSum(block(fill(0x400, 0x10), 0)), ERR.CHECKSUM),
      refused(block(fill(0x400, 0x10), 0), ERR.INVALID),
      ok(block(fill(0x400, 0x11), 1), { code: ERR.INVALID }),
      ok(md5Of(0x20000, 0x800), hashIs(Buffer.concat([fill(0x400, 0x11), FF(0x400)]))),
    ],
  },
  {
    name: "sequence numbers: a repeat or a gap refused, blocks past the count taken",
    steps: [
      ok(begin(0x1000, 1, 0x400, 0x30000)),
      ok(block(fill(0x400, 0x20), 0)),
      refused(block(fill(0x400, 0x21), 0), ERR.INVALID),
      refused(block(fill(0x400, 0x22), 2), ERR.INVALID),
      refused(badSum(block(fill(0x400, 0x23), 2)), ERR.INVALID),
      ok(block(fill(0x400, 0x24), 1)),
      ok(block(fill(0x400, 0x25), 2)),
      ok(md5Of(0x30000, 0x1000), hashIs(Buffer.concat([0x20, 0x24, 0x25, 0xff].map((v) =>
        fill(0x400, v))))),
    ],
  },
  {
    name: "block lengths: a short block taken and moves the address by its length",
    steps: [
      ok(begin(0x1000, 4, 0x400, 0x40000)),
      ok(block(fill(0x200, 0x30), 0)),
      refused(block(fill(0x800, 0x31), 1), ERR.INVALID),
      refused(block(fill(0x1000, 0x31), 1), ERR.INVALID),
      ok(block(fill(0x400, 0x32), 1)),
      ok(md5Of(0x40000, 0x1000), hashIs(Buffer.concat([fill(0x200, 0x30), fill(0x400, 0x32),
        FF(0xa00)]))),
    ],
  },
  {
    name: "a data header whose length is not the payload's",
    steps: [
      ok(begin(0x1000, 4, 0x400, 0x50000)),
      stricter(ok([OP.FLASH_DATA, Buffer.concat([u32(0x400, 0, 0, 0), fill(0x200, 0x40)]), 0xef]),
        ERR.INVALID),
    ],
  },
  {
    name: "a compressed write in 4 KiB blocks, then FLASH_DEFL_END stays in the loader",
    steps: [
      ok(beginZ(0x3000, zBlocks.length, 0x1000, 0x60000), { code: 0 }),
      ok(blockZ(zBlocks[0], 0)),
      // Inflated data waits in the ROM's 32 KiB window until it fills or the stream ends.
      ok(md5Of(0x60000, 0x3000), hashIs(FF(0x3000))),
      ...zBlocks.slice(1).map((b, i) => ok(blockZ(b, i + 1))),
      ok(md5Of(0x60000, 0x3000), hashIs(zImage)),
      ok([OP.FLASH_DEFL_END, u32(1)], { code: 0 }),
      ok([OP.SYNC, SYNC_DATA], { n: 8 }),
    ],
  },
  {
    name: "compressed data reaches the flash 32 KiB at a time",
    steps: [
      ok(beginZ(wImage.length, wBlocks.length, 0x1000, 0xa0000)),
      ok(blockZ(wBlocks[0], 0)),
      ok(md5Of(0xa0000, wImage.length),
        hashIs(Buffer.concat([wImage.subarray(0, 0x8000), FF(wImage.length - 0x8000)]))),
      ...wBlocks.slice(1).map((b, i) => ok(blockZ(b, i + 1))),
      ok(md5Of(0xa0000, wImage.length), hashIs(wImage)),
    ],
  },
  {
    name: "compressed: data that is not zlib, and a bad checksum that loses the rest",
    steps: [
      ok(beginZ(0x1000, 1, 0x1000, 0x70000)),
      refused(blockZ(fill(64, 0x55), 0), ERR.DEFLATE),
      ok(beginZ(0x3000, zBlocks.length, 0x1000, 0x80000), { code: ERR.DEFLATE }),
      ok(blockZ(zBlocks[0], 0)),
      refused(badSum(blockZ(zBlocks[1], 1)), ERR.CHECKSUM),
      refused(blockZ(zBlocks[1], 1), ERR.INVALID),
      ok(blockZ(zBlocks[1], 2), { code: ERR.INVALID }),
      ok(md5Of(0x80000, 0x3000), hashIs(FF(0x3000))),
    ],
  },
  {
    name: "malformed requests: the ROM lets most through",
    steps: [
      stricter(ok([OP.READ_REG, u32(REG.CHIP_MAGIC, 0)], { value: MAGIC }), ERR.INVALID),
      stricter(ok([OP.READ_REG, u32(REG.CHIP_MAGIC), 0, 8], { value: MAGIC }), ERR.INVALID),
      // SYNC's value is the first word it was sent.
      stricter(ok([OP.SYNC, Buffer.alloc(36, 0x55)], { n: 8, value: 0x55555555 }), ERR.INVALID),
      ok([OP.READ_REG, u32(REG.CHIP_MAGIC)], { code: 0 }),
      refused([OP.SPI_SET_PARAMS, u32(0, 4 * MiB, 0x10000, 0x1000, 0x100)], ERR.INVALID),
      stricter(ok(md5Of(0, 0x1000).map((x, i) => (i ? u32(0, 0x1000, 1, 0) : x))), ERR.INVALID),
      stricter(ok([OP.WRITE_REG, u32(0x3fcdf000, 0, 0xffffffff)]), ERR.INVALID),
      // A digest on both, so that the status bytes it leaves behind are the same again.
      ok(md5Of(0, 0x1000), { code: 0, ...hashIs(FF(0x1000)) }),
      ok(begin(0x1000, 1, 0x400, 0xf0000)),
      refused(blockZ(zlib.deflateSync(fill(16, 1)), 0), ERR.INVALID),
      ok(beginZ(0x1000, 1, 0x400, 0xf0000)),
      stricter(ok(block(fill(0x400, 1), 0)), ERR.INVALID),
    ],
  },
  {
    // Nothing runs: MEM_END 1 stays in the loader.
    name: "RAM download: MEM_BEGIN's block size, MEM_DATA as FLASH_DATA, MEM_END 1 stays",
    steps: [
      refused([OP.MEM_BEGIN, u32(0x100, 1, 0x1801, 0x3fc90000)], ERR.INVALID),
      refused([OP.MEM_BEGIN, u32(0x100, 1, 0x1800)], ERR.INVALID),
      ok([OP.MEM_BEGIN, u32(0x800, 2, 0x400, 0x3fc90000)]),
      refused(badSum(block(fill(0x400, 0x11), 0, OP.MEM_DATA)), ERR.CHECKSUM),
      refused(block(fill(0x400, 0x11), 0, OP.MEM_DATA), ERR.INVALID),
      ok(block(fill(0x400, 0x11), 1, OP.MEM_DATA)),
      refused(block(fill(0x400, 0x11), 5, OP.MEM_DATA), ERR.INVALID),
      ok(block(fill(0x400, 0x11), 2, OP.MEM_DATA), { code: ERR.INVALID }), // past the count
      refused(block(fill(0x800, 0x22), 3, OP.MEM_DATA), ERR.INVALID),
      ok([OP.MEM_END, u32(1)], { code: ERR.INVALID }), // one word is taken
      ok([OP.MEM_END, u32(1, 0x40380000)]),
      ok([OP.SYNC, SYNC_DATA], { n: 8, code: 0 }),
    ],
  },
  {
    name: "FLASH_END after a whole write: answered, then the chip runs the application",
    steps: [
      ok(begin(0x1000, 1, 0x1000, 0x90000)),
      ok(block(pattern(0x1000, 3), 0)),
      ok([OP.FLASH_END, u32(1)]),
      unanswered([OP.SYNC, SYNC_DATA]),
    ],
  },
];
