// Our RAM program on the ESP32-C3's own ROM code in the emulator kept beside the repository
// (../shared/tools/esp32c3-rom-emulator, or QORVEX_ROM_EMULATOR): loaded through MEM_BEGIN /
// MEM_DATA / MEM_END, it greets, then writes a plain and a compressed image, erases a stretch in
// the background, and reports MD5s; the flash file shows the result. Run once with instant flash
// and once with the datasheet's flash timing, where the ROM's routines wait on a busy chip.
// usage: node stub-emulator.test.mjs STUB_JSON
// Exits 77 (skipped) when the emulator's folder is missing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { after, describe, it } from "node:test";

import { SYNC_DATA, SlipReader, dataBlock, request, u32 } from "../peers/esp32c3-rom/client.mjs";
import { slipEncode } from "../peers/esp32c3-rom/loader.mjs";
import { pattern } from "../peers/esp32c3-rom/test-data.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const emulator =
  process.env.QORVEX_ROM_EMULATOR ??
  path.resolve(here, "../../../shared/tools/esp32c3-rom-emulator");
if (!fs.existsSync(emulator)) {
  console.log(`# no emulated ESP32-C3 ROM at ${emulator}: these tests are skipped`);
  process.exit(77);
}
const program = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

const FLASH_SIZE = 4 << 20;
const OP = {
  FLASH_BEGIN: 0x02, FLASH_DATA: 0x03, FLASH_END: 0x04, MEM_BEGIN: 0x05, MEM_END: 0x06,
  MEM_DATA: 0x07, SYNC: 0x08, READ_REG: 0x0a, SPI_SET_PARAMS: 0x0b, SPI_ATTACH: 0x0d,
  CHANGE_BAUDRATE: 0x0f, DEFL_BEGIN: 0x10, DEFL_DATA: 0x11, DEFL_END: 0x12, MD5: 0x13,
  ERASE_FLASH: 0xd0, READ_FLASH: 0xd2, ERASE_LATER: 0xe0, WAIT_IDLE: 0xe1,
};

const root = fs.mkdtempSync(path.join(os.tmpdir(), "stub-emulator-"));
after(() => fs.rmSync(root, { recursive: true, force: true }));
const running = new Set();
const killGroup = (pid) => {
  try {
    process.kill(-pid, "SIGKILL");
  } catch (e) {
    if (e.code !== "ESRCH") throw e;
  }
};
process.on("exit", () => running.forEach(killGroup));
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => process.exit(1));

// The emulator on `flash` until stop(), which resolves once the flash file is complete.
async function startRom(name, flash, extra) {
  const link = path.join(root, `${name}.tty`);
  const child = spawn(path.join(emulator, "run-rom"), [flash, link, ...extra], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child.pid);
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve(code ?? sig)));
  const deadline = Date.now() + 30000;
  while (!output.includes("run-rom: ready")) {
    const status = await Promise.race([exited, new Promise((r) => setTimeout(r, 50))]);
    if (status !== undefined || Date.now() > deadline) {
      killGroup(child.pid);
      await exited;
      running.delete(child.pid);
      throw new Error(`the emulated ROM did not come up (${status ?? "30 s"}):\n${output}`);
    }
  }
  return {
    device: fs.realpathSync(link),
    async stop() {
      child.kill("SIGTERM");
      const timer = setTimeout(() => killGroup(child.pid), 10000);
      await exited;
      clearTimeout(timer);
      running.delete(child.pid);
    },
  };
}

// Raw SLIP frames over the pseudo-terminal, through socat (raw, no echo).
class FrameLink {
  constructor(device) {
    this.reader = new SlipReader();
    this.frames = [];
    this.waiter = null;
    this.socat = spawn("socat", ["-b", "65536", "STDIO", `FILE:${device},raw,echo=0`]);
    this.socat.stdout.on("data", (bytes) => {
      this.frames.push(...this.reader.push(bytes));
      this.waiter?.();
    });
    this.socat.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => this.socat.on("exit", resolve));
  }
  write(bytes) {
    this.socat.stdin.write(bytes);
  }
  async next(ms = 20000) {
    const end = Date.now() + ms;
    while (!this.frames.length && Date.now() < end) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.max(0, end - Date.now()));
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiter = null;
    }
    if (!this.frames.length) throw new Error(`no frame within ${ms} ms`);
    return this.frames.shift();
  }
  async close() {
    this.socat.kill("SIGTERM");
    await this.exited;
  }
}

