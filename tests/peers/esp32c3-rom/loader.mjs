// A simulated ESP32-C3 ROM serial loader: bytes in through write(), bytes out as 'data' events.
// As strict as the chip: SLIP framing, every length and checksum checked, the ROM's four status
// bytes, NOR flash that only an erase sets to 0xFF, erase and write taking a real chip's time.
// After a RAM upload it plays our RAM loader (ram-loader.mjs), as it cannot run the code.
import { EventEmitter } from "node:events";
import { createHash } from "node:crypto";
import { performance } from "node:perf_hooks";
import { setTimeout as delay } from "node:timers/promises";
import zlib from "node:zlib";
import { RamLoader } from "./ram-loader.mjs";

export const FLASH_SIZE = 4 * 1024 * 1024;
export const SECTOR = 0x1000;
export const BLOCK64 = 0x10000;
export const WRITE_BLOCK = 0x400;
// The largest block FLASH_BEGIN takes (found by probing the ROM); 4 KiB is the documented size.
export const MAX_BLOCK = 0x1800;
// Until SPI_SET_PARAMS says otherwise, the ROM takes the flash for a 2 MiB part.
export const DEFAULT_CHIP_SIZE = 2 * 1024 * 1024;
// The ROM's inflate window: compressed data reaches the flash in pieces of this size.
const WINDOW = 0x8000;
export const INITIAL_BAUD = 115200;
// The ROM's own RAM (data, buffers, stack) while it runs: a RAM upload into it crashes the ROM.
export const ROM_RAM = [0x3fccae00, 0x3fce0000];
// The instruction bus sees internal SRAM 0x700000 above the data bus.
const IBUS_OFFSET = 0x700000;
const dataBus = (a) => (a >= 0x4037c000 && a < 0x403e0000 ? a - IBUS_OFFSET : a);
// The greeting of a RAM program that has started, and what a start gone wrong sends instead.
export const GREETING = Buffer.from([0xc0, 0x4f, 0x48, 0x41, 0x49, 0xc0]); // "OHAI"
export const GARBLED_GREETING = Buffer.from([0xc0, 0x4f, 0x48, 0x00, 0x49, 0xc0]);
// From MEM_END's reply to the greeting: the program sets up its stack, vectors and UART.
export const PROGRAM_START_MS = 20;

// Typical figures of a 4 MiB SPI NOR chip (tens of ms per sector, ~150 ms per 64 KiB block,
// ~0.6 ms per 256-byte page) plus the ROM's read-back check and MD5 pass.
export const TIMINGS = {
  sectorEraseMs: 45,
  blockEraseMs: 150,
  writeMsPerKiB: 2.5,
  md5MsPerMiB: 250,
  // The RAM loader's inflate (an estimate for a 160 MHz RISC-V core, ~20 MB/s of output).
  inflateMsPerKiB: 0.05,
};

export const OP = {
  FLASH_BEGIN: 0x02,
  FLASH_DATA: 0x03,
  FLASH_END: 0x04,
  MEM_BEGIN: 0x05,
  MEM_END: 0x06,
  MEM_DATA: 0x07,
  SYNC: 0x08,
  WRITE_REG: 0x09,
  READ_REG: 0x0a,
  SPI_SET_PARAMS: 0x0b,
  SPI_ATTACH: 0x0d,
  CHANGE_BAUDRATE: 0x0f,
  FLASH_DEFL_BEGIN: 0x10,
  FLASH_DEFL_DATA: 0x11,
  FLASH_DEFL_END: 0x12,
  SPI_FLASH_MD5: 0x13,
  GET_SECURITY_INFO: 0x14,
  // The RAM loader's own commands (unknown to the ROM).
  ERASE_FLASH: 0xd0,
  ERASE_REGION: 0xd1,
  READ_FLASH: 0xd2,
  ERASE_REGION_LATER: 0xe0,
  WAIT_IDLE: 0xe1,
};
const OP_NAME = Object.fromEntries(Object.entries(OP).map(([k, v]) => [v, k]));
export function opName(op) {
  return OP_NAME[op] ?? `0x${op.toString(16).padStart(2, "0")}`;
}

// ROM error codes.
export const ERR = {
  INVALID: 0x05, // message invalid: parameters or length field
  FAILED: 0x06, // failed to act on the message
  CHECKSUM: 0x07,
  FLASH_WRITE: 0x08,
  FLASH_READ: 0x09,
  READ_LENGTH: 0x0a,
  DEFLATE: 0x0b,
};

