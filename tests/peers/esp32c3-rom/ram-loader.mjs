// Our RAM loader as the peer sees it once uploaded (docs/flasher-ram-program.md): the same
// packets as the ROM with two status bytes and 0xC* codes, blocks acknowledged on arrival while
// their flash work runs behind on the chip's timeline, just-in-time erase, background erase.
import { createHash } from "node:crypto";
import {
  OP, TIMINGS, SECTOR, BLOCK64, FLASH_SIZE, DEFAULT_CHIP_SIZE, SYNC_DATA, CommandError, fail,
  checksum, slipEncode, opName, mapped, hex, Inflater,
} from "./loader.mjs";

// The RAM loader's error codes.
export const RAM_ERR = {
  BAD_LENGTH: 0xc0,
  CHECKSUM: 0xc1,
  BLOCK_SIZE: 0xc2,
  INVALID: 0xc3,
  FLASH: 0xc4,
  UNLOCK: 0xc5,
  RANGE: 0xc6,
  INFLATE: 0xc7,
  NOT_ALL_DATA: 0xc8,
  UNKNOWN: 0xff,
};
export const RAM_MAX_BLOCK = 0x4000;
const MAX_FLASH = 16 * 1024 * 1024;
const roundUp = (n, to) => Math.ceil(n / to) * to;

export class RamLoader {
  // `since`: when the greeting leaves; what arrives before it is lost.
  constructor(rom, since) {
    this.rom = rom;
    this.since = since;
    this.attached = false;
    this.chipSize = DEFAULT_CHIP_SIZE;
    this.dl = null; // the download under way
    this.sticky = null; // { code, at, why }: a flash or inflate failure found after the ack
    this.reading = null; // READ_FLASH under way
    // The flash's timeline: free from `flashFree` on; blocks' work ends at `blocksDone`;
    // `later` holds the background erase not yet started: [from, to) stretches, each with the
    // time it was asked for.
    this.flashFree = since;
    this.blocksDone = since;
    this.later = [];
  }

  async handle(packet, arrived) {
    const rom = this.rom;
    if (arrived < this.since) {
      rom.record({ op: "FRAME", dropped: true, why: "arrived before the greeting" });
      return;
    }
    if (this.reading) return this.readAck(packet, arrived);
    const op = packet.length > 1 ? packet[1] : 0;
    const data = packet.subarray(8);
    const entry = { op: opName(op), length: data.length };
    rom.commands++;
    if (rom.silent || rom.faultHits("silence", op)) {
      rom.silent = true;
      rom.record({ ...entry, silent: true });
      return;
    }
    const lose = rom.faultHits("lost-reply", op);
    this.start = Math.max(arrived, rom.busyUntil);
    this.readyAt = this.start;
    let reply;
    try {
      if (packet.length < 8 || packet[0] !== 0x00) fail(RAM_ERR.BAD_LENGTH, "not a request");
      const size = packet.readUInt16LE(2);
      if (size !== data.length) fail(RAM_ERR.BAD_LENGTH, `size field ${size}, data ${data.length}`);
      reply = await this.execute(op, data, packet.readUInt32LE(4), entry);
      entry.status = reply.status ?? 0;
    } catch (e) {
      if (!(e instanceof CommandError)) throw e;
      Object.assign(entry, { status: 1, error: e.code, why: e.message });
      reply = { status: 1, code: e.code };
    }
    if (lose) entry.lostReply = true;
    entry.ms = Math.round((this.readyAt - this.start) * 10) / 10;
    rom.record(entry);
    if (reply.silent) return;
    rom.busyUntil = this.readyAt;
    const bytes = slipEncode(this.compose(op, reply));
    if (!lose) await rom.send(bytes, this.readyAt);
    else await rom.waitUntil(this.readyAt);
    if (reply.after) await reply.after();
  }

  // 01, op, size, value, data, status, code.
  compose(op, { data = Buffer.alloc(0), value = 0, status = 0, code = 0 }) {
    const head = Buffer.alloc(8);
    head[0] = 0x01;
    head[1] = op;
    head.writeUInt16LE(data.length + 2, 2);
    head.writeUInt32LE(value >>> 0, 4);
    return Buffer.concat([head, data, Buffer.from([status, status ? code : 0])]);
  }

