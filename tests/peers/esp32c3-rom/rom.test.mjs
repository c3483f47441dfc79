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
  Esp32c3Rom, OP, ERR, REG, FLASH_SIZE, fillerFlash, slipEncode, checksum, TIMINGS,
} from "./loader.mjs";
import { md5, pattern } from "./test-data.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// ---------------------------------------------------------------------------------------------
// A raw client: packets in, replies parsed.

function u32(...words) {
  const b = Buffer.alloc(words.length * 4);
  words.forEach((w, i) => b.writeUInt32LE(w >>> 0, i * 4));
  return b;
}

function request(op, data = Buffer.alloc(0), chk = 0, size = data.length) {
  const head = Buffer.alloc(8);
  head[1] = op;
  head.writeUInt16LE(size, 2);
  head.writeUInt32LE(chk, 4);
  return slipEncode(Buffer.concat([head, data]));
}

const SYNC = Buffer.concat([Buffer.from([7, 7, 0x12, 0x20]), Buffer.alloc(32, 0x55)]);

function dataBlock(block, seq) {
  return [Buffer.concat([u32(block.length, seq, 0, 0), block]), checksum(block)];
}

function slipFrames(bytes, state) {
  const out = [];
  for (const b of bytes) {
    if (state.frame === null) {
      if (b === 0xc0) state.frame = [];
    } else if (state.esc) {
      state.esc = false;
      state.frame.push(b === 0xdc ? 0xc0 : 0xdb);
    } else if (b === 0xdb) state.esc = true;
    else if (b === 0xc0) {
      if (state.frame.length) out.push(Buffer.from(state.frame));
      state.frame = state.frame.length ? null : [];
    } else state.frame.push(b);
  }
  return out;
}

function parseReply(p) {
  const size = p.readUInt16LE(2);
  assert.equal(p[0], 1, "a reply starts with 01");
  assert.equal(size, p.length - 8, "the size field matches the data");
  const data = p.subarray(8);
  const st = data.subarray(data.length - 4);
  return {
    op: p[1], value: p.readUInt32LE(4), data: data.subarray(0, data.length - 4),
    status: st[0], code: st[1], reserved: st.readUInt16LE(2),
  };
}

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
    this.state = { frame: null, esc: false };
    this.rom.on("data", (bytes) => {
      this.replies.push(...slipFrames(bytes, this.state).map(parseReply));
    });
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
    assert.deepEqual([r.status, r.code], [0, 0], `op 0x${op.toString(16)} answered ok`);
    return r;
  }

  attach() {
    return this.ok(OP.SPI_ATTACH, u32(0, 0));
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
    assert.deepEqual(seen, [OP.SYNC, 0x55201207, 0, 0, 0]);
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

// Each case: commands that must succeed first, then one that must fail with `code`.
const attach = [OP.SPI_ATTACH, u32(0, 0)];
const begin = [OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0, 0)];
const block = (seq, bytes = Buffer.alloc(0x400, seq)) => [OP.FLASH_DATA, ...dataBlock(bytes, seq)];
const badSum = (([op, data, sum]) => [op, data, sum ^ 1])(block(0));
const defl = (bytes) => [OP.FLASH_DEFL_DATA, ...dataBlock(bytes, 0)];
const beginAt = (size, n, blockSize, at) => [OP.FLASH_BEGIN, u32(size, n, blockSize, at, 0)];
const refusals = [
  ["bad checksum", [attach, begin], badSum, ERR.CHECKSUM],
  ["size field not matching the data", [], "size-mismatch", ERR.INVALID],
  ["short SPI attach (4 bytes)", [], [OP.SPI_ATTACH, u32(0)], ERR.INVALID],
  ["FLASH_BEGIN before SPI attach", [], begin, ERR.FAILED],
  ["FLASH_BEGIN with 4 words", [attach], [OP.FLASH_BEGIN, u32(0x1000, 4, 0x400, 0)], ERR.INVALID],
  ["FLASH_BEGIN with a block over 1 KiB", [attach], beginAt(0x4000, 1, 0x4000, 0), ERR.INVALID],
  ["FLASH_BEGIN off a sector", [attach], beginAt(0x1000, 4, 0x400, 0x400), ERR.INVALID],
  ["FLASH_BEGIN past the flash", [attach], beginAt(0x2000, 8, 0x400, FLASH_SIZE - 0x1000),
    ERR.FAILED],
  ["FLASH_DATA without FLASH_BEGIN", [attach], block(0), ERR.FAILED],
  ["FLASH_DATA out of sequence", [attach, begin, block(0)], block(2), ERR.INVALID],
  ["FLASH_DATA repeating a sequence number", [attach, begin, block(0)], block(0), ERR.INVALID],
  ["FLASH_DATA past the blocks announced", [attach, begin, ...[0, 1, 2, 3].map((i) => block(i))],
    block(4), ERR.INVALID],
  ["FLASH_DATA shorter than the block size", [attach, begin], block(0, Buffer.alloc(0x200)),
    ERR.INVALID],
  ["FLASH_DEFL_DATA after plain FLASH_BEGIN", [attach, begin],
    defl(zlib.deflateSync(Buffer.alloc(16))), ERR.FAILED],
  ["FLASH_DEFL_DATA that is not zlib", [attach, [OP.FLASH_DEFL_BEGIN, u32(0x1000, 1, 0x400, 0, 0)]],
    defl(Buffer.alloc(64, 0x55)), ERR.DEFLATE],
  ["SPI_FLASH_MD5 before SPI attach", [], [OP.SPI_FLASH_MD5, u32(0, 0x1000, 0, 0)], ERR.FAILED],
  ["stub-only ERASE_FLASH", [attach], [0xd0, Buffer.alloc(0)], ERR.INVALID],
  ["stub-only ERASE_REGION", [attach], [0xd1, u32(0, 0x1000)], ERR.INVALID],
  ["READ_REG with 8 bytes", [], [OP.READ_REG, u32(REG.CHIP_MAGIC, 0)], ERR.INVALID],
  ["SYNC with a wrong pattern", [], [OP.SYNC, Buffer.alloc(36, 0x55)], ERR.INVALID],
];

