// The simulated ROM checked two ways: by Espressif's esptool-js (a client nobody here wrote),
// and by a table of what the ROM must refuse.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import {
  Esp32c3Rom, OP, ERR, REG, FLASH_SIZE, fillerFlash, TIMINGS, GREETING, GARBLED_GREETING,
  PROGRAM_START_MS, opName, slipEncode,
} from "./loader.mjs";
import { RAM_ERR } from "./ram-loader.mjs";
import { parseArgs } from "./rom.mjs";
import {
  u32, request, dataBlock, SlipReader, parseReply, parseRamReply, SYNC_DATA as SYNC,
} from "./client.mjs";
import { md5, pattern } from "./test-data.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// Instant time, or a virtual clock that the peer's pauses advance.
function virtualClock() {
  let t = 0;
  const pauses = [];
  return {
    now: () => t,
    sleep: async (ms) => {
      pauses.push(ms);
      t += ms;
    },
    pauses,
  };
}

class Client {
  constructor(options = {}) {
    this.clock = virtualClock();
    const { now, sleep } = this.clock;
    this.rom = new Esp32c3Rom({ timeScale: 1, now, sleep, ...options });
    this.replies = [];
    this.reader = new SlipReader();
    this.rom.on("data", (bytes) => this.replies.push(...this.reader.push(bytes).map(parseReply)));
  }

  async send(op, data, chk) {
    this.rom.write(request(op, data, chk));
    await this.rom.idle();
    return this.replies.splice(0);
  }

  async cmd(op, data, chk) {
    const replies = await this.send(op, data, chk);
    assert.equal(replies.length, 1, `one reply to op 0x${op.toString(16)}`);
    assert.equal(replies[0].op, op);
    return replies[0];
  }

  async ok(op, data, chk) {
    const r = await this.cmd(op, data, chk);
    // The code byte repeats the last error (as the ROM's does): only the status says ok.
    assert.equal(r.status, 0, `op 0x${op.toString(16)} answered ok`);
    return r;
  }

  attach() {
    return this.ok(OP.SPI_ATTACH, u32(0, 0));
  }

  flashSize(bytes) {
    return this.ok(OP.SPI_SET_PARAMS, u32(0, bytes, 0x10000, 0x1000, 0x100, 0xffff));
  }

  begin(size, blocks, offset, op = OP.FLASH_BEGIN) {
    return this.ok(op, u32(size, blocks, 0x400, offset, 0));
  }

  async md5(addr, size) {
    const r = await this.ok(OP.SPI_FLASH_MD5, u32(addr, size, 0, 0));
    return r.data.toString("ascii");
  }
}

const kib = (b, i) => b.subarray(i * 0x400, (i + 1) * 0x400);

// ---------------------------------------------------------------------------------------------
// The chip's answers.

test("SYNC is answered 8 times with the ROM value and 4 status bytes", async () => {
  const c = new Client();
  const replies = await c.send(OP.SYNC, SYNC);
  assert.equal(replies.length, 8);
  for (const r of replies) {
    const seen = [r.op, r.value, r.data.length, r.status, r.code];
    assert.deepEqual(seen, [OP.SYNC, 0x20120707, 0, 0, 0]);
  }
});

test("detection: chip magic, security info, USB-Serial/JTAG indicator, JEDEC id", async () => {
  const c = new Client({ usbJtag: true, secureBoot: true, flashEncryption: true, chipId: 9 });
  assert.equal((await c.ok(OP.READ_REG, u32(REG.CHIP_MAGIC))).value, 0x1b31506f);
  assert.equal((await c.ok(OP.READ_REG, u32(REG.USB_JTAG_INDICATOR))).value & 0xff, 3);
  const info = (await c.ok(OP.GET_SECURITY_INFO)).data;
  assert.equal(info.length, 20);
  assert.equal(info.readUInt32LE(0) & 1, 1, "secure boot flag");
  assert.equal(info[4] & 1, 1, "flash_crypt_cnt odd");
  assert.equal(info.readUInt32LE(12), 9, "chip id");
  assert.equal((await new Client().cmd(OP.READ_REG, u32(REG.USB_JTAG_INDICATOR))).value & 0xff, 0);

  // JEDEC id through the SPI controller's user command, as a flasher reads it.
  const spi = 0x60002000;
  await c.ok(OP.WRITE_REG, u32(spi + 0x20, (7 << 28) | 0x9f, 0xffffffff, 0));
  await c.ok(OP.WRITE_REG, u32(spi, 1 << 18, 0xffffffff, 0));
  assert.equal((await c.ok(OP.READ_REG, u32(spi))).value & (1 << 18), 0, "user command done");
  assert.equal((await c.ok(OP.READ_REG, u32(spi + 0x58))).value & 0xffffff, 0x1640ef);
});

// Revision: eFuse block 1 words 3 and 5, and the console indicator's address, which the ROM
// moved in v1.1.
test("revision: eFuse wafer version words and the indicator's address", async () => {
  const OLD = REG.USB_JTAG_INDICATOR;
  const NEW = REG.USB_JTAG_INDICATOR_V101;
  const cases = [
    { args: [], word3: 4 << 18, word5: 0, at: OLD }, // v0.4
    { args: ["--revision", "3"], word3: 3 << 18, word5: 0, at: OLD },
    { args: ["--revision", "9"], word3: 1 << 18, word5: 1 << 23, at: OLD },
    { args: ["--revision", "100"], word3: 0, word5: 1 << 24, at: OLD },
    { args: ["--revision", "101"], word3: 1 << 18, word5: 1 << 24, at: NEW },
  ];
  for (const { args, word3, word5, at } of cases) {
    const c = new Client(parseArgs([...args, "--usb-jtag"]));
    const read = async (addr) => (await c.ok(OP.READ_REG, u32(addr))).value;
    assert.equal(await read(REG.EFUSE_BLK1_W3), word3, `${args}: word 3`);
    assert.equal(await read(REG.EFUSE_BLK1_W5), word5, `${args}: word 5`);
    const other = at === OLD ? NEW : OLD;
    assert.equal(await read(at), 3, `${args}: indicator`);
    assert.equal(await read(other), 0, `${args}: the other address`);
  }
  for (const bad of ["400", "16", "-1", "x"]) {
    assert.throws(() => parseArgs(["--revision", bad]), /revision/, bad);
  }
});

test("watchdog registers change only behind their write-protect keys", async () => {
  const c = new Client({ usbJtag: true });
  assert.deepEqual(c.rom.watchdogs(), { rtcEnabled: true, superEnabled: true });
  const w = (addr, value, mask = 0xffffffff) => c.ok(OP.WRITE_REG, u32(addr, value, mask, 0));
  await w(REG.RTC_WDT_CONFIG0, 0);
  await w(REG.SWD_CONF, 1 << 31, 1 << 31);
  assert.deepEqual(c.rom.watchdogs(), { rtcEnabled: true, superEnabled: true }, "protected");
  await w(REG.RTC_WDT_WPROTECT, 0x50d83aa1);
  await w(REG.RTC_WDT_CONFIG0, 0);
  await w(REG.RTC_WDT_WPROTECT, 0);
  await w(REG.SWD_WPROTECT, 0x8f1d312a);
  await w(REG.SWD_CONF, 1 << 31, 1 << 31);
  await w(REG.SWD_WPROTECT, 0);
  assert.deepEqual(c.rom.watchdogs(), { rtcEnabled: false, superEnabled: false });
});