export const REG = {
  CHIP_MAGIC: 0x40001000,
  // UARTDEV_BUF_NO: where the ROM keeps the console it was reached through; it moved in v1.1.
  USB_JTAG_INDICATOR: 0x3fcdf07c,
  USB_JTAG_INDICATOR_V101: 0x3fcdf078,
  // eFuse block 1 read registers (EFUSE_RD_MAC_SPI_SYS_3 and _5): the wafer version.
  EFUSE_BLK1_W3: 0x60008850,
  EFUSE_BLK1_W5: 0x60008858,
  SPI_BASE: 0x60002000,
  RTC_WDT_CONFIG0: 0x60008090,
  RTC_WDT_WPROTECT: 0x600080a8,
  SWD_CONF: 0x600080ac,
  SWD_WPROTECT: 0x600080b0,
};
const SPI = { CMD: 0x00, USR2: 0x20, W0: 0x58 }; // offsets from SPI_BASE
const SPI_USR_BIT = 1 << 18;
const RTC_WDT_KEY = 0x50d83aa1;
const SWD_KEY = 0x8f1d312a;
const CHIP_MAGIC_C3 = 0x1b31506f;
const USB_JTAG_NUM = 3;
// Revisions as major * 100 + minor; v0.4 is what production chips carry.
export const DEFAULT_REVISION = 4;

// The eFuse words holding a revision: minor bits 0-2 in word 3 bits 18-20, minor bit 3 in word 5
// bit 23, major in word 5 bits 24-25.
export function revisionWords(revision) {
  const major = Math.floor(revision / 100);
  const minor = revision % 100;
  if (!Number.isInteger(revision) || revision < 0 || major > 3 || minor > 15) {
    throw new Error(`revision ${revision} does not fit the eFuses (major 0-3, minor 0-15)`);
  }
  return { word3: (minor & 7) << 18, word5: (((minor >> 3) << 23) | (major << 24)) >>> 0 };
}
const UART0_NUM = 0;
// Winbond-style id: manufacturer 0xEF, type 0x40, capacity 0x16 (4 MiB).
export const JEDEC_ID = 0x1640ef;
// The SYNC reply's value field: the first word of the SYNC pattern (07 07 12 20).
const SYNC_VALUE = 0x20120707;
const SYNC_REPLIES = 8;
// What the ROM prints when an exception ends it (the register dump shortened).
const PANIC_LOG =
  "Guru Meditation Error: Core 0 panic'ed (Load access fault)\r\n\r\nCore 0 register dump:\r\n";
// What the ROM prints on UART0 when it starts in download mode.
export const BOOT_LOG =
  "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n" +
  "rst:0x1 (POWERON),boot:0x5 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";
export const SYNC_DATA = Buffer.concat([
  Buffer.from([0x07, 0x07, 0x12, 0x20]), Buffer.alloc(32, 0x55),
]);

// Deterministic non-0xFF content, so a write without erase shows in the result.
let filler = null;
export function fillerFlash() {
  filler ??= makeFiller(FLASH_SIZE);
  return Buffer.from(filler);
}

function makeFiller(size) {
  const flash = Buffer.alloc(size);
  let x = 0x2545f491;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    flash[i] = (x & 0xff) === 0xff ? 0x5a : x & 0xff;
  }
  return flash;
}

export function slipEncode(packet) {
  const out = [0xc0];
  for (const b of packet) {
    if (b === 0xc0) out.push(0xdb, 0xdc);
    else if (b === 0xdb) out.push(0xdb, 0xdd);
    else out.push(b);
  }
  out.push(0xc0);
  return Buffer.from(out);
}

export function checksum(data) {
  let c = 0xef;
  for (const b of data) c ^= b;
  return c;
}

// "KIND[@[OP:]N]": the fault hits the Nth command (1-based), counting only OP when given.
// write-error and garbled-block count data blocks and bad-md5 counts MD5 commands unless OP
// says otherwise.
export function parseFault(text) {
  const kinds = "silence|write-error|garbled-block|bad-md5|lost-reply|stub-silent|" +
    "stub-garbled-greeting";
  const m = new RegExp(`^(${kinds})(?:@(?:([A-Z_]+):)?(\\d+))?$`).exec(text);
  if (!m) throw new Error(`unknown fault "${text}"`);
  const kind = m[1];
  let ops = m[2] ? [OP[m[2]]] : null;
  if (m[2] && ops[0] === undefined) throw new Error(`unknown command name "${m[2]}"`);
  const dataBlocks = kind === "write-error" || kind === "garbled-block";
  if (!ops && dataBlocks) ops = [OP.FLASH_DATA, OP.FLASH_DEFL_DATA];
  if (!ops && kind === "bad-md5") ops = [OP.SPI_FLASH_MD5];
  // The program's start faults count the MEM_ENDs that run what was loaded.
  if (!ops && kind.startsWith("stub-")) ops = [OP.MEM_END];
  const n = m[3] ? Number(m[3]) : 1;
  if (n < 1) throw new Error(`fault count must be 1 or more in "${text}"`);
  return { kind, ops, n, seen: 0 };
}

export class CommandError extends Error {
  constructor(code, why, unknown = false) {
    super(why);
    this.code = code;
    this.unknown = unknown;
  }
}
export const fail = (code, why) => {
  throw new CommandError(code, why);
};
// Commands whose success clears the ROM's last error code; the others repeat it in their status.
const CLEARS_ERROR = new Set([
  OP.SYNC, OP.READ_REG, OP.WRITE_REG, OP.SPI_ATTACH, OP.SPI_FLASH_MD5, OP.CHANGE_BAUDRATE,
]);