test("refusals carry the ROM status and error code", async (t) => {
  for (const [name, setup, last, code] of refusals) {
    await t.test(name, async () => {
      const c = new Client();
      for (const [op, data, chk] of setup) await c.ok(op, data, chk);
      let r;
      if (last === "size-mismatch") {
        c.rom.write(request(OP.READ_REG, u32(REG.CHIP_MAGIC), 0, 8));
        await c.rom.idle();
        [r] = c.replies.splice(0);
      } else r = await c.cmd(...last);
      assert.deepEqual([r.status, r.code, r.reserved, r.data.length], [1, code, 0, 0]);
    });
  }
});

test("a lenient peer takes the 4-byte SPI attach, only when asked", async () => {
  const c = new Client({ lenientAttach: true });
  await c.ok(OP.SPI_ATTACH, u32(0));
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
  assert.deepEqual(await c.send(OP.SYNC, SYNC), [], "the chip left the loader");
});

test("addresses wrap at 16 MiB", async () => {
  const c = new Client();
  await c.attach();
  await c.ok(OP.SPI_SET_PARAMS, u32(0, 16 * 1024 * 1024, 0x10000, 0x1000, 0x100, 0xffff));
  await c.begin(0x400, 1, 0x1000000 + 0x20000);
  const data = pattern(0x400, 9);
  await c.ok(OP.FLASH_DATA, ...dataBlock(data, 0));
  assert.ok(c.rom.flash.subarray(0x20000, 0x20400).equals(data));
});

test("timing: erase by sector or 64 KiB block, writes per KiB, wire time when paced", async () => {
  const c = new Client();
  await c.attach();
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

test("faults: silence, write error, wrong MD5, lost reply", async (t) => {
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
    await c.ok(...block(2));
    assert.ok(c.rom.flash.subarray(0x400, 0x800).equals(Buffer.alloc(0x400, 1)));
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
    const replies = slipFrames(run.stdout, { frame: null, esc: false }).map(parseReply);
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
    const state = { frame: null, esc: false };
    const got = [];
    const poll = () => {
      const b = Buffer.alloc(4096);
      try {
        const n = fs.readSync(fd, b);
        got.push(...slipFrames(b.subarray(0, n), state).map(parseReply));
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