// Each case: commands that must succeed first, then one that must fail with `code`, answered
// in a reply with op `op` (by default the command's own).
const attach = [OP.SPI_ATTACH, u32(0, 0)];
const begin = [OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0, 0)];
const block = (seq, bytes = Buffer.alloc(0x400, seq)) => [OP.FLASH_DATA, ...dataBlock(bytes, seq)];
const badSum = (([op, data, sum]) => [op, data, sum ^ 1])(block(0));
const defl = (bytes) => [OP.FLASH_DEFL_DATA, ...dataBlock(bytes, 0)];
const beginAt = (size, n, blockSize, at) => [OP.FLASH_BEGIN, u32(size, n, blockSize, at, 0)];
const params4M = [OP.SPI_SET_PARAMS, u32(0, FLASH_SIZE, 0x10000, 0x1000, 0x100, 0xffff)];
const refusals = [
  ["bad checksum", [attach, begin], badSum, ERR.CHECKSUM],
  ["size field not matching the data", [], "size-mismatch", ERR.INVALID],
  ["SPI attach of 20 bytes", [], [OP.SPI_ATTACH, u32(0, 0, 0, 0, 0)], ERR.INVALID],
  ["FLASH_BEGIN before SPI attach", [], begin, ERR.FAILED],
  ["FLASH_BEGIN with 4 words", [attach], [OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0)], ERR.INVALID],
  ["FLASH_BEGIN with a block over 6 KiB", [attach], beginAt(0x4000, 1, 0x1801, 0), ERR.INVALID],
  ["FLASH_BEGIN with no block size", [attach], beginAt(0x1000, 1, 0, 0), ERR.INVALID],
  ["FLASH_BEGIN encrypted flag 2", [attach], [OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0, 2)],
    ERR.INVALID],
  ["FLASH_BEGIN off a sector", [attach], beginAt(0x1000, 4, 0x400, 0x400), ERR.FAILED],
  ["FLASH_BEGIN past 2 MiB before SPI_SET_PARAMS", [attach], beginAt(0x1000, 4, 0x400, 0x200000),
    ERR.FAILED],
  ["FLASH_BEGIN past the flash", [attach, params4M],
    beginAt(0x2000, 8, 0x400, FLASH_SIZE - 0x1000), ERR.FAILED],
  ["FLASH_DATA without FLASH_BEGIN", [attach], block(0), ERR.FAILED],
  ["FLASH_DATA out of sequence", [attach, begin, block(0)], block(2), ERR.INVALID],
  ["FLASH_DATA repeating a sequence number", [attach, begin, block(0)], block(0), ERR.INVALID],
  ["FLASH_DATA after a bad checksum, same number", [attach, begin, [...badSum, "fails"]], block(0),
    ERR.INVALID],
  ["FLASH_DATA longer than the block size", [attach, begin], block(0, Buffer.alloc(0x800)),
    ERR.INVALID],
  ["FLASH_DATA header length not the payload's", [attach, begin],
    [OP.FLASH_DATA, Buffer.concat([u32(0x400, 0, 0, 0), Buffer.alloc(0x200)]), 0xef],
    ERR.INVALID],
  ["FLASH_END without FLASH_BEGIN", [attach], [OP.FLASH_END, u32(1)], ERR.FAILED],
  ["FLASH_END before the last block", [attach, begin, block(0)], [OP.FLASH_END, u32(1)],
    ERR.FAILED],
  ["FLASH_DEFL_DATA after plain FLASH_BEGIN", [attach, begin],
    defl(zlib.deflateSync(Buffer.alloc(16))), ERR.INVALID],
  ["FLASH_DEFL_DATA that is not zlib", [attach, [OP.FLASH_DEFL_BEGIN, u32(0x1000, 1, 0x400, 0, 0)]],
    defl(Buffer.alloc(64, 0x55)), ERR.DEFLATE],
  ["SPI_FLASH_MD5 before SPI attach", [], [OP.SPI_FLASH_MD5, u32(0, 0x1000, 0, 0)], ERR.FAILED],
  ["stub-only ERASE_FLASH", [attach], [0xd0, Buffer.alloc(0)], ERR.INVALID, OP.SPI_ATTACH],
  ["stub-only ERASE_REGION", [attach], [0xd1, u32(0, 0x1000)], ERR.INVALID, OP.SPI_ATTACH],
  ["READ_REG with 8 bytes", [], [OP.READ_REG, u32(REG.CHIP_MAGIC, 0)], ERR.INVALID],
  ["SYNC with a wrong pattern", [], [OP.SYNC, Buffer.alloc(36, 0x55)], ERR.INVALID],
];

test("refusals carry the ROM status and error code", async (t) => {
  for (const [name, setup, last, code, replyOp] of refusals) {
    await t.test(name, async () => {
      const c = new Client();
      for (const [op, data, chk, fails] of setup) {
        if (fails) assert.equal((await c.cmd(op, data, chk)).status, 1);
        else await c.ok(op, data, chk);
      }
      const [op, data, chk] = last === "size-mismatch" ? [OP.READ_REG, u32(REG.CHIP_MAGIC)] : last;
      c.rom.write(request(op, data, chk, last === "size-mismatch" ? 8 : data.length));
      await c.rom.idle();
      const replies = c.replies.splice(0);
      assert.equal(replies.length, 1);
      const r = replies[0];
      assert.equal(r.op, replyOp ?? op);
      assert.deepEqual([r.status, r.code, r.reserved, r.data.length], [1, code, 0, 0]);
    });
  }
});

test("NOR flash: erase whole sectors, writes AND into what is there", async () => {
  const c = new Client();
  await c.attach();
  // Erase covers one sector (0x800 rounds up to 0x1000) while 8 KiB are written: the second
  // sector keeps its old bits under the new data.
  await c.begin(0x800, 8, 0x10000);
  const data = pattern(0x2000, 7);
  for (let i = 0; i < 8; i++) await c.ok(OP.FLASH_DATA, ...dataBlock(kib(data, i), i));
  const old = fillerFlash();
  const flash = c.rom.flash;
  const sector = (b, at) => b.subarray(at, at + 0x1000);
  assert.ok(sector(flash, 0x10000).equals(sector(data, 0)), "erased sector holds the data");
  const anded = Buffer.from(data.subarray(0x1000).map((b, i) => b & old[0x11000 + i]));
  assert.ok(sector(flash, 0x11000).equals(anded), "unerased sector: data AND old content");
  assert.ok(!anded.equals(data.subarray(0x1000)), "the missing erase shows");
  assert.ok(sector(flash, 0x12000).equals(sector(old, 0x12000)), "beyond untouched");
  assert.equal(await c.md5(0x10000, 0x1000), md5(data.subarray(0, 0x1000)));
});

