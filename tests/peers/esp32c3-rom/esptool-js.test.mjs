// The simulated ROM against Espressif's esptool-js, a client nobody here wrote, driven through a
// stand-in for the browser's Web Serial port: its ROM path, and its RAM-loader path with a
// description of a RAM program of our own (the peer does not run the code, it plays our
// loader's part once the upload ends).
//
// esptool-js's ROM path has faults of its own, worked around here:
// - it hex-encodes the ROM's ASCII MD5 a second time: the test asks for the MD5 itself and
//   decodes it before comparing;
// - it ignores erase-all without the stub, prints progress with no space before "%" and its
//   hard reset never pulses RTS: the test neither asks for erase-all nor resets afterwards, and
//   reads progress with or without the space.
import { test } from "node:test";
import assert from "node:assert/strict";
import { register } from "node:module";
import { Esp32c3Rom, FLASH_SIZE, fillerFlash } from "./loader.mjs";
import { md5, pattern } from "./test-data.mjs";

// esptool-js loads the description of its RAM program for the ESP32-C3 from a JSON file of its
// package; ours is handed over in the same form (entry, text, text_start, data, data_start,
// bss_start; text and data in base64) by a module hook that answers that import.
const RAM_PROGRAM = {
  entry: 0x40380000,
  text: pattern(0x2400, 61).toString("base64"), // two MEM_DATA blocks
  text_start: 0x40380000,
  data: pattern(0x100, 62).toString("base64"),
  data_start: 0x3fc88000,
  bss_start: 0x3fc88000,
};
const HOOK = `
let json;
export function initialize(data) { json = data.json; }
export async function resolve(specifier, context, next) {
  if (specifier.endsWith("stub_flasher/esp32c3.json")) {
    return { url: "data:application/json," + encodeURIComponent(json), shortCircuit: true };
  }
  return next(specifier, context);
}`;
register(`data:text/javascript,${encodeURIComponent(HOOK)}`, {
  data: { json: JSON.stringify(RAM_PROGRAM) },
});

let esptool;
try {
  esptool = await import("esptool-js");
} catch (e) {
  throw new Error(`esptool-js is not installed: run scripts/peers-setup (${e.message})`);
}
const { ESPLoader, Transport } = esptool;

// The browser's SerialPort, wired to the peer in-process. Bytes cross only while both ends use
// the same rate; otherwise they arrive garbled, as on a real wire.
class FakeSerialPort {
  constructor(rom) {
    this.rom = rom;
    this.signals = [];
    this.readable = null;
    this.writable = null;
    this.baudRate = 0;
    this.onData = (bytes) => this.controller?.enqueue(new Uint8Array(this.cross(bytes)));
  }

  cross(bytes) {
    return this.baudRate === this.rom.baud ? bytes : bytes.map((b) => b ^ 0x5a);
  }

  getInfo() {
    return { usbVendorId: 0x1a86, usbProductId: 0x7523 }; // a USB-UART bridge
  }

  async open({ baudRate }) {
    if (this.readable) throw new Error("port already open");
    this.baudRate = baudRate;
    this.readable = new ReadableStream({
      start: (controller) => (this.controller = controller),
      cancel: () => (this.controller = null),
    });
    this.writable = new WritableStream({
      write: (chunk) => this.rom.write(this.cross(Buffer.from(chunk))),
    });
    this.rom.on("data", this.onData);
  }

  async close() {
    this.rom.off("data", this.onData);
    try {
      this.controller?.close();
    } catch {}
    this.controller = null;
    this.readable = null;
    this.writable = null;
  }

  async setSignals(signals) {
    this.signals.push(signals);
  }

  async setBaudRate(baud) {
    this.baudRate = baud;
  }
}

function terminal() {
  const lines = [];
  let partial = "";
  return {
    lines,
    clean() {},
    write(s) {
      partial += s;
    },
    writeLine(s) {
      lines.push(partial + s);
      partial = "";
    },
  };
}

async function connected(rom) {
  const port = new FakeSerialPort(rom);
  const term = terminal();
  const transport = new Transport(port, false);
  const loader = new ESPLoader({ transport, baudrate: 460800, terminal: term });
  await loader.connect("default_reset");
  assert.equal(loader.chip.CHIP_NAME, "ESP32-C3");
  loader.FLASH_WRITE_SIZE = 0x400; // the ROM's block size
  await loader.flashSpiAttach(0);
  return { port, term, loader };
}

async function writeAndVerify(loader, term, image, address, compress) {
  await loader.writeFlash({
    fileArray: [{ data: new Uint8Array(image), address }],
    flashSize: "keep", flashMode: "keep", flashFreq: "keep", eraseAll: false, compress,
  });
  const progress = term.lines.filter((l) => /^Writing at 0x[0-9a-f]+\.\.\. \(\d+ ?%\)$/.test(l));
  assert.ok(progress.length > 0);
  assert.match(progress.at(-1), /\(100 ?%\)$/);
  // esptool-js hex-encodes the ROM's 32 ASCII hex characters again: undo it.
  const twice = await loader.flashMd5sum(address, image.length);
  assert.equal(Buffer.from(twice, "hex").toString("ascii"), md5(image));
}

