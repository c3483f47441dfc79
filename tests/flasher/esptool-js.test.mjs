// Our RAM program driven by Espressif's esptool-js, a client nobody here wrote, on the ESP32-C3's
// own ROM code in the emulator: esptool-js uploads the program from the build's stub.json (its own
// RAM-loader format) through the ROM, changes the rate, and writes through it.
// usage: node esptool-js.test.mjs STUB_JSON
// Exits 77 (skipped) when the emulator's folder is missing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { register } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, test } from "node:test";

import { md5, pattern } from "../peers/esp32c3-rom/test-data.mjs";
import { tempFolder } from "../windows/wine.mjs";
import { changedStretches, emulator, skipWithoutEmulator, startRom } from "./emulated-rom.mjs";
import { firmware } from "./firmware.mjs";

skipWithoutEmulator();

const stubJson = process.argv[2] && path.resolve(process.argv[2]);
if (!stubJson || !fs.statSync(stubJson, { throwIfNoEntry: false })?.isFile()) {
  throw new Error(`no RAM program description (stub.json) at "${process.argv[2] ?? ""}"`);
}

// esptool-js imports its chip's program description by a relative path; this hands it ours.
const hooks = `export async function resolve(specifier, context, next) {
  if (specifier.endsWith("/stub_flasher/esp32c3.json"))
    return { url: ${JSON.stringify(pathToFileURL(stubJson).href)}, shortCircuit: true };
  return next(specifier, context);
}`;
register(`data:text/javascript,${encodeURIComponent(hooks)}`);

const library = new URL("../peers/esp32c3-rom/node_modules/esptool-js/lib/", import.meta.url);
let esptool;
try {
  esptool = await import(new URL("index.js", library));
} catch (e) {
  throw new Error(`esptool-js is not installed: run scripts/peers-setup (${e.message})`);
}
const { ESPLoader, Transport } = esptool;
const { getStubJsonByChipName } = await import(new URL("stubFlasher.js", library));

const root = tempFolder("esptool-js");
after(() => fs.rmSync(root, { recursive: true, force: true }));

// The browser's SerialPort on the emulator's pseudo-terminal, through socat (raw, no echo). A pty
// has no rate and no modem lines: the rate is the emulated UART's divider, and resets do nothing.
class PtySerialPort {
  constructor(device) {
    this.device = device;
    this.readable = null;
    this.writable = null;
  }

  getInfo() {
    return { usbVendorId: 0x1a86, usbProductId: 0x7523 }; // a USB-UART bridge
  }