test("compressed writing inflates a zlib stream block by block", async () => {
  const c = new Client();
  await c.attach();
  const image = Buffer.concat([pattern(5000, 3), Buffer.alloc(20000, 0xc0), pattern(3000, 4)]);
  const z = zlib.deflateSync(image);
  const blocks = Math.ceil(z.length / 0x400);
  await c.begin(Math.ceil(image.length / 0x1000) * 0x1000, blocks, 0x3000, OP.FLASH_DEFL_BEGIN);
  for (let i = 0; i < blocks; i++) await c.ok(OP.FLASH_DEFL_DATA, ...dataBlock(kib(z, i), i));
  await c.ok(OP.FLASH_DEFL_END, u32(1));
  assert.ok(c.rom.flash.subarray(0x3000, 0x3000 + image.length).equals(image));
  assert.equal((await c.send(OP.SYNC, SYNC)).length, 8, "the chip stays in the loader");
  assert.equal((await c.cmd(OP.FLASH_DEFL_END, u32(0))).status, 1, "no FLASH_DEFL_BEGIN before");
  assert.deepEqual(await c.send(OP.SYNC, SYNC), [], "the chip left the loader to reboot");
});

test("a 4 MiB part set up as 16 MiB: addresses wrap at 4 MiB", async () => {
  const c = new Client();
  await c.attach();
  await c.flashSize(16 * 1024 * 1024);
  await c.begin(0x400, 1, FLASH_SIZE + 0x20000);
  const data = pattern(0x400, 9);
  await c.ok(OP.FLASH_DATA, ...dataBlock(data, 0));
  assert.ok(c.rom.flash.subarray(0x20000, 0x20400).equals(data));
});

test("timing: erase by sector or 64 KiB block, writes per KiB, wire time when paced", async () => {
  const c = new Client();
  await c.attach();
  await c.flashSize(FLASH_SIZE);
  const t0 = c.clock.now();
  await c.begin(FLASH_SIZE, 0, 0);
  assert.equal(c.clock.now() - t0, 64 * TIMINGS.blockEraseMs, "whole flash in 64 KiB blocks");
  const t1 = c.clock.now();
  await c.begin(0x3000, 12, 0x1000);
  assert.equal(c.clock.now() - t1, 3 * TIMINGS.sectorEraseMs, "unaligned: sectors");

  const p = new Client({ pace: true });
  await p.ok(OP.SPI_ATTACH, u32(0, 0));
  await p.begin(0x1000, 4, 0);
  const t2 = p.clock.now();
  const req = request(OP.FLASH_DATA, ...dataBlock(Buffer.alloc(0x400, 1), 0));
  p.rom.write(req);
  await p.rom.idle();
  const reply = 1 + 8 + 4 + 1; // SLIP ends, header, status
  const expected = ((req.length + reply) * 10 * 1000) / 115200 + TIMINGS.writeMsPerKiB;
  const took = p.clock.now() - t2;
  assert.ok(Math.abs(took - expected) < 1e-6, `${took} ms, expected ${expected}`);

  // The baud-rate reply leaves at the old rate; what follows goes at the new one.
  p.replies.length = 0;
  const t3 = p.clock.now();
  const change = await p.cmd(OP.CHANGE_BAUDRATE, u32(460800, 0));
  assert.equal(change.status, 0);
  const atOld = ((request(OP.CHANGE_BAUDRATE, u32(460800, 0)).length + reply) * 10 * 1000) / 115200;
  assert.ok(Math.abs(p.clock.now() - t3 - atOld) < 1e-6);
  assert.equal(p.rom.baud, 460800);
});

test("faults: silence, write error, garbled block, wrong MD5, lost reply", async (t) => {
  await t.test("silence@3 answers two commands, then nothing", async () => {
    const c = new Client({ faults: ["silence@3"] });
    await c.ok(OP.READ_REG, u32(REG.CHIP_MAGIC));
    await c.attach();
    assert.deepEqual(await c.send(OP.READ_REG, u32(REG.CHIP_MAGIC)), []);
    assert.deepEqual(await c.send(OP.SYNC, SYNC), []);
  });
  await t.test("write-error@2 fails the second block with 0x08", async () => {
    const c = new Client({ faults: ["write-error@2"] });
    await c.attach();
    await c.begin(0x1000, 4, 0);
    await c.ok(...block(0));
    const r = await c.cmd(...block(1));
    assert.deepEqual([r.status, r.code], [1, ERR.FLASH_WRITE]);
  });
  await t.test("bad-md5 answers a wrong digest", async () => {
    const c = new Client({ faults: ["bad-md5"] });
    await c.attach();
    const got = await c.md5(0, 0x1000);
    assert.match(got, /^[0-9a-f]{32}$/);
    assert.notEqual(got, md5(c.rom.flash.subarray(0, 0x1000)));
    assert.equal(await c.md5(0, 0x1000), md5(c.rom.flash.subarray(0, 0x1000)), "only the first");
  });
  await t.test("lost-reply@FLASH_DATA:2 does the work but drops the reply", async () => {
    const c = new Client({ faults: ["lost-reply@FLASH_DATA:2"] });
    await c.attach();
    await c.begin(0x1000, 4, 0);
    await c.ok(...block(0));
    assert.deepEqual(await c.send(...block(1)), []);
    const again = await c.cmd(...block(1));
    assert.deepEqual([again.status, again.code], [1, ERR.INVALID], "the block was counted");
    await c.ok(...block(2));
    assert.ok(c.rom.flash.subarray(0x400, 0x800).equals(Buffer.alloc(0x400, 1)));
  });
  // The ROM's answer to a corrupted block: counted, not written, the address kept.
  for (const fault of ["garbled-block@2", "garbled-block@FLASH_DATA:2"]) {
    await t.test(`${fault}: a checksum error that the resend cannot mend`, async () => {
      const c = new Client({ faults: [fault], flash: Buffer.alloc(FLASH_SIZE, 0xff) });
      await c.attach();
      await c.begin(0x1000, 4, 0);
      await c.ok(...block(0));
      const r = await c.cmd(...block(1));
      assert.deepEqual([r.status, r.code], [1, ERR.CHECKSUM]);
      assert.equal((await c.cmd(...block(1))).code, ERR.INVALID, "its number was counted");
      await c.ok(...block(2));
      const kib1 = c.rom.flash.subarray(0x400, 0x800);
      assert.ok(kib1.equals(Buffer.alloc(0x400, 2)), "block 2 went where block 1 belonged");
    });
  }
  await t.test("garbled-block on a compressed write: the rest is answered, never written",
    async () => {
      const c = new Client({ faults: ["garbled-block@2"], flash: Buffer.alloc(FLASH_SIZE, 0xff) });
      await c.attach();
      const z = zlib.deflateSync(pattern(0x3000, 21)); // little to compress: 4 blocks
      const zb = (i) => z.subarray(i * 0x1000, (i + 1) * 0x1000);
      await c.ok(OP.FLASH_DEFL_BEGIN, u32(0x3000, 4, 0x1000, 0, 0));
      await c.ok(OP.FLASH_DEFL_DATA, ...dataBlock(zb(0), 0));
      const r = await c.cmd(OP.FLASH_DEFL_DATA, ...dataBlock(zb(1), 1));
      assert.deepEqual([r.status, r.code], [1, ERR.CHECKSUM]);
      for (let i = 1; i < 4; i++) await c.ok(OP.FLASH_DEFL_DATA, ...dataBlock(zb(i), i + 1));
      assert.ok(c.rom.flash.subarray(0, 0x3000).every((b) => b === 0xff));
    });
});