test("esptool-js detects an ESP32-C3, changes the rate and writes 1 KiB blocks", async () => {
  const log = [];
  const rom = new Esp32c3Rom({ timeScale: 0.1, log: (e) => log.push(e) });
  const { port, term, loader } = await connected(rom);
  try {
    assert.ok(port.signals.length > 0, "reset lines driven");
    assert.equal((await loader.readFlashId()) & 0xffffff, 0x1640ef);
    assert.equal(await loader.detectFlashSize(), "4MB");
    await loader.changeBaud();
    assert.equal(rom.baud, 460800);
    assert.equal(port.baudRate, 460800);

    const image = pattern(300 * 1024 + 100, 11); // the last block is padded
    const old = fillerFlash();
    await writeAndVerify(loader, term, image, 0, false);
    assert.ok(rom.flash.subarray(0, image.length).equals(image), "flash equals the image");
    const erasedEnd = Math.ceil(image.length / 0x1000) * 0x1000;
    const padded = rom.flash.subarray(image.length, erasedEnd);
    assert.ok(padded.every((b) => b === 0xff), "the rest of the last sector erased");
    const after = (flash) => flash.subarray(erasedEnd, erasedEnd + 0x10000);
    assert.ok(after(rom.flash).equals(after(old)), "nothing past the erased region touched");

    const attach = log.find((e) => e.op === "SPI_ATTACH");
    assert.equal(attach.length, 4, "esptool-js sends the 4-byte SPI attach, which the ROM takes");
    const blocks = log.filter((e) => e.op === "FLASH_DATA");
    assert.equal(blocks.length, Math.ceil(image.length / 0x400));
    assert.ok(blocks.every((e) => e.status === 0 && e.size === 0x400));
    assert.deepEqual(log.filter((e) => e.status !== 0 && e.op !== "SYNC"), []);
  } finally {
    await loader.transport.disconnect();
  }
});

test("esptool-js compressed writing through FLASH_DEFL_*", async () => {
  const log = [];
  const rom = new Esp32c3Rom({ timeScale: 0.1, log: (e) => log.push(e) });
  const { term, loader } = await connected(rom);
  try {
    const image = Buffer.concat([
      pattern(64 * 1024, 12), Buffer.alloc(200 * 1024, 0xc0), pattern(40 * 1024, 13),
    ]);
    await writeAndVerify(loader, term, image, 0x10000, true);
    const written = rom.flash.subarray(0x10000, 0x10000 + image.length);
    assert.ok(written.equals(image), "flash equals the image");
    assert.ok(log.some((e) => e.op === "FLASH_DEFL_DATA"));
    assert.deepEqual(log.filter((e) => e.status !== 0 && e.op !== "SYNC"), []);
  } finally {
    await loader.transport.disconnect();
  }
});

test("esptool-js with our RAM loader: upload, greeting, erase-all, compressed write, MD5, read",
  async () => {
    const log = [];
    const rom = new Esp32c3Rom({ timeScale: 0.1, log: (e) => log.push(e) });
    const port = new FakeSerialPort(rom);
    const term = terminal();
    const transport = new Transport(port, false);
    const loader = new ESPLoader({ transport, baudrate: 460800, terminal: term });
    try {
      await loader.connect("default_reset");
      await loader.runStub();
      assert.equal(loader.IS_STUB, true);
      assert.equal(rom.mode, "ram");
      const uploads = log.filter((e) => e.op === "MEM_DATA");
      assert.deepEqual(uploads.map((e) => e.size), [0x1800, 0xc00, 0x100]);
      await loader.changeBaud(); // (new, old): the rate the program keeps from the ROM
      assert.deepEqual([rom.baud, port.baudRate], [460800, 460800]);
      await loader.flashSpiAttach(0);

      const image = Buffer.concat([
        pattern(40 * 1024, 63), Buffer.alloc(300 * 1024, 0x7e), pattern(20 * 1024 + 6, 64),
      ]);
      const padded = Buffer.concat([image, Buffer.alloc(2, 0xff)]); // esptool-js pads to 4
      await loader.writeFlash({
        fileArray: [{ data: new Uint8Array(image), address: 0x10000 }],
        flashSize: "keep", flashMode: "keep", flashFreq: "keep", eraseAll: true, compress: true,
        calculateMD5Hash: (bytes) => md5(Buffer.from(bytes)),
      });
      assert.ok(term.lines.includes("Hash of data verified."), term.lines.join("\n"));
      const end = 0x10000 + padded.length;
      assert.ok(rom.flash.subarray(0x10000, end).equals(padded), "flash equals the image");
      const rest = Buffer.concat([rom.flash.subarray(0, 0x10000), rom.flash.subarray(end)]);
      assert.ok(rest.every((b) => b === 0xff), "the rest erased by ERASE_FLASH");
      assert.equal(rest.length + padded.length, FLASH_SIZE);

      const back = await loader.readFlash(0x10000, 0x3000);
      assert.ok(Buffer.from(back).equals(padded.subarray(0, 0x3000)), "READ_FLASH");

      const ram = log.filter((e) => e.mode === "ram" && e.op !== "READ_ACK");
      assert.deepEqual(ram.filter((e) => e.status !== 0 && e.op !== "START"), []);
      const ops = new Set(ram.map((e) => e.op));
      for (const op of ["ERASE_FLASH", "FLASH_DEFL_BEGIN", "FLASH_DEFL_DATA", "FLASH_DEFL_END",
        "SPI_FLASH_MD5", "READ_FLASH", "CHANGE_BAUDRATE"]) {
        assert.ok(ops.has(op), `${op} sent to the RAM loader`);
      }
      const blocks = ram.filter((e) => e.op === "FLASH_DEFL_DATA");
      assert.ok(blocks.slice(0, -1).every((e) => e.size === 0x4000), "16 KiB blocks");
      const begin = ram.find((e) => e.op === "FLASH_DEFL_BEGIN");
      assert.equal(begin.length, 16, "four words: no encrypted flag");
      assert.equal(begin.size, padded.length, "the exact inflated size");
    } finally {
      await loader.transport.disconnect();
    }
  });