  async open() {
    if (this.readable) throw new Error("port already open");
    const socat = spawn("socat", ["-b", "65536", "STDIO", `FILE:${this.device},raw,echo=0`], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.socat = socat;
    this.exited = new Promise((resolve) => socat.on("exit", resolve));
    socat.stdin.on("error", () => {});
    this.readable = new ReadableStream({
      start: (controller) => {
        // Bytes after esptool-js has cancelled its reader have nobody to go to.
        socat.stdout.on("data", (bytes) => {
          try {
            controller.enqueue(new Uint8Array(bytes));
          } catch {}
        });
        socat.stdout.on("end", () => {
          try {
            controller.close();
          } catch {}
        });
      },
    });
    this.writable = new WritableStream({
      write: (chunk) =>
        new Promise((resolve, reject) =>
          socat.stdin.write(Buffer.from(chunk), (e) => (e ? reject(e) : resolve())),
        ),
    });
  }

  async close() {
    this.socat?.kill("SIGTERM");
    await this.exited;
    this.socat = null;
    this.readable = null;
    this.writable = null;
  }

  async setSignals() {}

  async setBaudRate() {}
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

const flashSize = 4 << 20;
const isErased = (bytes) => bytes.every((b) => b === 0xff);
const rom = fs.readFileSync(path.join(emulator, "esp32c3-rom.bin"));

// One emulated chip for the steps below, in order; the flash file is complete once it stopped.
const flashFile = path.join(root, "flash.bin");
const before = pattern(flashSize, 21);
let chip;
let loader;
const term = terminal();
const said = () => `esptool-js said:\n${term.lines.join("\n")}\nemulator:\n${chip?.output}`;
async function stopChip() {
  await loader?.transport.disconnect();
  loader = null;
  await chip?.stop();
}
after(stopChip);
// A failed step says what esptool-js printed.
const step = (fn) => async (t) => {
  try {
    await fn(t);
  } catch (e) {
    e.message += `\n${said()}`;
    throw e;
  }
};

// The firmware compressed; then a plain file whose last 16 KiB block esptool-js pads with 0xFF
// past the size it announced: the flash past the file's last sector must keep its bytes.
const image = firmware(rom, 512 * 1024);
const plain = pattern(20 * 1024 + 100, 22);
const plainAt = 0x180000; // below 2 MiB: esptool-js never sends SPI_SET_PARAMS

test(
  "esptool-js uploads our RAM program from its description and runs it",
  step(async () => {
    const ours = JSON.parse(fs.readFileSync(stubJson, "utf8"));
    const loaded = await getStubJsonByChipName("ESP32-C3");
    assert.equal(loaded.entry, ours.entry, "esptool-js would not load our program");
    assert.ok(Buffer.from(loaded.decodedText).equals(Buffer.from(ours.text, "base64")));

    fs.writeFileSync(flashFile, before);
    chip = await startRom(flashFile, path.join(root, "c3.tty"));
    loader = new ESPLoader({
      transport: new Transport(new PtySerialPort(chip.device), false),
      baudrate: 460800,
      terminal: term,
    });
    // Its whole start as a web page runs it: detect, upload, greet, change the rate, flash id.
    await loader.main("default_reset");
    assert.ok(loader.IS_STUB);
    for (const line of ["Uploading stub...", "Running stub...", "Stub running...", "Changed"]) {
      assert.ok(term.lines.includes(line), `no "${line}"`);
    }
    assert.ok(term.lines.includes("Flash ID: 1640c8"), "the flash id through WRITE_REG/READ_REG");
  }),
);

test(
  "esptool-js writes compressed and plain through it, each checked by its own MD5",
  step(async () => {
    const write = (data, address, compress) =>
      loader.writeFlash({
        fileArray: [{ data: new Uint8Array(data), address }],
        flashSize: "keep",
        flashMode: "keep",
        flashFreq: "keep",
        eraseAll: false,
        compress,
        calculateMD5Hash: (bytes) => md5(Buffer.from(bytes)),
      });
    await write(image, 0, true);
    await write(plain, plainAt, false);
    assert.equal(term.lines.filter((l) => l === "Hash of data verified.").length, 2);
  }),
);

// esptool-js asks for 1024 packets in flight, the most the program takes.
test(
  "esptool-js reads the flash back through it",
  step(async () => {
    const head = await loader.readFlash(0, 0x2800);
    assert.ok(Buffer.from(head).equals(image.subarray(0, 0x2800)), "read back differs");
  }),
);

test("the flash holds both files and nothing else changed", async () => {
  await stopChip();
  const flash = fs.readFileSync(flashFile);
  const sectorEnd = (end) => Math.ceil(end / 4096) * 4096;
  const plainEnd = plainAt + plain.length;
  assert.ok(flash.subarray(0, image.length).equals(image), "the flash does not hold the image");
  assert.ok(flash.subarray(plainAt, plainEnd).equals(plain), "nor the plain file");
  assert.ok(isErased(flash.subarray(plainEnd, sectorEnd(plainEnd))), "its last sector's tail");
  const changes = (from, to) => changedStretches(before, flash, from, to);
  assert.deepEqual(changes(image.length, plainAt), [], "the flash between the files changed");
  assert.deepEqual(changes(sectorEnd(plainEnd), flashSize), [], "the flash after the files");
});
