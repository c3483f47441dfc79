// A raw ROM loader client for tests: request packets out, parsed replies in, over the in-process
// peer or a serial link (a pseudo-terminal bridged by socat).
import { spawn } from "node:child_process";
import { slipEncode, checksum } from "./loader.mjs";

export function u32(...words) {
  const b = Buffer.alloc(words.length * 4);
  words.forEach((w, i) => b.writeUInt32LE(w >>> 0, i * 4));
  return b;
}

// One request packet, SLIP-framed; `size` may lie about the data's length.
export function request(op, data = Buffer.alloc(0), chk = 0, size = data.length) {
  const head = Buffer.alloc(8);
  head[1] = op;
  head.writeUInt16LE(size, 2);
  head.writeUInt32LE(chk, 4);
  return slipEncode(Buffer.concat([head, data]));
}

export const SYNC_DATA = Buffer.concat([Buffer.from([7, 7, 0x12, 0x20]), Buffer.alloc(32, 0x55)]);

// A data block's request data and checksum.
export function dataBlock(block, seq) {
  return [Buffer.concat([u32(block.length, seq, 0, 0), block]), checksum(block)];
}

// Splits a byte stream into SLIP frames; text between frames (a boot log) is dropped.
export class SlipReader {
  constructor() {
    this.frame = null;
    this.esc = false;
  }

  push(bytes) {
    const out = [];
    for (const b of bytes) {
      if (this.frame === null) {
        if (b === 0xc0) this.frame = [];
      } else if (this.esc) {
        this.esc = false;
        this.frame.push(b === 0xdc ? 0xc0 : 0xdb);
      } else if (b === 0xdb) this.esc = true;
      else if (b === 0xc0) {
        if (this.frame.length) out.push(Buffer.from(this.frame));
        this.frame = this.frame.length ? null : [];
      } else this.frame.push(b);
    }
    return out;
  }
}

// A reply as the ROM frames it: 01, op, size, value, data, then 4 status bytes.
export function parseReply(p) {
  if (p.length < 12 || p[0] !== 1) throw new Error(`not a reply: ${p.toString("hex")}`);
  const size = p.readUInt16LE(2);
  if (size !== p.length - 8) throw new Error(`reply size field ${size}, data ${p.length - 8}`);
  const data = p.subarray(8);
  const st = data.subarray(data.length - 4);
  return {
    op: p[1], value: p.readUInt32LE(4), data: data.subarray(0, data.length - 4),
    status: st[0], code: st[1], reserved: st.readUInt16LE(2),
  };
}

// A reply as our RAM loader frames it: 01, op, size, value, data, then 2 status bytes.
export function parseRamReply(p) {
  if (p.length < 10 || p[0] !== 1) throw new Error(`not a reply: ${p.toString("hex")}`);
  const size = p.readUInt16LE(2);
  if (size !== p.length - 8) throw new Error(`reply size field ${size}, data ${p.length - 8}`);
  return {
    op: p[1], value: p.readUInt32LE(4), data: p.subarray(8, p.length - 2),
    status: p[p.length - 2], code: p[p.length - 1],
  };
}

// Replies in arrival order, with a bounded wait for the next ones.
class ReplyQueue {
  constructor() {
    this.reader = new SlipReader();
    this.replies = [];
    this.waiter = null;
    this.failure = null;
  }

  push(bytes) {
    try {
      this.replies.push(...this.reader.push(bytes).map(parseReply));
    } catch (e) {
      this.failure = e;
    }
    this.waiter?.();
  }

  fail(e) {
    this.failure ??= e;
    this.waiter?.();
  }

  // The next n replies; fewer if `ms` pass first.
  async take(n, ms) {
    const end = Date.now() + ms;
    while (this.replies.length < n && !this.failure && Date.now() < end) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, end - Date.now());
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiter = null;
    }
    if (this.failure) throw this.failure;
    return this.replies.splice(0, n);
  }
}

// The in-process peer.
export class PeerLink {
  constructor(rom) {
    this.rom = rom;
    this.queue = new ReplyQueue();
    rom.on("data", (bytes) => this.queue.push(bytes));
    rom.on("error", (e) => this.queue.fail(e));
  }

  write(bytes) {
    this.rom.write(bytes);
  }

  async take(n, ms) {
    await this.rom.idle();
    return this.queue.take(n, ms);
  }

  close() {
    this.rom.stop();
  }
}

// A serial device file bridged to pipes by socat, which sets the line raw and without echo:
// node has no termios of its own, and socat gives reads as events instead of polling.
export class TtyLink {
  constructor(path) {
    this.queue = new ReplyQueue();
    this.socat = spawn("socat", ["-b", "65536", "STDIO", `FILE:${path},raw,echo=0`], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    let err = "";
    this.socat.stderr.on("data", (b) => (err += b));
    this.socat.stdout.on("data", (b) => this.queue.push(b));
    this.socat.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => this.socat.on("exit", resolve));
    this.socat.on("exit", (code) => this.queue.fail(new Error(`socat ended (${code}): ${err}`)));
  }

  write(bytes) {
    this.socat.stdin.write(bytes);
  }

  take(n, ms) {
    return this.queue.take(n, ms);
  }

  async close() {
    this.socat.kill("SIGTERM");
    await this.exited;
  }
}