  words(data, n, name) {
    if (data.length !== n * 4) {
      fail(RAM_ERR.BAD_LENGTH, `${name} takes ${n * 4} bytes, got ${data.length}`);
    }
    return Array.from({ length: n }, (_, i) => data.readUInt32LE(i * 4));
  }

  needAttach() {
    if (!this.attached) fail(RAM_ERR.INVALID, "SPI flash not attached");
  }

  // A failure found after an acknowledgement, as far as it is known at `t`.
  stickyAt(t) {
    return this.sticky && this.sticky.at <= t ? this.sticky : null;
  }

  failSticky() {
    const s = this.stickyAt(this.readyAt);
    if (s) fail(s.code, `earlier: ${s.why}`);
  }

  inRange(offset, size, what) {
    if (offset % SECTOR || size % SECTOR) fail(RAM_ERR.RANGE, `${what} not 4 KiB aligned`);
    if (offset + size > this.chipSize) {
      fail(RAM_ERR.RANGE, `${what} ${hex(offset)}+${size} beyond ${this.chipSize} bytes`);
    }
  }

  // --- The flash's timeline ---------------------------------------------------------------

  // Background erase runs whenever no block waits: start every unit the flash was free for
  // before `t` (the last may run past it).
  advance(t) {
    const scale = this.rom.timeScale;
    while (this.later.length) {
      const s = this.later[0];
      const from = Math.max(this.flashFree, s.asked);
      if (from >= t) break;
      const step = s.from % BLOCK64 === 0 && s.from + BLOCK64 <= s.to ? BLOCK64 : SECTOR;
      this.flashFree = from + this.rom.eraseRange(s.from, s.from + step) * scale;
      s.from += step;
      if (s.from >= s.to) this.later.shift();
    }
  }

  // The command waits until all queued work, background erase included, is done.
  waitIdle() {
    this.advance(Infinity);
    this.readyAt = Math.max(this.readyAt, this.flashFree);
  }

  // Flash work of the command itself (after waitIdle): the reply waits for it.
  flashWork(ms) {
    this.readyAt += ms * this.rom.timeScale;
    this.flashFree = this.readyAt;
  }

  // Drops queued background erase inside [from, to): the download there erases as it writes.
  unqueue(from, to) {
    this.later = this.later.flatMap((s) => {
      if (s.to <= from || s.from >= to) return [s];
      const parts = [];
      if (s.from < from) parts.push({ ...s, to: from });
      if (s.to > to) parts.push({ ...s, from: to });
      return parts;
    });
  }

  // --- Commands ---------------------------------------------------------------------------

