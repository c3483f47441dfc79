// Our esptool against the ESP32-C3's own ROM code, run by the emulator kept beside the repository
// (../shared/tools/esp32c3-rom-emulator, or QORVEX_ROM_EMULATOR): the bridge's vector through our
// RAM program, through the ROM alone and after a RAM program that never greets, compressed and
// plain writes, refused images. The flash starts as random bytes, so every byte the chip did not
// write keeps its value and every byte it erased shows.
// usage: node rom-emulator.test.mjs ESPTOOL   (a program ending in .exe runs under Wine, on COM12)
// Exits 77 (skipped) when the emulator's folder is missing; anything else wrong with it fails.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { pattern } from "../peers/esp32c3-rom/test-data.mjs";
import { linkComPort, tempFolder, winePath } from "../windows/wine.mjs";
import { changedStretches, emulator, skipWithoutEmulator, startRom } from "./emulated-rom.mjs";
import { firmware as firmwareImage } from "./firmware.mjs";

skipWithoutEmulator();

const esptool = process.argv[2];
const underWine = esptool.endsWith(".exe");
const comPort = 12;
const flashSize = 4 << 20;

const root = tempFolder("rom-emulator");
after(() => fs.rmSync(root, { recursive: true, force: true }));

const rom = fs.readFileSync(path.join(emulator, "esp32c3-rom.bin"));
const firmware = (size, header) => firmwareImage(rom, size, header);

// Runs our esptool with `args` to its end, at most `bound` ms; resolves to its status and output
// lines, error output merged.
function runTool(args, bound, env) {
  const argv = underWine ? ["wine", esptool, ...args] : [esptool, ...args];
  const child = spawn(argv[0], argv.slice(1), {
    cwd: root,
    env: { ...process.env, ...(underWine ? { WINEDEBUG: "-all" } : {}), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (data) => (output += data));
  child.stderr.on("data", (data) => (output += data));
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      output += `\n(ended after ${bound} ms)`;
      child.kill("SIGKILL");
    }, bound);
    const end = (status) => {
      clearTimeout(timer);
      resolve({ status, lines: output.split(/\r?\n/) });
    };
    child.on("close", (code, signal) => end(code ?? signal));
    child.on("error", (e) => end(e.message)); // not started: the emulator is still stopped

  });
}

// Writes `image` into the emulated chip with `args` (IMAGE and PORT stand for their paths), and
// returns the tool's run and the flash before and after.
let runs = 0;
async function flashWith(name, image, args, bound, env = {}) {
  const flashFile = path.join(root, `${name}.flash`);
  const imageFile = path.join(root, `${name}.bin`);
  const before = pattern(flashSize, ++runs);
  fs.writeFileSync(flashFile, before);
  fs.writeFileSync(imageFile, image);
  const link = path.join(root, `${name}.tty`);
  const chip = await startRom(flashFile, link);
  const unlink = underWine ? linkComPort(comPort, chip.device) : () => {};
  const port = underWine ? `COM${comPort}` : link;
  let run;
  try {
    const named = args.map((a) => (a === "PORT" ? port : a === "IMAGE" ? imageFile : a));
    run = await runTool(named, bound, env);
  } finally {
    unlink();
    await chip.stop();
  }
  run.text = `${args.join(" ")}\n${run.lines.join("\n")}`;
  return { run, before, after: fs.readFileSync(flashFile) };
}

const bridgeArgs = ["--chip", "esp32c3", "--port", "PORT", "--baud", "460800"];
// The writes go through our RAM program on the chip, not through the ROM after a fall back.
const ranOurProgram = (run) => {
  assert.ok(run.lines.includes("Stub running..."), run.text);
  assert.ok(!run.text.includes("Continuing with the ROM loader."), run.text);
};
const erasedUpTo = (end) => Math.ceil(end / 4096) * 4096;
const isErased = (bytes) => bytes.every((b) => b === 0xff);
const ramProgramLines = ["Uploading stub...", "Running stub...", "Stub running..."];
const fallbackLine = /^Stub did not start: .*Continuing with the ROM loader\.$/;