// A reply: the ROM's ends in 4 status bytes, the program's in 2.
function parse(frame, statusBytes) {
  assert.equal(frame[0], 1, `not a reply: ${frame.toString("hex")}`);
  assert.equal(frame.readUInt16LE(2), frame.length - 8, `reply size: ${frame.toString("hex")}`);
  const data = frame.subarray(8, frame.length - statusBytes);
  const status = frame.subarray(frame.length - statusBytes);
  return { op: frame[1], value: frame.readUInt32LE(4), data, status: status[0], code: status[1] };
}

async function call(link, op, data = Buffer.alloc(0), chk = 0, statusBytes = 2, ms = 30000) {
  link.write(request(op, data, chk));
  for (;;) {
    const reply = parse(await link.next(ms), statusBytes);
    if (reply.op === op) return reply;
  }
}

async function ok(link, op, data, chk, ms) {
  const reply = await call(link, op, data, chk, 2, ms);
  const hex = (n) => `0x${n.toString(16)}`;
  assert.equal(reply.status, 0, `op ${hex(op)} failed: code ${hex(reply.code)}`);
  return reply;
}

// Sync with the ROM, load the program's segments, run it, and wait for its greeting.
async function loadProgram(link) {
  for (let tries = 0; ; tries++) {
    link.write(request(OP.SYNC, SYNC_DATA));
    try {
      await link.next(300);
      break;
    } catch (e) {
      if (tries === 20) throw e;
    }
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  link.frames.length = 0;
  for (const [text, start] of [
    [program.text, program.text_start],
    [program.data, program.data_start],
  ]) {
    const bytes = Buffer.from(text, "base64");
    const blockSize = 0x1800;
    const blocks = Math.ceil(bytes.length / blockSize);
    let r = await call(link, OP.MEM_BEGIN, u32(bytes.length, blocks, blockSize, start), 0, 4);
    assert.equal(r.status, 0, "MEM_BEGIN refused");
    for (let i = 0; i < blocks; i++) {
      const [data, chk] = dataBlock(bytes.subarray(i * blockSize, (i + 1) * blockSize), i);
      r = await call(link, OP.MEM_DATA, data, chk, 4);
      assert.equal(r.status, 0, "MEM_DATA refused");
    }
  }
  const r = await call(link, OP.MEM_END, u32(0, program.entry), 0, 4);
  assert.equal(r.status, 0, "MEM_END refused");
  const greeting = await link.next(1000);
  assert.equal(greeting.toString("latin1"), "OHAI");
}

async function writeImage(link, op, image, offset, blockSize) {
  const data = op === OP.DEFL_BEGIN ? zlib.deflateSync(image) : image;
  const blocks = Math.ceil(data.length / blockSize);
  await ok(link, op, u32(image.length, blocks, blockSize, offset, 0));
  const times = [];
  for (let i = 0; i < blocks; i++) {
    let piece = data.subarray(i * blockSize, (i + 1) * blockSize);
    if (op === OP.FLASH_BEGIN && piece.length < blockSize) {
      piece = Buffer.concat([piece, Buffer.alloc(blockSize - piece.length, 0xff)]);
    }
    const started = Date.now();
    await ok(link, op + 1, ...dataBlock(piece, i));
    times.push(Date.now() - started);
  }
  await ok(link, op + 2, u32(1));
  return times;
}

// READ_FLASH: the reply, then packets the host acknowledges with its running total, then the MD5.
async function readFlash(link, offset, size) {
  await ok(link, OP.READ_FLASH, u32(offset, size, 0x1000, 4));
  const pieces = [];
  let got = 0;
  while (got < size) {
    const piece = await link.next();
    pieces.push(piece);
    got += piece.length;
    link.write(slipEncode(u32(got)));
  }
  const data = Buffer.concat(pieces);
  assert.deepEqual(await link.next(), md5(data), "READ_FLASH's MD5");
  return data;
}

const md5 = (bytes) => crypto.createHash("md5").update(bytes).digest();
const isErased = (bytes) => bytes.every((b) => b === 0xff);

describe("our RAM program on the emulated ESP32-C3", () => {
  for (const timing of ["off", "datasheet"]) {
    it(`greets, writes plain and compressed, erases later (flash timing ${timing})`, async () => {
      const flashFile = path.join(root, `${timing}.flash`);
      const before = pattern(FLASH_SIZE, timing === "off" ? 7 : 8);
      fs.writeFileSync(flashFile, before);
      const rom = await startRom(timing, flashFile, ["--flash-timing", timing]);
      const link = new FrameLink(rom.device);
      const plain = pattern(100 * 1024 + 300, 11);
      // Firmware-like: compressible runs between random stretches.
      const packed = Buffer.concat(
        Array.from({ length: 24 }, (_, i) =>
          i % 2 ? Buffer.alloc(12 * 1024, i) : pattern(8 * 1024, 20 + i)),
      );
      const stretch = [0x300000, 0x100000];
      let plainTimes, idleMs;
      try {
        await loadProgram(link);
        await ok(link, OP.SPI_ATTACH, u32(0, 0));
        await ok(link, OP.SPI_SET_PARAMS, u32(0, FLASH_SIZE, 0x10000, 0x1000, 0x100, 0xffff));
        await ok(link, OP.CHANGE_BAUDRATE, u32(921600, 115200));
        await new Promise((resolve) => setTimeout(resolve, 50));
        const sync = await ok(link, OP.READ_REG, u32(0x40001000));
        assert.notEqual(sync.value, 0);
        await writeImage(link, OP.DEFL_BEGIN, packed, 0x20000, 0x4000);
        // Answered at once; erased while the plain image's blocks travel.
        await ok(link, OP.ERASE_LATER, u32(...stretch));
        plainTimes = await writeImage(link, OP.FLASH_BEGIN, plain, 0x1000, 0x4000);
        const started = Date.now();
        await ok(link, OP.WAIT_IDLE, Buffer.alloc(0), 0, 120000);
        idleMs = Date.now() - started;
        const md5Plain = await ok(link, OP.MD5, u32(0x1000, plain.length, 0, 0));
        assert.deepEqual(md5Plain.data, md5(plain));
        const md5Packed = await ok(link, OP.MD5, u32(0x20000, packed.length, 0, 0));
        assert.deepEqual(md5Packed.data, md5(packed));
        assert.deepEqual(await readFlash(link, 0x1000, plain.length), plain);
      } finally {
        await link.close();
        await rom.stop();
      }
      console.log(`# flash timing ${timing}: plain blocks acknowledged in ${plainTimes} ms, ` +
        `WAIT_IDLE then took ${idleMs} ms`);
      const flash = fs.readFileSync(flashFile);
      const plainEnd = 0x1000 + plain.length;
      const plainRegion = 0x1000 + Math.ceil(plain.length / 0x1000) * 0x1000;
      const kept = (from, to) => flash.subarray(from, to).equals(before.subarray(from, to));
      assert.ok(kept(0, 0x1000), "before the plain image");
      assert.ok(flash.subarray(0x1000, plainEnd).equals(plain), "the plain image");
      assert.ok(isErased(flash.subarray(plainEnd, plainRegion)), "the plain image's last sector");
      assert.ok(kept(plainRegion, 0x20000), "between the images");
      const packedEnd = 0x20000 + packed.length;
      assert.ok(flash.subarray(0x20000, packedEnd).equals(packed), "the compressed image");
      const [from, size] = stretch;
      assert.ok(kept(packedEnd, from), "after the compressed image");
      assert.ok(isErased(flash.subarray(from, from + size)), "the stretch erased later");
    });
  }

  it("erases the whole chip with ERASE_FLASH", async () => {
    const flashFile = path.join(root, "chip.flash");
    fs.writeFileSync(flashFile, pattern(FLASH_SIZE, 9));
    const rom = await startRom("chip", flashFile, []);
    const link = new FrameLink(rom.device);
    try {
      await loadProgram(link);
      await ok(link, OP.SPI_ATTACH, u32(0, 0));
      await ok(link, OP.ERASE_FLASH, Buffer.alloc(0), 0, 60000);
      await ok(link, OP.READ_REG, u32(0x40001000));
    } finally {
      await link.close();
      await rom.stop();
    }
    assert.ok(isErased(fs.readFileSync(flashFile)), "the flash is not all 0xFF");
  });
});