export class Esp32c3Rom extends EventEmitter {
  // options: flash (Buffer, FLASH_SIZE bytes), timeScale, pace, usbJtag, secureBoot,
  // flashEncryption, chipId, revision (major * 100 + minor), faults (strings or parsed), log
  // (called with one object per command), sleep(ms), now(), ramBuffers (the RAM loader's
  // 16 KiB block buffers, at least 2).
  constructor(options = {}) {
    super();
    this.flash = options.flash ?? fillerFlash();
    if (this.flash.length !== FLASH_SIZE) throw new Error(`flash must be ${FLASH_SIZE} bytes`);
    this.timeScale = options.timeScale ?? 1;
    this.pace = !!options.pace;
    this.chipId = options.chipId ?? 5;
    this.secureBoot = !!options.secureBoot;
    this.flashEncryption = !!options.flashEncryption;
    this.usbJtag = !!options.usbJtag;
    this.revision = options.revision ?? DEFAULT_REVISION;
    const { word3, word5 } = revisionWords(this.revision);
    this.faults = (options.faults ?? []).map((f) => (typeof f === "string" ? parseFault(f) : f));
    this.logger = options.log ?? null;
    this.sleep = options.sleep ?? preciseSleep;
    this.now = options.now ?? (() => performance.now());
    this.ramBuffers = options.ramBuffers ?? 2;
    if (!Number.isInteger(this.ramBuffers) || this.ramBuffers < 2) {
      throw new Error("the RAM loader holds at least 2 block buffers");
    }

    this.commands = 0;
    this.silent = false;
    this.running = true;
    this.romState();
    this.registers = new Map([
      [REG.CHIP_MAGIC, CHIP_MAGIC_C3],
      [this.revision >= 101 ? REG.USB_JTAG_INDICATOR_V101 : REG.USB_JTAG_INDICATOR,
        this.usbJtag ? USB_JTAG_NUM : UART0_NUM],
      [REG.EFUSE_BLK1_W3, word3],
      [REG.EFUSE_BLK1_W5, word5],
      // The RTC watchdog is armed after a reset through the built-in USB.
      [REG.RTC_WDT_CONFIG0, this.usbJtag ? 0x80000000 | (3 << 28) : 0],
      [REG.SWD_CONF, 0],
    ]);

    this.frame = null; // bytes of the frame being received, null between frames
    this.escape = false;
    this.queue = [];
    // The chip's timeline: a command starts once its last byte is in and the previous one is
    // done; its reply leaves when its work is done (and, paced, once the wire is free).
    this.inFree = 0;
    this.outFree = 0;
    this.busyUntil = 0;
    this.workMs = 0;
    this.pump = Promise.resolve();
    this.busy = false;
  }

  // What the ROM holds after a reset: download mode at its start-up rate, nothing attached.
  romState() {
    // "rom": the ROM loader; "ram": our RAM loader runs; "stuck": a RAM upload ran code that
    // never answers, until a reset.
    this.mode = "rom";
    this.ram = null;
    this.baud = INITIAL_BAUD;
    this.inLoader = true;
    this.attached = false;
    this.chipSize = DEFAULT_CHIP_SIZE;
    this.write_ = null; // the download under way (FLASH_BEGIN or FLASH_DEFL_BEGIN)
    this.mem_ = null; // the RAM segment under way (MEM_BEGIN)
    this.segments = []; // RAM loaded so far: { addr, loaded } on the data bus
    // The ROM builds every reply in one buffer and keeps its header: the value field holds the
    // last SYNC or READ_REG value, the error code the last error until a command clears it,
    // and the 2 bytes after the status are what an earlier, longer reply left there.
    this.replyBuf = Buffer.alloc(64);
    this.lastOp = 0;
    this.lastCopies = 1;
    this.lastValue = 0;
    this.lastError = 0;
  }

  // A reset through the modem lines into download mode: the ROM starts again and prints its
  // banner; the flash keeps what was written.
  reset() {
    this.romState();
    this.emit("data", Buffer.from(BOOT_LOG, "ascii"));
  }

  // Bytes from the host.
  write(bytes) {
    if (!this.running) return;
    const t = this.now();
    // Paced, each byte is there only once the wire has carried it.
    const start = this.pace ? Math.max(t, this.inFree) : t;
    const byteMs = this.pace ? this.wireMs(1) : 0;
    bytes.forEach((b, i) => this.slipByte(b, start + (i + 1) * byteMs));
    if (this.pace) this.inFree = start + bytes.length * byteMs;
    this.kick();
  }

  // The banner of a chip just started in download mode: noise before the first reply.
  bootLog() {
    this.emit("data", Buffer.from(BOOT_LOG, "ascii"));
  }

  // Stops answering; pending work is dropped.
  stop() {
    this.running = false;
    this.queue.length = 0;
  }

  // Resolves when every packet received so far has been handled.
  async idle() {
    while (this.busy || this.queue.length) await this.pump;
  }

  watchdogs() {
    const config0 = this.registers.get(REG.RTC_WDT_CONFIG0) ?? 0;
    const swd = this.registers.get(REG.SWD_CONF) ?? 0;
    return { rtcEnabled: (config0 & 0x80000000) !== 0, superEnabled: (swd & 0x80000000) === 0 };
  }

