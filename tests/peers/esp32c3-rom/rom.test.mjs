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
import { Esp32c3Rom, OP, ERR, REG, FLASH_SIZE, fillerFlash, TIMINGS } from "./loader.mjs";
import { parseArgs } from "./rom.mjs";
import { u32, request, dataBlock, SlipReader, parseReply, SYNC_DATA as SYNC } from "./client.mjs";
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