describe(`${path.basename(esptool)} on the emulated ESP32-C3 ROM`, () => {
  // The bridge's vector through each way of writing. Under Wine the same ROM takes smaller
  // images: the emulated UART takes about 80 us a byte there, and the COM port's path is what is
  // new. Plain writes send every byte: a smaller image still fills many 16 KiB blocks.
  // Sizes in KiB: [Linux, Wine].
  for (const { name, what, flags, size, ram } of [
    { name: "bridge", what: "through our RAM program", flags: [], size: [1536, 256], ram: true },
    { name: "ramplain", what: "plain (-u) through it", flags: ["-u"], size: [256, 64], ram: true },
    { name: "romonly", what: "through the ROM alone", flags: ["--no-stub"], size: [1536, 256] },
  ]) {
    it(`writes a firmware with the bridge's arguments ${what}: the image, then 0xFF`, async () => {
      const image = firmware(size[underWine ? 1 : 0] * 1024);
      const { run, after } = await flashWith(
        name,
        image,
        [...bridgeArgs, ...flags, "write_flash", "--erase-all", "0x0000", "IMAGE"],
        360000,
      );
      assert.equal(run.status, 0, run.text);
      assert.ok(run.lines.includes("Hash of data verified."), run.text);
      if (ram) ranOurProgram(run);
      for (const line of ramProgramLines) {
        assert.equal(run.lines.includes(line), Boolean(ram), `"${line}"?\n${run.text}`);
      }
      assert.ok(after.subarray(0, image.length).equals(image), "the flash does not hold the image");
      assert.ok(isErased(after.subarray(image.length)), "the flash beyond the image is not erased");
    });
  }

  it("falls back to the ROM when the RAM program never greets", async (t) => {
    // QORVEX_STUB_TEST_IMAGE names a file the tool uploads instead of its RAM program, as one
    // segment at 0x40380000 run from its start. This one restarts the chip (RTC_CNTL_OPTIONS0's
    // software system reset) instead of greeting: the emulated chip has no reset line, so it
    // stands in for the reset that brings a board back to its ROM loader, ~1.5 s later.
    const program = path.join(root, "silent.bin");
    // lui a0, 0x60008; lui a1, 0x80000; sw a1, 0(a0); j .
    fs.writeFileSync(program, Buffer.from("37850060b70500802320b5006f000000", "hex"));
    const image = firmware(64 * 1024);
    const { run, after } = await flashWith(
      "fallback",
      image,
      [...bridgeArgs, "write_flash", "--erase-all", "0x0000", "IMAGE"],
      180000,
      { QORVEX_STUB_TEST_IMAGE: underWine ? winePath(program) : program },
    );
    if (run.lines.includes("Stub running...")) {
      t.skip("the tool takes no QORVEX_STUB_TEST_IMAGE: it ran its own program");
      return;
    }
    assert.equal(run.status, 0, run.text);
    assert.ok(run.lines.includes("Running stub..."), run.text);
    assert.equal(run.lines.filter((l) => fallbackLine.test(l)).length, 1, run.text);
    assert.ok(run.lines.includes("Hash of data verified."), run.text);
    assert.ok(after.subarray(0, image.length).equals(image), "the flash does not hold the image");
    assert.ok(isErased(after.subarray(image.length)), "the flash beyond the image is not erased");
  });

  for (const [how, flag] of [
    ["compressed", "-z"],
    ["plain", "-u"],
  ]) {
    it(`writes ${how} (${flag}) without --erase-all: the rest keeps its bytes`, async () => {
      // Not a whole number of blocks or sectors: the last block is a short one.
      const image = firmware(40 * 1024 + 300);
      const at = 0x10000;
      const { run, before, after } = await flashWith(
        how,
        image,
        [...bridgeArgs, "write_flash", flag, `0x${at.toString(16)}`, "IMAGE"],
        120000,
      );
      assert.equal(run.status, 0, run.text);
      assert.ok(run.lines.includes("Hash of data verified."), run.text);
      ranOurProgram(run);
      const end = at + image.length;
      assert.ok(after.subarray(at, end).equals(image), "the flash does not hold the image");
      const tail = after.subarray(end, erasedUpTo(end));
      assert.ok(isErased(tail), "the last sector's tail is not erased");
      assert.deepEqual(changedStretches(before, after, 0, at), [], "the flash before changed");
      assert.deepEqual(
        changedStretches(before, after, erasedUpTo(end)),
        [],
        "the flash after the image changed",
      );
    });
  }

  for (const { name, what, header, status } of [
    { name: "chip9", what: "an image for another chip", header: { chipId: 9 }, status: 2 },
    // Blank eFuses make the emulated chip a v0.3.
    { name: "rev04", what: "an image that needs revision v0.4", header: { minRevision: 4 }, status: 1 },
  ]) {
    it(`refuses ${what} and leaves the flash as it was`, async () => {
      const { run, before, after } = await flashWith(
        name,
        firmware(16 * 1024, header),
        [...bridgeArgs, "write_flash", "--erase-all", "0x0000", "IMAGE"],
        60000,
      );
      if (status !== undefined) assert.equal(run.status, status, run.text);
      assert.notEqual(run.status, 0, run.text);
      assert.ok(!run.lines.includes("Hash of data verified."), run.text);
      assert.ok(after.equals(before), "the flash changed");
    });
  }
});