  wireMs(n) {
    return (n * 10 * 1000) / this.baud;
  }

  slipByte(b, arrived) {
    if (this.frame === null) {
      if (b === 0xc0) this.frame = [];
      return; // noise between frames
    }
    if (this.escape) {
      this.escape = false;
      if (b === 0xdc) this.frame.push(0xc0);
      else if (b === 0xdd) this.frame.push(0xdb);
      else {
        this.record({ op: "FRAME", error: "bad SLIP escape", dropped: true });
        this.frame = b === 0xc0 ? [] : null;
      }
      return;
    }
    if (b === 0xdb) this.escape = true;
    else if (b === 0xc0) {
      // An empty frame is the start marker of the next packet after an end marker.
      if (this.frame.length) this.queue.push({ packet: Buffer.from(this.frame), arrived });
      this.frame = [];
    } else this.frame.push(b);
  }

  kick() {
    if (this.busy || !this.queue.length) return;
    this.busy = true;
    this.pump = (async () => {
      try {
        while (this.running && this.queue.length) {
          const { packet, arrived } = this.queue.shift();
          await this.handle(packet, arrived);
        }
      } catch (e) {
        this.emit("error", e);
      } finally {
        this.busy = false;
      }
    })();
  }

  record(entry) {
    if (this.logger) this.logger({ mode: this.mode, ...entry });
  }

  faultHits(kind, op) {
    let hit = false;
    for (const f of this.faults) {
      if (f.kind !== kind || (f.ops && !f.ops.includes(op))) continue;
      f.seen++;
      if (kind === "silence" ? f.seen >= f.n : f.seen === f.n) hit = true;
    }
    return hit;
  }

  async handle(packet, arrived) {
    if (this.mode === "ram") return this.ram.handle(packet, arrived);
    if (this.mode === "stuck") {
      // A pty has no modem lines: the SYNC a tool sends after its reset stands for the reset.
      if (packet.length < 2 || packet[0] !== 0x00 || packet[1] !== OP.SYNC) {
        this.record({ op: opName(packet[1] ?? 0), ignored: "the chip is stuck" });
        return;
      }
      this.record({ op: "RESET", why: "a SYNC while stuck stands for a reset" });
      this.reset();
    }
    return this.handleRom(packet, arrived);
  }

  async handleRom(packet, arrived) {
    if (packet.length < 8 || packet[0] !== 0x00) {
      this.record({ op: "FRAME", error: "not a request", length: packet.length, dropped: true });
      return;
    }
    const op = packet[1];
    const size = packet.readUInt16LE(2);
    const sum = packet.readUInt32LE(4);
    const data = packet.subarray(8);
    const entry = { op: opName(op), length: data.length };
    this.commands++;
    if (!this.inLoader) {
      entry.ignored = "left the loader";
      this.record(entry);
      return;
    }
    if (this.silent || this.faultHits("silence", op)) {
      this.silent = true;
      entry.silent = true;
      this.record(entry);
      return;
    }
    const lose = this.faultHits("lost-reply", op);
    this.workMs = 0;
    let reply;
    try {
      if (size !== data.length) fail(ERR.INVALID, `size field ${size}, data ${data.length}`);
      reply = await this.execute(op, data, sum, entry);
      entry.status = reply.status ?? 0;
    } catch (e) {
      if (!(e instanceof CommandError)) throw e;
      entry.status = 1;
      entry.error = e.code;
      entry.why = e.message;
      this.lastError = e.code;
      // An unknown command is answered in the previous reply's header, as often as it went.
      reply = e.unknown ? { status: 1, op: this.lastOp, copies: this.lastCopies } : { status: 1 };
    }
    if (lose) entry.lostReply = true;
    entry.ms = Math.round(this.workMs * 10) / 10;
    this.record(entry);
    if (reply.silent) return;
    this.busyUntil = Math.max(arrived, this.busyUntil) + this.workMs;
    const bytes = this.compose(reply.op ?? op, reply);
    if (!lose) await this.send(bytes, this.busyUntil);
    else await this.waitUntil(this.busyUntil);
    if (reply.after) await reply.after();
  }

  async waitUntil(t) {
    const wait = t - this.now();
    if (wait > 0) await this.sleep(wait);
  }

  // The reply's bytes; the ROM's reply state moves on even when the reply is then lost.
  compose(op, reply) {
    const { data = Buffer.alloc(0), status = 0, copies = 1 } = reply;
    if (reply.value !== undefined) this.lastValue = reply.value;
    if (CLEARS_ERROR.has(op) && !status) this.lastError = 0;
    this.lastOp = op;
    this.lastCopies = copies;
    const buf = this.replyBuf;
    data.copy(buf);
    buf[data.length] = status;
    buf[data.length + 1] = this.lastError;
    const body = Buffer.from(buf.subarray(0, data.length + 4));
    const head = Buffer.alloc(8);
    head[0] = 0x01;
    head[1] = op;
    head.writeUInt16LE(body.length, 2);
    head.writeUInt32LE(this.lastValue >>> 0, 4);
    const one = slipEncode(Buffer.concat([head, body]));
    return Buffer.concat(Array(copies).fill(one));
  }

