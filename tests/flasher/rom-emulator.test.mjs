// Our esptool against the ESP32-C3's own ROM code, run by the emulator kept beside the repository
// (../shared/tools/esp32c3-rom-emulator, or QORVEX_ROM_EMULATOR): the bridge's vector,
// compressed and plain writes through our RAM program, refused images. The flash starts as
// random bytes, so every byte the ROM did not write keeps its value and every byte it erased
// shows.
// usage: node rom-emulator.test.mjs ESPTOOL   (a program ending in .exe runs under Wine, on COM12)
// Exits 77 (skipped) when the emulator's folder is missing; anything else wrong with it fails.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { pattern } from "../peers/esp32c3-rom/test-data.mjs";
import { linkComPort, tempFolder } from "../windows/wine.mjs";
import { firmware as firmwareImage } from "./firmware.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const emulator =
  process.env.QORVEX_ROM_EMULATOR ??
  path.resolve(here, "../../../shared/tools/esp32c3-rom-emulator");
if (!fs.existsSync(emulator)) {
  console.log(`# no emulated ESP32-C3 ROM at ${emulator}: these tests are skipped`);
  process.exit(77);
}

const esptool = process.argv[2];
const underWine = esptool.endsWith(".exe");
const comPort = 12;
const flashSize = 4 << 20;

const root = tempFolder("rom-emulator");
after(() => fs.rmSync(root, { recursive: true, force: true }));

// The emulator's process groups still running; ended when this script ends, however it ends.
const running = new Set();
function killGroup(pid) {
  try {
    process.kill(-pid, "SIGKILL");
  } catch (e) {
    if (e.code !== "ESRCH") throw e;
  }
}
process.on("exit", () => running.forEach(killGroup));
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => process.exit(1));

const rom = fs.readFileSync(path.join(emulator, "esp32c3-rom.bin"));
const firmware = (size, header) => firmwareImage(rom, size, header);

// Runs the emulator on `flash` (a file) until stop(), which resolves once the flash file is
// complete. The emulator's own output is kept for a failure's message.
async function startRom(name, flash) {
  const link = path.join(root, name);
  const child = spawn(path.join(emulator, "run-rom"), [flash, link], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child.pid);
  let output = "";
  child.stdout.on("data", (data) => (output += data));
  child.stderr.on("data", (data) => (output += data));
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve(code ?? signal)),
  );
  const deadline = Date.now() + 30000;
  let status;
  while (!output.includes("run-rom: ready")) {
    const waited = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 50))]);
    if (waited !== undefined) status = waited;
    if (status !== undefined || Date.now() > deadline) {
      killGroup(child.pid);
      await exited;
      running.delete(child.pid);
      throw new Error(`the emulated ROM did not come up (${status ?? "30 s"}):\n${output}`);
    }
  }
  return {
    port: underWine ? `COM${comPort}` : link,
    device: fs.realpathSync(link),
    // The script stops QEMU and waits for it; only a stuck one is killed.
    async stop() {
      child.kill("SIGTERM");
      const timer = setTimeout(() => killGroup(child.pid), 10000);
      await exited;
      clearTimeout(timer);
      running.delete(child.pid);
    },
  };
}

// Runs our esptool with `args` to its end, at most `bound` ms; resolves to its status and output
// lines, error output merged.
function runTool(args, bound) {
  const argv = underWine ? ["wine", esptool, ...args] : [esptool, ...args];
  const child = spawn(argv[0], argv.slice(1), {
    cwd: root,
    env: underWine ? { ...process.env, WINEDEBUG: "-all" } : process.env,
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
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ status: code ?? signal, lines: output.split(/\r?\n/) });
    });
  });
}

// Writes `image` into the emulated chip with `args` (IMAGE and PORT stand for their paths), and
// returns the tool's run and the flash before and after.
let runs = 0;
async function flashWith(name, image, args, bound) {
  const flashFile = path.join(root, `${name}.flash`);
  const imageFile = path.join(root, `${name}.bin`);
  const before = pattern(flashSize, ++runs);
  fs.writeFileSync(flashFile, before);
  fs.writeFileSync(imageFile, image);
  const rom = await startRom(`${name}.tty`, flashFile);
  const unlink = underWine ? linkComPort(comPort, rom.device) : () => {};
  let run;
  try {
    const named = args.map((a) => (a === "PORT" ? rom.port : a === "IMAGE" ? imageFile : a));
    run = await runTool(named, bound);
  } finally {
    unlink();
    await rom.stop();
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

describe(`${path.basename(esptool)} on the emulated ESP32-C3 ROM`, () => {
  it("writes a firmware with the bridge's arguments: the image, then 0xFF", async () => {
    // Under Wine the same ROM takes a smaller image: the COM port's path is what is new there.
    const image = firmware(underWine ? 256 * 1024 : 1536 * 1024);
    const { run, after } = await flashWith(
      "bridge",
      image,
      [...bridgeArgs, "write_flash", "--erase-all", "0x0000", "IMAGE"],
      360000,
    );
    assert.equal(run.status, 0, run.text);
    assert.ok(run.lines.includes("Hash of data verified."), run.text);
    ranOurProgram(run);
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
      assert.ok(after.subarray(0, at).equals(before.subarray(0, at)), "the flash before changed");
      assert.ok(
        after.subarray(erasedUpTo(end)).equals(before.subarray(erasedUpTo(end))),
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