test("READ_REG outside the memory map: the ROM panics and stops answering", async () => {
  const c = new Client();
  let text = "";
  c.rom.on("data", (b) => (text += b.toString("latin1")));
  assert.deepEqual(await c.send(OP.READ_REG, u32(0x12345678)), []);
  assert.match(text, /Guru Meditation Error: Core 0 panic'ed \(Load access fault\)/);
  assert.deepEqual(await c.send(OP.SYNC, SYNC), []);
});

// ---------------------------------------------------------------------------------------------
// A RAM upload, and our RAM loader once it runs (docs/flasher-ram-program.md).

const TEXT_AT = 0x40380000;
const DATA_AT = 0x3fc88000;
const KiB16 = 0x4000;

// Frames as they leave the peer, each parsed in the form of the loader that sent it; the
// greeting and READ_FLASH's frames stay raw.
class Chip {
  constructor(options = {}) {
    this.clock = virtualClock();
    this.log = [];
    this.rom = new Esp32c3Rom({
      timeScale: 1, now: this.clock.now, sleep: this.clock.sleep,
      log: (e) => this.log.push(e), ...options,
    });
    this.reader = new SlipReader();
    this.got = [];
    this.text = "";
    this.rom.on("data", (bytes) => {
      this.text += bytes.toString("latin1");
      const parse = this.rom.mode === "ram" ? parseRamReply : parseReply;
      for (const frame of this.reader.push(bytes)) {
        let reply = null;
        try {
          reply = parse(frame);
        } catch {}
        this.got.push({ at: this.clock.now(), frame, reply });
      }
    });
  }

  async send(op, data, chk) {
    this.rom.write(request(op, data, chk));
    await this.rom.idle();
    return this.got.splice(0);
  }

  async cmd(op, data, chk) {
    const got = await this.send(op, data, chk);
    assert.equal(got.length, 1, `one frame for ${opName(op)}`);
    assert.equal(got[0].reply?.op, op, `${opName(op)} answered`);
    return got[0].reply;
  }

  async ok(op, data, chk) {
    const r = await this.cmd(op, data, chk);
    assert.equal(r.status, 0, `${opName(op)} ok, not code 0x${r.code.toString(16)}`);
    return r;
  }

  // A program's two segments and MEM_END: what the chip sends after it.
  async upload(entry = TEXT_AT, { text = TEXT_AT, run = 0 } = {}) {
    for (const [at, bytes] of [[text, pattern(0x2000, 1)], [DATA_AT, pattern(0x100, 2)]]) {
      await this.ok(OP.MEM_BEGIN, u32(bytes.length, 2, 0x1800, at));
      await this.ok(OP.MEM_DATA, ...dataBlock(bytes.subarray(0, 0x1800), 0));
      await this.ok(OP.MEM_DATA, ...dataBlock(bytes.subarray(0x1800), 1));
    }
    return this.send(OP.MEM_END, u32(run, entry));
  }

  // Our RAM loader running, flash attached and set to 4 MiB.
  async started() {
    const got = await this.upload();
    assert.ok(got[1].frame.equals(GREETING.subarray(1, -1)), "greeting");
    await this.ok(OP.SPI_ATTACH, u32(0));
    await this.ok(OP.SPI_SET_PARAMS, u32(0, FLASH_SIZE, 0x10000, 0x1000, 0x100, 0xffff));
    return this;
  }

  async write(image, offset, { op = OP.FLASH_BEGIN, blockSize = KiB16 } = {}) {
    const body = op === OP.FLASH_DEFL_BEGIN ? zlib.deflateSync(image) : image;
    const blocks = Math.ceil(body.length / blockSize);
    await this.ok(op, u32(image.length, blocks, blockSize, offset));
    const data = op === OP.FLASH_DEFL_BEGIN ? OP.FLASH_DEFL_DATA : OP.FLASH_DATA;
    for (let i = 0; i < blocks; i++) {
      await this.ok(data, ...dataBlock(body.subarray(i * blockSize, (i + 1) * blockSize), i));
    }
    await this.ok(op + 2, u32(1));
  }
}

const readAck = (total) => slipEncode(u32(total));

test("RAM upload: the greeting after start-up, or a chip stuck until a SYNC resets it",
  async (t) => {
    const cases = [
      { name: "our program greets", greets: true },
      { name: "entry in the data bus view of the code", entry: TEXT_AT - 0x700000, greets: true },
      { name: "entry outside what was loaded", entry: 0x40390000 },
      { name: "stub-silent", faults: ["stub-silent"] },
      { name: "stub-garbled-greeting", faults: ["stub-garbled-greeting"], sends: GARBLED_GREETING },
    ];
    for (const { name, entry = TEXT_AT, faults = [], greets, sends } of cases) {
      await t.test(name, async () => {
        const c = new Chip({ faults });
        assert.equal((await c.send(OP.SYNC, SYNC)).length, 8);
        const t0 = c.clock.now();
        const got = await c.upload(entry);
        assert.deepEqual([got[0].reply.op, got[0].reply.status], [OP.MEM_END, 0], "MEM_END ok");
        const unasked = got.slice(1).map((g) => g.frame.toString("hex"));
        const expected = greets ? GREETING : sends;
        assert.deepEqual(unasked, expected ? [expected.subarray(1, -1).toString("hex")] : []);
        if (expected) assert.equal(got[1].at - t0, PROGRAM_START_MS, "after start-up");
        if (greets) {
          assert.equal(c.rom.mode, "ram");
          const sync = await c.send(OP.SYNC, SYNC);
          assert.deepEqual(sync.map((g) => [g.reply.value, g.reply.status, g.frame.length]),
            [[0, 0, 10]], "one SYNC reply, value 0, two status bytes");
          return;
        }
        assert.equal(c.rom.mode, "stuck");
        assert.deepEqual(await c.send(OP.READ_REG, u32(REG.CHIP_MAGIC)), [], "stuck");
        c.text = "";
        const sync = await c.send(OP.SYNC, SYNC);
        assert.match(c.text, /^ESP-ROM:esp32c3[^\xc0]*waiting for download\r\n\xc0/, "boot lines");
        assert.equal(sync.length, 8, "the ROM's SYNC replies after the reset");
        assert.equal(c.rom.mode, "rom");
        assert.equal(c.log.find((e) => e.op === "RESET").mode, "stuck");
      });
    }
    await t.test("MEM_END 1 stays in the ROM; a frame before the greeting is lost", async () => {
      const c = new Chip();
      assert.equal((await c.upload(TEXT_AT, { run: 1 })).length, 1);
      assert.equal((await c.send(OP.SYNC, SYNC)).length, 8, "still the ROM");
      c.rom.write(Buffer.concat([request(OP.MEM_END, u32(0, TEXT_AT)), request(OP.SYNC, SYNC)]));
      await c.rom.idle();
      assert.equal(c.got.splice(0).length, 2, "MEM_END's reply and the greeting only");
      assert.ok(c.log.some((e) => e.dropped && e.mode === "ram"));
    });
    await t.test("an upload into the ROM's own RAM: never answered", async () => {
      const c = new Chip();
      await c.ok(OP.MEM_BEGIN, u32(0x400, 1, 0x400, 0x3fcd0000));
      assert.deepEqual(await c.send(OP.MEM_DATA, ...dataBlock(Buffer.alloc(0x400), 0)), []);
      assert.equal(c.rom.mode, "stuck");
    });
    await t.test("MEM_* refusals: as FLASH_DATA's", async () => {
      const c = new Chip();
      const code = async (op, data, chk) => (await c.cmd(op, data, chk)).code;
      assert.equal(await code(OP.MEM_BEGIN, u32(0x100, 1, 0x1801, DATA_AT)), ERR.INVALID);
      assert.equal(await code(OP.MEM_BEGIN, u32(0x100, 1, 0x1800)), ERR.INVALID);
      await c.ok(OP.MEM_BEGIN, u32(0x800, 2, 0x400, DATA_AT));
      const [d, sum] = dataBlock(Buffer.alloc(0x400, 1), 0);
      assert.equal(await code(OP.MEM_DATA, d, sum ^ 1), ERR.CHECKSUM);
      assert.equal(await code(OP.MEM_DATA, d, sum), ERR.INVALID, "its number was counted");
      assert.equal(await code(OP.MEM_DATA, ...dataBlock(Buffer.alloc(0x800), 1)), ERR.INVALID);
    });
  });

test("RAM loader: refusals with two status bytes and the 0xC* codes", async (t) => {
  const begin = (size, blocks, blockSize, offset) =>
    [OP.FLASH_BEGIN, u32(size, blocks, blockSize, offset)];
  const blk = (seq, n = KiB16) => [OP.FLASH_DATA, ...dataBlock(Buffer.alloc(n, seq), seq)];
  const b2 = begin(0x8000, 2, KiB16, 0);
  const rows = [
    ["unknown op 0xFF", [], [0xff], RAM_ERR.UNKNOWN],
    ["GET_SECURITY_INFO is the ROM's only", [], [OP.GET_SECURITY_INFO], RAM_ERR.UNKNOWN],
    ["not a request", [], "reply-frame", RAM_ERR.BAD_LENGTH],
    ["size field not the data's", [], "size-mismatch", RAM_ERR.BAD_LENGTH],
    ["SPI_ATTACH of 12 bytes", [], [OP.SPI_ATTACH, u32(0, 0, 0)], RAM_ERR.BAD_LENGTH],
    ["FLASH_BEGIN before SPI_ATTACH", ["detached"], b2, RAM_ERR.INVALID],
    ["FLASH_BEGIN block size 0", [], begin(0x1000, 1, 0, 0), RAM_ERR.BLOCK_SIZE],
    ["FLASH_BEGIN block over 16 KiB", [], begin(0x8000, 1, 0x4001, 0), RAM_ERR.BLOCK_SIZE],
    ["FLASH_BEGIN off a sector", [], begin(0x1000, 1, KiB16, 0x800), RAM_ERR.RANGE],
    ["FLASH_BEGIN past the flash", [], begin(0x2000, 1, KiB16, FLASH_SIZE - 0x1000), RAM_ERR.RANGE],
    ["FLASH_BEGIN past 2 MiB before SPI_SET_PARAMS", ["2MiB"], begin(0x1000, 1, KiB16, 0x200000),
      RAM_ERR.RANGE],
    ["FLASH_BEGIN encrypted", [], [OP.FLASH_BEGIN, u32(0x1000, 1, KiB16, 0, 1)], RAM_ERR.INVALID],
    ["FLASH_DATA without FLASH_BEGIN", [], blk(0), RAM_ERR.INVALID],
    ["FLASH_DATA out of sequence", [b2, blk(0)], blk(2), RAM_ERR.INVALID],
    ["FLASH_DATA past the count", [b2, blk(0), blk(1)], blk(2), RAM_ERR.INVALID],
    ["FLASH_DATA bad checksum", [b2], ((b) => [b[0], b[1], b[2] ^ 1])(blk(0)), RAM_ERR.CHECKSUM],
    ["FLASH_DATA over the block size", [begin(0x8000, 2, 0x1000, 0)], blk(0, 0x1001),
      RAM_ERR.BAD_LENGTH],
    ["FLASH_DEFL_DATA after FLASH_BEGIN", [b2],
      [OP.FLASH_DEFL_DATA, ...dataBlock(zlib.deflateSync(Buffer.alloc(9)), 0)], RAM_ERR.INVALID],
    ["FLASH_END before the last block", [b2, blk(0)], [OP.FLASH_END, u32(1)], RAM_ERR.NOT_ALL_DATA],
    ["FLASH_DEFL_END after data that does not inflate",
      [[OP.FLASH_DEFL_BEGIN, u32(0x1000, 1, KiB16, 0)],
        [OP.FLASH_DEFL_DATA, ...dataBlock(Buffer.alloc(64, 0x55), 0)]],
      [OP.FLASH_DEFL_END, u32(1)], RAM_ERR.INFLATE],
    ["ERASE_REGION unaligned", [], [OP.ERASE_REGION, u32(0x1000, 0x800)], RAM_ERR.RANGE],
    ["ERASE_REGION past the flash", [], [OP.ERASE_REGION, u32(FLASH_SIZE - 0x1000, 0x2000)],
      RAM_ERR.RANGE],
    ["ERASE_REGION_LATER off a sector", [], [OP.ERASE_REGION_LATER, u32(0x800, 0x1000)],
      RAM_ERR.RANGE],
    ["READ_FLASH past the flash", [], [OP.READ_FLASH, u32(FLASH_SIZE - 0x1000, 0x2000, 0x1000, 2)],
      RAM_ERR.RANGE],
    ["READ_FLASH no packet size", [], [OP.READ_FLASH, u32(0, 0x1000, 0, 2)], RAM_ERR.BAD_LENGTH],
    ["CHANGE_BAUDRATE old rate 0", [], [OP.CHANGE_BAUDRATE, u32(460800, 0)], RAM_ERR.INVALID],
    ["SPI_FLASH_MD5 past the flash", [], [OP.SPI_FLASH_MD5, u32(FLASH_SIZE, 16, 0, 0)],
      RAM_ERR.RANGE],
  ];
  for (const [name, setup, last, code] of rows) {
    await t.test(name, async () => {
      const c = new Chip();
      const got = await c.upload();
      assert.equal(got.length, 2);
      if (!setup.includes("detached")) await c.ok(OP.SPI_ATTACH, u32(0));
      if (!setup.includes("2MiB")) {
        await c.ok(OP.SPI_SET_PARAMS, u32(0, FLASH_SIZE, 0x10000, 0x1000, 0x100, 0xffff));
      }
      for (const step of setup) if (Array.isArray(step)) await c.ok(...step);
      let op = last[0];
      if (last === "reply-frame") {
        op = OP.READ_REG;
        c.rom.write(slipEncode(Buffer.concat([Buffer.from([1, op, 4, 0, 0, 0, 0, 0]), u32(0)])));
      } else if (last === "size-mismatch") {
        op = OP.READ_REG;
        c.rom.write(request(op, u32(REG.CHIP_MAGIC), 0, 8));
      } else c.rom.write(request(...last));
      await c.rom.idle();
      const frames = c.got.splice(0);
      assert.equal(frames.length, 1);
      const r = frames[0].reply;
      assert.deepEqual([r.op, r.status, r.code, r.data.length, frames[0].frame.length],
        [op, 1, code, 0, 10]);
    });
  }
});

test("RAM loader commands: each reply's form", async (t) => {
  await t.test("READ_REG's value field, WRITE_REG, SPI_FLASH_MD5 as 16 bytes", async () => {
    const c = await new Chip().started();
    assert.equal((await c.ok(OP.READ_REG, u32(REG.CHIP_MAGIC))).value, 0x1b31506f);
    await c.ok(OP.WRITE_REG, u32(0x60002020, 0x9f, 0xffff, 0));
    assert.equal((await c.ok(OP.READ_REG, u32(0x60002020))).value, 0x9f);
    const image = pattern(0x9000, 30);
    await c.write(image, 0x20000);
    const r = await c.ok(OP.SPI_FLASH_MD5, u32(0x20000, image.length, 0, 0));
    assert.equal(r.data.toString("hex"), md5(image));
    assert.equal(r.value, 0);
  });
  await t.test("writes: erase just in time, the rest of the region by FLASH_END", async () => {
    const c = await new Chip().started();
    const image = Buffer.concat([pattern(0x12000, 31), Buffer.alloc(0x30000, 0x11)]);
    await c.write(image, 0x100000, { op: OP.FLASH_DEFL_BEGIN });
    assert.ok(c.rom.flash.subarray(0x100000, 0x100000 + image.length).equals(image));
    // A region larger than the data: FLASH_END erases what no write reached.
    await c.ok(OP.FLASH_BEGIN, u32(0x3000, 1, KiB16, 0x200000));
    await c.ok(OP.FLASH_DATA, ...dataBlock(Buffer.alloc(0x1000, 0), 0));
    assert.ok(!c.rom.flash.subarray(0x201000, 0x203000).every((b) => b === 0xff), "not yet");
    await c.ok(OP.FLASH_END, u32(1));
    assert.ok(c.rom.flash.subarray(0x201000, 0x203000).every((b) => b === 0xff), "by FLASH_END");
    assert.ok(!c.rom.flash.subarray(0x203000, 0x204000).every((b) => b === 0xff), "no further");
  });
  await t.test("CHANGE_BAUDRATE: (new, old), replies at the old rate", async () => {
    const c = await new Chip({ pace: true }).started();
    await c.ok(OP.CHANGE_BAUDRATE, u32(921600, 115200));
    assert.equal(c.rom.baud, 921600);
    // The divider is scaled by old / new: a wrong old rate is a wrong new rate.
    await c.ok(OP.CHANGE_BAUDRATE, u32(460800, 115200));
    assert.equal(c.rom.baud, 3686400);
  });
  await t.test("ERASE_FLASH and ERASE_REGION erase, then reply", async () => {
    const c = await new Chip().started();
    const t0 = c.clock.now();
    await c.ok(OP.ERASE_REGION, u32(0x10000, 0x11000));
    assert.equal(c.clock.now() - t0, TIMINGS.blockEraseMs + TIMINGS.sectorEraseMs);
    assert.ok(c.rom.flash.subarray(0x10000, 0x21000).every((b) => b === 0xff));
    assert.ok(c.rom.flash[0x21000] !== 0xff || c.rom.flash[0x21001] !== 0xff);
    const t1 = c.clock.now();
    await c.ok(OP.ERASE_FLASH, Buffer.alloc(0));
    assert.equal(c.clock.now() - t1, 64 * TIMINGS.blockEraseMs);
    assert.ok(c.rom.flash.every((b) => b === 0xff));
  });
  await t.test("READ_FLASH: packets in flight, the host's totals, then the MD5", async () => {
    const c = await new Chip().started();
    const want = c.rom.flash.subarray(0x3000, 0x3000 + 0x2800);
    const first = await c.send(OP.READ_FLASH, u32(0x3000, 0x2800, 0x1000, 2));
    assert.deepEqual([first[0].reply.op, first[0].reply.status], [OP.READ_FLASH, 0]);
    assert.deepEqual(first.slice(1).map((g) => g.frame.length), [0x1000, 0x1000], "two in flight");
    const frames = first.slice(1).map((g) => g.frame);
    for (const total of [0x1000, 0x2000, 0x2800]) {
      c.rom.write(readAck(total));
      await c.rom.idle();
      frames.push(...c.got.splice(0).map((g) => g.frame));
    }
    assert.deepEqual(frames.map((f) => f.length), [0x1000, 0x1000, 0x800, 16]);
    assert.ok(Buffer.concat(frames.slice(0, 3)).equals(want));
    assert.equal(frames[3].toString("hex"), md5(want));
    await c.ok(OP.READ_REG, u32(REG.CHIP_MAGIC)); // back to commands
  });
  await t.test("FLASH_END 0 reboots: the loader is gone", async () => {
    const c = await new Chip().started();
    await c.write(Buffer.alloc(0x100, 1), 0);
    await c.ok(OP.FLASH_BEGIN, u32(0x100, 1, KiB16, 0));
    await c.ok(OP.FLASH_DATA, ...dataBlock(Buffer.alloc(0x100, 2), 0));
    await c.ok(OP.FLASH_END, u32(0));
    assert.deepEqual(await c.send(OP.SYNC, SYNC), []);
  });
});

// Acknowledgement times of n plain 16 KiB blocks at 0 (one 64 KiB block erase first).
async function ackTimes(options, n = 4) {
  const c = await new Chip(options).started();
  await c.ok(OP.FLASH_BEGIN, u32(n * KiB16, n, KiB16, 0));
  const t0 = c.clock.now();
  const acks = [];
  for (let i = 0; i < n; i++) {
    await c.ok(OP.FLASH_DATA, ...dataBlock(pattern(KiB16, 40 + i), i));
    acks.push(c.clock.now() - t0);
  }
  await c.ok(OP.FLASH_END, u32(1));
  return { c, acks, end: c.clock.now() - t0 };
}

test("flow control: acknowledgements wait for the flash only once every buffer waits", async () => {
  const write = TIMINGS.writeMsPerKiB * 16;
  const first = TIMINGS.blockEraseMs + write; // the first block erases the 64 KiB block
  // Blocks sent back to back: the flash is the bottleneck.
  const two = await ackTimes({});
  assert.deepEqual(two.acks, [0, first, first + write, first + 2 * write]);
  assert.equal(two.end, first + 3 * write, "FLASH_END waits for the last block");
  const three = await ackTimes({ ramBuffers: 3 });
  assert.deepEqual(three.acks, [0, 0, first, first + write]);
  // Paced at 115200 baud a block takes 1.4 s on the wire: no acknowledgement waits.
  const paced = await ackTimes({ pace: true });
  const logged = paced.c.log.filter((e) => e.op === "FLASH_DATA").map((e) => e.ackWaitMs);
  assert.deepEqual(logged, [0, 0, 0, 0]);
});

test("background erase: runs while no block waits, ends with 0xFF over the region", async () => {
  const erasedBy = async (later) => {
    const c = await new Chip({ pace: true }).started();
    const t0 = c.clock.now();
    await c.ok(OP.FLASH_BEGIN, u32(4 * KiB16, 4, KiB16, 0));
    if (later) await c.ok(OP.ERASE_REGION_LATER, u32(0x100000, 0x100000));
    else await c.ok(OP.ERASE_REGION, u32(0x100000, 0x100000));
    for (let i = 0; i < 4; i++) await c.ok(OP.FLASH_DATA, ...dataBlock(pattern(KiB16, i), i));
    await c.ok(OP.WAIT_IDLE, Buffer.alloc(0));
    assert.ok(c.rom.flash.subarray(0x100000, 0x200000).every((b) => b === 0xff));
    assert.ok(c.rom.flash.subarray(0, KiB16).equals(pattern(KiB16, 0)));
    return c.clock.now() - t0;
  };
  const now = await erasedBy(false);
  const later = await erasedBy(true);
  // 1 MiB of erase (2.4 s) hides behind 64 KiB on the wire (5.7 s at 115200).
  assert.ok(now - later > 2000, `${now} ms erasing first, ${later} ms in the background`);

  // An erase starts once asked for, not while the flash was idle before.
  const idle = await new Chip().started();
  await idle.ok(OP.WRITE_REG, u32(0x3fc90000, 0, 0, 1000000)); // 1 s of nothing for the flash
  const t0 = idle.clock.now();
  await idle.ok(OP.ERASE_REGION_LATER, u32(0x10000, 0x10000));
  await idle.ok(OP.WAIT_IDLE, Buffer.alloc(0));
  assert.equal(idle.clock.now() - t0, TIMINGS.blockEraseMs);

  // A queued stretch inside a later begin's region is not erased over what it writes.
  const c = await new Chip().started();
  await c.ok(OP.ERASE_REGION_LATER, u32(0, 0x20000));
  const image = pattern(0x20000, 9);
  await c.write(image, 0);
  await c.ok(OP.WAIT_IDLE, Buffer.alloc(0));
  assert.ok(c.rom.flash.subarray(0, 0x20000).equals(image));
});

test("RAM loader faults: refused blocks resent, repeats not applied twice, sticky errors",
  async (t) => {
    const image = pattern(4 * KiB16, 50);
    const blk = (i) => [OP.FLASH_DATA, ...dataBlock(image.subarray(i * KiB16, (i + 1) * KiB16), i)];
    const begin = [OP.FLASH_BEGIN, u32(image.length, 4, KiB16, 0)];
    const written = (c) => c.rom.flash.subarray(0, image.length).equals(image);
    await t.test("garbled-block@2: refused 0xC1, the same block again is taken", async () => {
      const c = await new Chip({ faults: ["garbled-block@2"] }).started();
      await c.ok(...begin);
      await c.ok(...blk(0));
      assert.equal((await c.cmd(...blk(1))).code, RAM_ERR.CHECKSUM);
      for (const i of [1, 2, 3]) await c.ok(...blk(i));
      await c.ok(OP.FLASH_END, u32(1));
      assert.ok(written(c));
    });
    await t.test("lost-reply@FLASH_DATA:2: resent, acknowledged again, applied once", async () => {
      const c = await new Chip({ faults: ["lost-reply@FLASH_DATA:2"] }).started();
      await c.ok(...begin);
      await c.ok(...blk(0));
      assert.deepEqual(await c.send(...blk(1)), []);
      await c.ok(...blk(1));
      for (const i of [2, 3]) await c.ok(...blk(i));
      await c.ok(OP.FLASH_END, u32(1));
      assert.ok(written(c), "block 2 where it belongs");
      assert.equal(c.log.filter((e) => e.again).length, 1);
    });
    await t.test("write-error@2: acknowledged, then 0xC4 until a begin", async () => {
      const c = await new Chip({ faults: ["write-error@2"] }).started();
      await c.ok(...begin);
      await c.ok(...blk(0));
      await c.ok(...blk(1)); // found after its acknowledgement
      assert.equal((await c.cmd(...blk(2))).code, RAM_ERR.FLASH);
      for (const [op, data] of [[OP.WAIT_IDLE], [OP.FLASH_END, u32(1)],
        [OP.SPI_FLASH_MD5, u32(0, 0x1000, 0, 0)]]) {
        const r = await c.cmd(op, data);
        assert.deepEqual([r.status, r.code], [1, RAM_ERR.FLASH], opName(op));
      }
      await c.write(image, 0);
      assert.ok(written(c), "a new begin starts afresh");
    });
    await t.test("bad-md5: a wrong digest of 16 bytes", async () => {
      const c = await new Chip({ faults: ["bad-md5"] }).started();
      const r = await c.ok(OP.SPI_FLASH_MD5, u32(0, 0x1000, 0, 0));
      assert.equal(r.data.length, 16);
      assert.notEqual(r.data.toString("hex"), md5(c.rom.flash.subarray(0, 0x1000)));
    });
    await t.test("silence@N counts the program's commands too", async () => {
      const c = new Chip({ faults: ["silence@9"] }); // two segments of 3, MEM_END, SPI_ATTACH
      await c.upload();
      await c.ok(OP.SPI_ATTACH, u32(0));
      assert.deepEqual(await c.send(OP.READ_REG, u32(REG.CHIP_MAGIC)), []);
      assert.equal(c.log.at(-1).mode, "ram");
    });
  });

// ---------------------------------------------------------------------------------------------
// The process on stdin/stdout and behind a pseudo-terminal.

test("rom.mjs: the host hanging up still gets its commands done, then the flash written", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "rom-eof-"));
  try {
    const flashOut = path.join(dir, "out.bin");
    const data = pattern(0x400, 6);
    const input = Buffer.concat([
      request(OP.SPI_ATTACH, u32(0, 0)),
      request(OP.FLASH_BEGIN, u32(0x400, 1, 0x400, 0x8000, 0)),
      request(OP.FLASH_DATA, ...dataBlock(data, 0)),
    ]);
    const rom = path.join(here, "rom.mjs");
    const run = spawnSync("node", [rom, "--flash-out", flashOut, "--boot-log"], { input });
    assert.equal(run.status, 0, run.stderr.toString());
    const banner = /^ESP-ROM:esp32c3[^\xc0]*waiting for download\r\n\xc0/;
    assert.match(run.stdout.toString("latin1"), banner, "the banner comes before the replies");
    const replies = new SlipReader().push(run.stdout).map(parseReply);
    assert.deepEqual(replies.map((r) => [r.op, r.status]), [[OP.SPI_ATTACH, 0], [OP.FLASH_BEGIN, 0],
      [OP.FLASH_DATA, 0]]);
    assert.ok(fs.readFileSync(flashOut).subarray(0x8000, 0x8400).equals(data));

    const bad = spawnSync("node", [path.join(here, "rom.mjs"), "--fault", "melt@2"], { input: "" });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr.toString(), /unknown fault "melt@2"/);
    // A silent RAM program, then the SYNC a tool sends after its reset: the ROM again.
    const upload = Buffer.concat([
      request(OP.MEM_BEGIN, u32(0x400, 1, 0x400, 0x40380000)),
      request(OP.MEM_DATA, ...dataBlock(Buffer.alloc(0x400, 0x13), 0)),
      request(OP.MEM_END, u32(0, 0x40380000)),
      request(OP.SYNC, SYNC),
    ]);
    const stuck = spawnSync("node", [rom, "--fault", "stub-silent", "--time-scale", "0"],
      { input: upload });
    assert.equal(stuck.status, 0, stuck.stderr.toString());
    const out = stuck.stdout.toString("latin1");
    assert.match(out, /\xc0ESP-ROM:esp32c3[^\xc0]*waiting for download\r\n\xc0/, "boot lines");
    const ops = new SlipReader().push(stuck.stdout).map((f) => parseReply(f).op);
    assert.deepEqual(ops, [OP.MEM_BEGIN, OP.MEM_DATA, OP.MEM_END, ...Array(8).fill(OP.SYNC)]);

    const o = parseArgs(["--ram-buffers", "3", "--fault", "stub-silent@2", "--fault",
      "lost-reply@WAIT_IDLE:1"]);
    assert.equal(o.ramBuffers, 3);
    assert.deepEqual(o.faults.map((f) => [f.kind, f.ops, f.n]),
      [["stub-silent", [OP.MEM_END], 2], ["lost-reply", [OP.WAIT_IDLE], 1]]);
    assert.throws(() => parseArgs(["--ram-buffers", "1"]), /at least 2/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (check()) return resolve();
      if (Date.now() > end) return reject(new Error("timed out"));
      setTimeout(poll, 20);
    };
    poll();
  });
}