  async send(bytes, readyAt) {
    if (this.pace) {
      this.outFree = Math.max(readyAt, this.outFree) + this.wireMs(bytes.length);
      readyAt = this.outFree;
    }
    await this.waitUntil(readyAt);
    if (this.running) this.emit("data", bytes);
  }

  // Time the chip spends on the command, before its reply.
  work(ms, scaled = true) {
    this.workMs += scaled ? ms * this.timeScale : ms;
  }

  // Reads n little-endian words from data, which must hold exactly n words.
  words(data, n, name) {
    if (data.length !== n * 4) {
      fail(ERR.INVALID, `${name} takes ${n * 4} bytes, got ${data.length}`);
    }
    return Array.from({ length: n }, (_, i) => data.readUInt32LE(i * 4));
  }

  needAttach() {
    if (!this.attached) fail(ERR.FAILED, "SPI flash not attached");
  }

  async execute(op, data, sum, entry) {
    switch (op) {
      case OP.SYNC: {
        if (!data.equals(SYNC_DATA)) fail(ERR.INVALID, "not the SYNC pattern");
        return { value: SYNC_VALUE, copies: SYNC_REPLIES };
      }
      case OP.READ_REG: {
        const [addr] = this.words(data, 1, "READ_REG");
        if (!mapped(addr)) return this.panic(entry, `READ_REG ${hex(addr)}: load access fault`);
        const value = this.registers.get(addr) ?? 0;
        Object.assign(entry, { addr: hex(addr), value: hex(value) });
        return { value };
      }
      case OP.WRITE_REG: {
        const [addr, value, mask, delayUs] = this.words(data, 4, "WRITE_REG");
        Object.assign(entry, { addr: hex(addr), value: hex(value), mask: hex(mask), delayUs });
        this.writeRegister(addr, value, mask);
        this.work(delayUs / 1000, false);
        return {};
      }
      case OP.GET_SECURITY_INFO: {
        this.words(data, 0, "GET_SECURITY_INFO");
        const info = Buffer.alloc(20);
        info.writeUInt32LE(this.secureBoot ? 1 : 0, 0); // bit 0: secure boot enabled
        info[4] = this.flashEncryption ? 1 : 0; // odd count of SPI_BOOT_CRYPT_CNT bits: on
        info[11] = 0x0c; // what the ROM puts in the last key-purpose byte of a blank chip
        info.writeUInt32LE(this.chipId, 12);
        info.writeUInt32LE(3, 16); // eco version
        return { data: info };
      }
      case OP.SPI_ATTACH: {
        // The ROM takes the ROM form (8 bytes), the stub's (4) and longer ones alike.
        if (data.length % 4 || data.length < 4 || data.length > 16) {
          fail(ERR.INVALID, `SPI_ATTACH takes 4 to 16 bytes, got ${data.length}`);
        }
        entry.config = hex(data.readUInt32LE(0));
        this.attached = true;
        return {};
      }
      case OP.SPI_SET_PARAMS: {
        const [id, total, block, sector, page, mask] = this.words(data, 6, "SPI_SET_PARAMS");
        Object.assign(entry, { id, total, block, sector, page, mask: hex(mask) });
        if (!total || total > 16 * 1024 * 1024) fail(ERR.INVALID, `flash size ${total}`);
        this.chipSize = total;
        return {};
      }
      case OP.CHANGE_BAUDRATE: {
        const [baud, old] = this.words(data, 2, "CHANGE_BAUDRATE");
        Object.assign(entry, { baud, old });
        if (!baud) fail(ERR.INVALID, "baud rate 0");
        // The reply still goes out at the old rate.
        return { after: () => this.switchBaud(baud) };
      }
      case OP.FLASH_BEGIN:
      case OP.FLASH_DEFL_BEGIN:
        return this.begin(op, data, entry);
      case OP.FLASH_DATA:
      case OP.FLASH_DEFL_DATA:
        return this.block(op, data, sum, entry);
      case OP.FLASH_END:
      case OP.FLASH_DEFL_END: {
        const [flag] = this.words(data, 1, opName(op));
        entry.runUserCode = flag;
        this.needAttach();
        // FLASH_END leaves the loader whatever it answers; FLASH_DEFL_END only to reboot.
        const leave = op === OP.FLASH_END || flag === 0;
        const after = () => (this.inLoader = !leave);
        const want = op === OP.FLASH_END ? OP.FLASH_BEGIN : OP.FLASH_DEFL_BEGIN;
        const w = this.write_;
        this.write_ = null;
        if (!w || w.op !== want) {
          return this.refuse(ERR.FAILED, `no ${opName(want)} before`, entry, after);
        }
        if (op === OP.FLASH_END && w.next < w.blocks) {
          return this.refuse(ERR.FAILED, `${w.next} of ${w.blocks} blocks`, entry, after);
        }
        return { after };
      }
      case OP.SPI_FLASH_MD5: {
        const [addr, size, z1, z2] = this.words(data, 4, "SPI_FLASH_MD5");
        Object.assign(entry, { addr: hex(addr), size });
        if (z1 || z2) fail(ERR.INVALID, "SPI_FLASH_MD5 words 3 and 4 must be 0");
        this.needAttach();
        this.work((TIMINGS.md5MsPerMiB * size) / (1024 * 1024));
        let md5 = createHash("md5").update(this.readFlash(addr, size)).digest("hex");
        if (this.faultHits("bad-md5", op)) {
          md5 = (md5[0] === "0" ? "1" : "0") + md5.slice(1);
          entry.badMd5 = true;
        }
        return { data: Buffer.from(md5, "ascii") };
      }
      case OP.MEM_BEGIN: {
        const [size, blocks, blockSize, addr] = this.words(data, 4, "MEM_BEGIN");
        Object.assign(entry, { size, blocks, blockSize, addr: hex(addr) });
        // The ROM checks the block size only: any address is taken.
        if (!blockSize || blockSize > MAX_BLOCK) fail(ERR.INVALID, `block size ${blockSize}`);
        const segment = { addr: dataBus(addr), loaded: 0 };
        this.segments.push(segment);
        this.mem_ = { blockSize, next: 0, segment };
        return {};
      }
      case OP.MEM_DATA:
        return this.memBlock(data, sum, entry);
      case OP.MEM_END: {
        // The ROM takes one word (flag) as well as two (flag, entry).
        if (data.length !== 4 && data.length !== 8) {
          fail(ERR.INVALID, `MEM_END takes 4 or 8 bytes, got ${data.length}`);
        }
        const flag = data.readUInt32LE(0);
        const entryPoint = data.length === 8 ? data.readUInt32LE(4) : 0;
        Object.assign(entry, { run: flag === 0, entry: hex(entryPoint) });
        this.mem_ = null;
        // The ROM answers, then jumps.
        if (flag === 0) return { after: () => this.startProgram(entryPoint, entry) };
        return {};
      }
      default:
        // Includes the RAM loader's own commands (ERASE_FLASH 0xD0...).
        throw new CommandError(ERR.INVALID, "unknown command", true);
    }
  }