  async execute(op, data, sum, entry) {
    const rom = this.rom;
    switch (op) {
      case OP.SYNC:
        if (!data.equals(SYNC_DATA)) fail(RAM_ERR.BAD_LENGTH, "not the SYNC pattern");
        return {};
      case OP.READ_REG: {
        const [addr] = this.words(data, 1, "READ_REG");
        Object.assign(entry, { addr: hex(addr) });
        if (!mapped(addr)) {
          // A load access fault: the program has no handler that answers.
          entry.crash = `READ_REG ${hex(addr)}: load access fault`;
          rom.mode = "stuck";
          return { silent: true };
        }
        const value = rom.registers.get(addr) ?? 0;
        entry.value = hex(value);
        return { value };
      }
      case OP.WRITE_REG: {
        const [addr, value, mask, delayUs] = this.words(data, 4, "WRITE_REG");
        Object.assign(entry, { addr: hex(addr), value: hex(value), mask: hex(mask), delayUs });
        this.waitIdle();
        rom.writeRegister(addr, value, mask);
        this.readyAt += delayUs / 1000;
        return {};
      }
      case OP.SPI_ATTACH: {
        if (data.length !== 4 && data.length !== 8) {
          fail(RAM_ERR.BAD_LENGTH, `SPI_ATTACH takes 4 or 8 bytes, got ${data.length}`);
        }
        this.waitIdle();
        this.attached = true;
        return {};
      }
      case OP.SPI_SET_PARAMS: {
        const [id, total, block, sector, page, mask] = this.words(data, 6, "SPI_SET_PARAMS");
        Object.assign(entry, { id, total, block, sector, page, mask: hex(mask) });
        if (!total || total > MAX_FLASH) fail(RAM_ERR.RANGE, `flash size ${total}`);
        this.waitIdle();
        this.chipSize = total;
        return {};
      }
      case OP.CHANGE_BAUDRATE: {
        const [baud, old] = this.words(data, 2, "CHANGE_BAUDRATE");
        Object.assign(entry, { baud, old });
        if (!baud || !old) fail(RAM_ERR.INVALID, `baud rate ${baud}, old ${old}`);
        this.waitIdle();
        // The divider is scaled by old / new: a wrong old rate gives a wrong new one.
        const actual = Math.round((rom.baud * baud) / old);
        if (actual !== baud) entry.actualBaud = actual;
        return { after: () => rom.switchBaud(actual) };
      }
      case OP.FLASH_BEGIN:
      case OP.FLASH_DEFL_BEGIN:
        return this.begin(op, data, entry);
      case OP.FLASH_DATA:
      case OP.FLASH_DEFL_DATA:
        return this.block(op, data, sum, entry);
      case OP.FLASH_END:
      case OP.FLASH_DEFL_END:
        return this.end(op, data, entry);
      case OP.SPI_FLASH_MD5: {
        const [addr, size, z1, z2] = this.words(data, 4, "SPI_FLASH_MD5");
        Object.assign(entry, { addr: hex(addr), size });
        if (z1 || z2) fail(RAM_ERR.BAD_LENGTH, "SPI_FLASH_MD5 words 3 and 4 must be 0");
        this.needAttach();
        if (addr + size > this.chipSize) fail(RAM_ERR.RANGE, `${hex(addr)}+${size} past the flash`);
        this.waitIdle();
        this.failSticky();
        this.readyAt += ((TIMINGS.md5MsPerMiB * size) / (1024 * 1024)) * rom.timeScale;
        const digest = createHash("md5").update(rom.readFlash(addr, size)).digest();
        if (rom.faultHits("bad-md5", op)) {
          digest[0] ^= 0xff;
          entry.badMd5 = true;
        }
        return { data: digest };
      }
      case OP.ERASE_FLASH: {
        this.words(data, 0, "ERASE_FLASH");
        this.needAttach();
        this.waitIdle();
        this.flashWork(rom.eraseRange(0, FLASH_SIZE));
        return {};
      }
      case OP.ERASE_REGION: {
        const [offset, size] = this.words(data, 2, "ERASE_REGION");
        Object.assign(entry, { offset: hex(offset), size });
        this.needAttach();
        this.inRange(offset, size, "region");
        this.waitIdle();
        this.flashWork(rom.eraseRange(offset, offset + size));
        return {};
      }
      case OP.ERASE_REGION_LATER: {
        const [offset, size] = this.words(data, 2, "ERASE_REGION_LATER");
        Object.assign(entry, { offset: hex(offset), size });
        this.needAttach();
        this.inRange(offset, size, "region");
        if (size) this.later.push({ from: offset, to: offset + size, asked: this.start });
        return {};
      }
      case OP.WAIT_IDLE: {
        this.words(data, 0, "WAIT_IDLE");
        this.waitIdle();
        this.failSticky();
        return {};
      }
      case OP.READ_FLASH:
        return this.readFlash(data, entry);
      default:
        fail(RAM_ERR.UNKNOWN, "unknown command");
    }
  }

  begin(op, data, entry) {
    if (data.length !== 16 && data.length !== 20) {
      fail(RAM_ERR.BAD_LENGTH, `${opName(op)} takes 16 or 20 bytes, got ${data.length}`);
    }
    const [size, blocks, blockSize, offset, encrypted = 0] = this.words(data, data.length / 4, "");
    Object.assign(entry, { size, blocks, blockSize, offset: hex(offset), encrypted });
    this.needAttach();
    if (encrypted) fail(RAM_ERR.INVALID, "encrypted writing is not supported");
    if (!blockSize || blockSize > RAM_MAX_BLOCK) {
      fail(RAM_ERR.BLOCK_SIZE, `block size ${blockSize}`);
    }
    if (offset % SECTOR) fail(RAM_ERR.RANGE, `offset ${hex(offset)} not on a sector`);
    const end = offset + roundUp(size, SECTOR);
    if (end > this.chipSize) fail(RAM_ERR.RANGE, `${hex(offset)}..${hex(end)} beyond the flash`);
    // The previous download's blocks finish first; background erase goes on behind.
    this.readyAt = Math.max(this.readyAt, this.blocksDone);
    this.sticky = null;
    this.unqueue(offset, end);
    // `next`: the sequence number awaited; `at`: where the next data goes; `ends`: when each
    // block's flash work ends.
    this.dl = { op, blocks, blockSize, offset, end, next: 0, at: offset, erasedTo: offset };
    this.dl.ends = [];
    if (op === OP.FLASH_DEFL_BEGIN) this.dl.inflate = new Inflater();
    return {};
  }