test("rom-on-pty: a pty at the link, flash in/out, log, a clean end on SIGTERM", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "rom-pty-"));
  const link = path.join(dir, "tty");
  const flashIn = path.join(dir, "in.bin");
  const flashOut = path.join(dir, "out.bin");
  const log = path.join(dir, "log.jsonl");
  fs.writeFileSync(flashIn, Buffer.alloc(0x2000, 0x00));
  const peer = spawn(path.join(here, "rom-on-pty"),
    [link, "--flash-in", flashIn, "--flash-out", flashOut, "--log", log, "--time-scale", "0",
      "--usb-jtag"],
    { detached: true, stdio: "ignore" });
  const exited = new Promise((resolve) => peer.on("exit", resolve));
  try {
    await waitFor(() => fs.existsSync(link));
    const { O_RDWR, O_NONBLOCK, O_NOCTTY } = fs.constants;
    const fd = fs.openSync(link, O_RDWR | O_NONBLOCK | O_NOCTTY);
    const reader = new SlipReader();
    const got = [];
    const poll = () => {
      const b = Buffer.alloc(4096);
      try {
        const n = fs.readSync(fd, b);
        got.push(...reader.push(b.subarray(0, n)).map(parseReply));
      } catch (e) {
        if (e.code !== "EAGAIN") throw e;
      }
    };
    const send = async (op, data, chk, n = 1) => {
      const before = got.length;
      fs.writeSync(fd, request(op, data, chk));
      await waitFor(() => poll() || got.length >= before + n);
      return got.slice(before);
    };
    assert.equal((await send(OP.SYNC, SYNC, 0, 8)).length, 8);
    await send(OP.SPI_ATTACH, u32(0, 0));
    await send(OP.FLASH_BEGIN, u32(0x400, 1, 0x400, 0x1000, 0));
    const data = pattern(0x400, 5);
    const [r] = await send(OP.FLASH_DATA, ...dataBlock(data, 0));
    assert.equal(r.status, 0);
    fs.closeSync(fd);

    process.kill(-peer.pid, "SIGTERM");
    assert.equal(await exited, 0);
    const out = fs.readFileSync(flashOut);
    assert.equal(out.length, FLASH_SIZE);
    assert.ok(out.subarray(0, 0x1000).equals(Buffer.alloc(0x1000, 0)), "flash-in kept");
    assert.ok(out.subarray(0x1000, 0x1400).equals(data));
    const padding = out.subarray(0x2000, 0x3000);
    assert.ok(padding.equals(Buffer.alloc(0x1000, 0xff)), "flash-in padded with 0xFF");
    const lines = fs.readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const ops = lines.map((l) => l.op);
    assert.deepEqual(ops, ["SYNC", "SPI_ATTACH", "FLASH_BEGIN", "FLASH_DATA", "END"]);
    assert.ok(lines.every((l) => l.mode === "rom"), "each line names the loader");
    assert.equal(lines[3].seq, 0);
    assert.equal(lines[4].watchdogs.rtcEnabled, true);
    assert.ok(!fs.existsSync(link), "link removed");
    assert.equal(spawnSync("pgrep", ["-g", String(peer.pid)]).status, 1, "no process left");
  } finally {
    try {
      process.kill(-peer.pid, "SIGKILL");
    } catch {}
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