  memBlock(data, sum, entry) {
    if (data.length < 16) fail(ERR.INVALID, "MEM_DATA takes at least 16 bytes");
    const [len, seq, z1, z2] = [0, 4, 8, 12].map((i) => data.readUInt32LE(i));
    const payload = data.subarray(16);
    Object.assign(entry, { size: len, seq });
    if (len !== payload.length) fail(ERR.INVALID, `data size ${len}, payload ${payload.length}`);
    if (z1 || z2) fail(ERR.INVALID, "data words 3 and 4 must be 0");
    // The ROM stops answering here; the peer answers.
    const m = this.mem_;
    if (!m) fail(ERR.INVALID, "no MEM_BEGIN before");
    if (len > m.blockSize) fail(ERR.INVALID, `block of ${len} bytes, announced ${m.blockSize}`);
    if (seq !== m.next) fail(ERR.INVALID, `sequence ${seq}, expected ${m.next}`);
    // As with FLASH_DATA, the block is counted before its checksum is checked.
    m.next++;
    const garbled = this.faultHits("garbled-block", OP.MEM_DATA);
    if (garbled || sum !== checksum(payload)) {
      fail(ERR.CHECKSUM, `checksum ${hex(sum)}${garbled ? ", garbled (injected)" : ""}`);
    }
    const from = m.segment.addr + m.segment.loaded;
    m.segment.loaded += len;
    const [ramFrom, ramTo] = ROM_RAM;
    if (from < ramTo && from + len > ramFrom) {
      // The ROM's own variables and stack overwritten: it never answers again.
      entry.crash = `${hex(from)}+${len} overwrites the ROM's RAM`;
      this.mode = "stuck";
      return { silent: true };
    }
    return {};
  }

  // After MEM_END 0: the chip jumps to `entryPoint`. The peer cannot run the code; any upload
  // whose entry lies in what was loaded is taken for our RAM loader, which greets once started.
  async startProgram(entryPoint, entry) {
    const at = dataBus(entryPoint);
    const loaded = this.segments.some((s) => at >= s.addr && at < s.addr + s.loaded);
    const silent = this.faultHits("stub-silent", OP.MEM_END);
    const garbled = this.faultHits("stub-garbled-greeting", OP.MEM_END);
    const greetAt = Math.max(this.busyUntil, this.outFree) + PROGRAM_START_MS * this.timeScale;
    this.segments = [];
    if (!loaded || silent || garbled) {
      this.mode = "stuck";
      const why = !loaded ? `entry ${hex(entryPoint)} outside what was loaded`
        : silent ? "the program never greets (injected)" : "a garbled greeting (injected)";
      this.record({ op: "START", entry: hex(entryPoint), stuck: why });
      if (garbled && loaded) await this.send(GARBLED_GREETING, greetAt);
      return;
    }
    this.ram = new RamLoader(this, greetAt);
    this.mode = "ram";
    this.record({ op: "START", entry: hex(entryPoint), greeting: true });
    await this.send(GREETING, greetAt);
  }