  async block(op, data, sum, entry) {
    const rom = this.rom;
    if (data.length < 16) fail(RAM_ERR.BAD_LENGTH, `${opName(op)} takes at least 16 bytes`);
    const [len, seq, z1, z2] = [0, 4, 8, 12].map((i) => data.readUInt32LE(i));
    const payload = data.subarray(16);
    Object.assign(entry, { size: len, seq });
    if (len !== payload.length) {
      fail(RAM_ERR.BAD_LENGTH, `data size ${len}, payload ${payload.length}`);
    }
    if (z1 || z2) fail(RAM_ERR.BAD_LENGTH, "data words 3 and 4 must be 0");
    const dl = this.dl;
    const begin = op === OP.FLASH_DATA ? OP.FLASH_BEGIN : OP.FLASH_DEFL_BEGIN;
    if (!dl) fail(RAM_ERR.INVALID, `no ${opName(begin)} before`);
    if (dl.op !== begin) fail(RAM_ERR.INVALID, `${opName(op)} after ${opName(dl.op)}`);
    if (len > dl.blockSize) {
      fail(RAM_ERR.BAD_LENGTH, `block of ${len} bytes, announced ${dl.blockSize}`);
    }
    // A refused block changes nothing: it may be sent again.
    const garbled = rom.faultHits("garbled-block", op);
    if (garbled) entry.garbled = true;
    if (garbled || sum !== checksum(payload)) {
      fail(RAM_ERR.CHECKSUM, `checksum ${hex(sum)}, ${garbled ? "garbled (injected)" : "data"}`);
    }
    this.failSticky();
    if (dl.next > 0 && seq === dl.next - 1) {
      entry.again = true; // its reply was lost: acknowledged again, not applied twice
      return {};
    }
    if (seq !== dl.next) fail(RAM_ERR.INVALID, `sequence ${seq}, expected ${dl.next}`);
    if (seq >= dl.blocks) fail(RAM_ERR.INVALID, `block ${seq} past the ${dl.blocks} announced`);
    if (op === OP.FLASH_DATA && dl.at + len > this.chipSize) {
      fail(RAM_ERR.RANGE, `block at ${hex(dl.at)} runs past the flash`);
    }
    dl.next++;
    await this.schedule(op, dl, payload, entry);
    // Flow control: with every buffer waiting for the flash, the newest block's
    // acknowledgement waits until the oldest is written.
    const held = dl.ends.length - rom.ramBuffers;
    if (held >= 0) this.readyAt = Math.max(this.readyAt, dl.ends[held]);
    entry.ackWaitMs = Math.round((this.readyAt - this.start) * 10) / 10;
    return {};
  }