  // A refusal that still has an effect once its reply is out.
  refuse(code, why, entry, after) {
    this.lastError = code;
    Object.assign(entry, { error: code, why });
    return { status: 1, after };
  }

  // The ROM's exception handler prints its dump and the chip stops answering.
  panic(entry, why) {
    entry.panic = why;
    this.inLoader = false;
    this.emit("data", Buffer.from(PANIC_LOG, "ascii"));
    return { silent: true };
  }

  writeRegister(addr, value, mask) {
    const old = this.registers.get(addr) ?? 0;
    const next = ((old & ~mask) | (value & mask)) >>> 0;
    // The watchdog registers ignore writes while their write protection is on.
    const key = (reg) => this.registers.get(reg);
    if (addr === REG.RTC_WDT_CONFIG0 && key(REG.RTC_WDT_WPROTECT) !== RTC_WDT_KEY) return;
    if (addr === REG.SWD_CONF && key(REG.SWD_WPROTECT) !== SWD_KEY) return;
    this.registers.set(addr, next);
    if (addr === REG.SPI_BASE + SPI.CMD && next & SPI_USR_BIT) this.spiUserCommand();
  }

  // Runs the user command set up in the SPI controller: only what reading the JEDEC id needs.
  spiUserCommand() {
    const base = REG.SPI_BASE;
    const command = (this.registers.get(base + SPI.USR2) ?? 0) & 0xffff;
    this.registers.set(base + SPI.W0, command === 0x9f ? JEDEC_ID : 0);
    this.registers.set(base + SPI.CMD, (this.registers.get(base + SPI.CMD) & ~SPI_USR_BIT) >>> 0);
  }

  switchBaud(baud) {
    this.baud = baud;
    this.emit("baud", baud);
  }

  begin(op, data, entry) {
    const [size, blocks, blockSize, offset, encrypted] = this.words(data, 5, opName(op));
    Object.assign(entry, { size, blocks, blockSize, offset: hex(offset), encrypted });
    this.needAttach();
    if (!blockSize || blockSize > MAX_BLOCK) fail(ERR.INVALID, `block size ${blockSize}`);
    if (encrypted > 1) fail(ERR.INVALID, `encrypted flag ${encrypted}`);
    if (offset % SECTOR) fail(ERR.FAILED, `offset ${hex(offset)} not on a sector`);
    const start = offset;
    const end = start + Math.ceil(size / SECTOR) * SECTOR;
    if (end > this.chipSize) fail(ERR.FAILED, `erase ${hex(start)}..${hex(end)} beyond the flash`);
    // `next` is the sequence number the ROM waits for, `at` where the next block goes.
    this.write_ = { op, blocks, blockSize, offset: start, size, next: 0, at: start, written: 0 };
    if (op === OP.FLASH_DEFL_BEGIN) {
      Object.assign(this.write_, { inflate: new Inflater(), held: Buffer.alloc(0) });
    }
    return this.erase(start, end, entry);
  }

  async erase(start, end, entry) {
    let ms = 0;
    for (let a = start; a < end; ) {
      const block = a % BLOCK64 === 0 && a + BLOCK64 <= end;
      ms += block ? TIMINGS.blockEraseMs : TIMINGS.sectorEraseMs;
      a += block ? BLOCK64 : SECTOR;
    }
    entry.eraseMs = ms;
    this.work(ms);
    for (let a = start; a < end; a += SECTOR) {
      this.flash.fill(0xff, a % FLASH_SIZE, (a % FLASH_SIZE) + SECTOR);
    }
    return {};
  }

  async block(op, data, sum, entry) {
    if (data.length < 16) fail(ERR.INVALID, `${opName(op)} takes at least 16 bytes`);
    const [len, seq, z1, z2] = [0, 4, 8, 12].map((i) => data.readUInt32LE(i));
    const payload = data.subarray(16);
    Object.assign(entry, { size: len, seq });
    if (len !== payload.length) fail(ERR.INVALID, `data size ${len}, payload ${payload.length}`);
    if (z1 || z2) fail(ERR.INVALID, "data words 3 and 4 must be 0");
    this.needAttach();
    const w = this.write_;
    const begin = op === OP.FLASH_DATA ? OP.FLASH_BEGIN : OP.FLASH_DEFL_BEGIN;
    if (!w) fail(ERR.FAILED, `no ${opName(begin)} before`);
    if (w.op !== begin) fail(ERR.INVALID, `${opName(op)} after ${opName(w.op)}`);
    if (len > w.blockSize) fail(ERR.INVALID, `block of ${len} bytes, announced ${w.blockSize}`);
    if (seq !== w.next) fail(ERR.INVALID, `sequence ${seq}, expected ${w.next}`);
    // The ROM counts the block before it checks the data: after a checksum error the same
    // number is refused and the next block lands where this one should have gone. Blocks past
    // the count announced are taken.
    w.next++;
    const garbled = this.faultHits("garbled-block", op);
    if (garbled) entry.garbled = true;
    if (garbled || sum !== checksum(payload)) {
      // A compressed download does not recover: what the window holds is lost, and what
      // follows is answered but never written.
      if (op === OP.FLASH_DEFL_DATA) w.broken = true;
      const why = garbled ? "garbled on the wire (injected)" : `data ${hex(checksum(payload))}`;
      fail(ERR.CHECKSUM, `checksum ${hex(sum)}, ${why}`);
    }
    let bytes = payload;
    if (op === OP.FLASH_DEFL_DATA) {
      if (w.broken) return {};
      let out;
      try {
        out = await w.inflate.push(payload);
      } catch (e) {
        fail(ERR.DEFLATE, `inflate: ${e.message}`);
      }
      if (w.written + w.held.length + out.length > Math.ceil(w.size / SECTOR) * SECTOR) {
        fail(ERR.DEFLATE, "inflated data beyond the erased region");
      }
      // The ROM inflates into a 32 KiB window and writes it out when full and at the end.
      w.held = Buffer.concat([w.held, out]);
      const n = w.inflate.ended ? w.held.length : w.held.length - (w.held.length % WINDOW);
      [bytes, w.held] = [w.held.subarray(0, n), w.held.subarray(n)];
    }
    if (this.faultHits("write-error", op)) {
      entry.writeError = true;
      fail(ERR.FLASH_WRITE, "read-back mismatch (injected)");
    }
    this.work((TIMINGS.writeMsPerKiB * bytes.length) / 1024);
    this.programFlash(w.at, bytes);
    w.at += bytes.length;
    w.written += bytes.length;
    return {};
  }

  // NOR programming: bits only go from 1 to 0.
  programFlash(addr, bytes) {
    for (let i = 0; i < bytes.length; i++) {
      const a = ((addr + i) & 0xffffff) % FLASH_SIZE;
      this.flash[a] &= bytes[i];
    }
  }

  // Erases [start, end) in 64 KiB blocks where aligned and whole, else 4 KiB sectors; returns
  // the time it takes at time-scale 1.
  eraseRange(start, end) {
    let ms = 0;
    for (let a = start; a < end; ) {
      const step = a % BLOCK64 === 0 && a + BLOCK64 <= end ? BLOCK64 : SECTOR;
      ms += step === BLOCK64 ? TIMINGS.blockEraseMs : TIMINGS.sectorEraseMs;
      this.flash.fill(0xff, a % FLASH_SIZE, (a % FLASH_SIZE) + step);
      a += step;
    }
    return ms;
  }

  readFlash(addr, size) {
    const out = Buffer.alloc(size);
    for (let i = 0; i < size; i++) out[i] = this.flash[((addr + i) & 0xffffff) % FLASH_SIZE];
    return out;
  }
}

// A zlib stream fed block by block; each push resolves with the bytes it freed.
export class Inflater {
  constructor() {
    this.stream = zlib.createInflate();
    this.chunks = [];
    this.failure = null;
    // The stream has ended once its last 4 bytes are the Adler-32 of all it inflated to.
    this.adler = [1, 0];
    this.tail = Buffer.alloc(0);
    this.ended = false;
    this.stream.on("data", (c) => this.chunks.push(c));
    this.stream.on("error", (e) => (this.failure = e));
  }

  push(bytes) {
    return new Promise((resolve, reject) => {
      if (this.failure) return reject(this.failure);
      const onError = (e) => reject(e);
      this.stream.once("error", onError);
      this.stream.write(bytes);
      this.stream.flush(zlib.constants.Z_SYNC_FLUSH, () => {
        this.stream.off("error", onError);
        if (this.failure) return reject(this.failure);
        const out = Buffer.concat(this.chunks);
        this.chunks = [];
        this.track(bytes, out);
        resolve(out);
      });
    });
  }

  track(input, output) {
    let [a, b] = this.adler;
    for (const byte of output) {
      a = (a + byte) % 65521;
      b = (b + a) % 65521;
    }
    this.adler = [a, b];
    this.tail = Buffer.concat([this.tail, input]).subarray(-4);
    this.ended = this.tail.length === 4 && this.tail.readUInt32BE(0) === ((b << 16) | a) >>> 0;
  }
}

// setTimeout alone fires up to a few ms late, which adds up over thousands of blocks: sleep
// short of the target, then yield until it.
async function preciseSleep(ms) {
  const end = performance.now() + ms;
  if (ms > 2) await delay(ms - 1.5);
  while (performance.now() < end) await new Promise((r) => setImmediate(r));
}

// The chip's memory map (ESP32-C3 reference manual): ROM, internal RAM, RTC memory and the
// peripherals. Reading elsewhere faults.
const MEMORY = [
  [0x3fc80000, 0x3fce0000], // internal SRAM, data bus
  [0x3ff00000, 0x3ff20000], // ROM, data bus
  [0x40000000, 0x40060000], // ROM, instruction bus
  [0x4037c000, 0x403e0000], // internal SRAM, instruction bus
  [0x50000000, 0x50002000], // RTC fast memory
  [0x60000000, 0x600d1000], // peripherals
];
export const mapped = (addr) => MEMORY.some(([from, to]) => addr >= from && addr < to);

export function hex(n) {
  return `0x${(n >>> 0).toString(16).padStart(8, "0")}`;
}