  // Queues the block's flash work (inflate, erase just ahead, program) behind what is queued.
  async schedule(op, dl, payload, entry) {
    const rom = this.rom;
    const scale = rom.timeScale;
    this.advance(this.start);
    const t0 = Math.max(this.start, this.flashFree);
    let bytes = payload;
    let ms = 0;
    let failure = null;
    if (op === OP.FLASH_DEFL_DATA) {
      try {
        bytes = dl.broken ? Buffer.alloc(0) : await dl.inflate.push(payload);
      } catch (e) {
        failure = { code: RAM_ERR.INFLATE, why: `inflate: ${e.message}` };
        bytes = Buffer.alloc(0);
      }
      if (dl.at + bytes.length > dl.end) {
        failure = { code: RAM_ERR.INFLATE, why: "inflates past the announced size" };
      }
      ms += (TIMINGS.inflateMsPerKiB * bytes.length) / 1024;
    }
    if (!failure && rom.faultHits("write-error", op)) {
      entry.writeError = true;
      failure = { code: RAM_ERR.FLASH, why: "flash write failed (injected)" };
    }
    // Nothing more reaches the flash once a failure happened.
    if (!failure && !this.sticky) {
      const reach = Math.min(dl.at + bytes.length, dl.end);
      let eraseMs = 0;
      while (dl.erasedTo < reach) {
        const a = dl.erasedTo;
        const step = a % BLOCK64 === 0 && a + BLOCK64 <= dl.end ? BLOCK64 : SECTOR;
        eraseMs += rom.eraseRange(a, a + step);
        dl.erasedTo += step;
      }
      entry.eraseMs = eraseMs;
      ms += eraseMs + (TIMINGS.writeMsPerKiB * bytes.length) / 1024;
      rom.programFlash(dl.at, bytes);
    }
    dl.at += bytes.length;
    const end = t0 + ms * scale;
    if (failure) {
      dl.broken = true;
      this.sticky ??= { ...failure, at: end };
    }
    entry.flashMs = Math.round(ms * scale * 10) / 10;
    this.flashFree = end;
    this.blocksDone = end;
    dl.ends.push(end);
  }

  end(op, data, entry) {
    const [flag] = this.words(data, 1, opName(op));
    entry.stay = flag;
    this.needAttach();
    this.waitIdle();
    this.failSticky();
    const begin = op === OP.FLASH_END ? OP.FLASH_BEGIN : OP.FLASH_DEFL_BEGIN;
    const dl = this.dl;
    if (!dl || dl.op !== begin) fail(RAM_ERR.INVALID, `no ${opName(begin)} before`);
    if (dl.next < dl.blocks) fail(RAM_ERR.NOT_ALL_DATA, `${dl.next} of ${dl.blocks} blocks`);
    // The rest of the region no write reached.
    if (dl.erasedTo < dl.end) {
      this.flashWork(this.rom.eraseRange(dl.erasedTo, dl.end));
      dl.erasedTo = dl.end;
    }
    this.dl = null;
    // 0 reboots: the application runs and the loader is gone.
    if (flag === 0) {
      return {
        after: () => {
          this.rom.mode = "rom";
          this.rom.inLoader = false;
        },
      };
    }
    return {};
  }

  // --- READ_FLASH: data frames, the host's running totals, then the MD5 -------------------

  readFlash(data, entry) {
    const [offset, size, packet, inflight] = this.words(data, 4, "READ_FLASH");
    Object.assign(entry, { offset: hex(offset), size, packet, inflight });
    this.needAttach();
    if (!packet || packet > RAM_MAX_BLOCK) fail(RAM_ERR.BAD_LENGTH, `packet size ${packet}`);
    if (!inflight) fail(RAM_ERR.BAD_LENGTH, "no packets in flight");
    if (offset + size > this.chipSize) fail(RAM_ERR.RANGE, `${hex(offset)}+${size} past the flash`);
    this.waitIdle();
    const r = { offset, size, packet, inflight, sent: 0, acked: 0 };
    r.md5 = createHash("md5").update(this.rom.readFlash(offset, size)).digest();
    return {
      after: () => {
        this.reading = r;
        return this.pumpRead(this.readyAt);
      },
    };
  }

  async pumpRead(t) {
    const r = this.reading;
    const rom = this.rom;
    while (r.sent < r.size && r.sent - r.acked < r.inflight * r.packet) {
      const n = Math.min(r.packet, r.size - r.sent);
      const chunk = rom.readFlash(r.offset + r.sent, n);
      r.sent += n;
      await rom.send(slipEncode(chunk), t);
    }
    if (r.acked >= r.size) {
      this.reading = null;
      await rom.send(slipEncode(r.md5), t);
    }
  }

  async readAck(packet, arrived) {
    const rom = this.rom;
    const t = Math.max(arrived, rom.busyUntil);
    if (packet.length !== 4) {
      rom.record({ op: "READ_ACK", dropped: true, why: `${packet.length} bytes, not 4` });
      return;
    }
    const total = packet.readUInt32LE(0);
    rom.record({ op: "READ_ACK", total });
    this.reading.acked = Math.max(this.reading.acked, total);
    rom.busyUntil = t;
    await this.pumpRead(t);
  }
}
