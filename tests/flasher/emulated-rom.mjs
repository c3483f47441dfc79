// The ESP32-C3's own ROM code run by the emulator kept beside the repository
// (../shared/tools/esp32c3-rom-emulator, or QORVEX_ROM_EMULATOR), for the tests that flash it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
export const emulator =
  process.env.QORVEX_ROM_EMULATOR ??
  path.resolve(here, "../../../shared/tools/esp32c3-rom-emulator");

// Exits 77 (skipped) when the emulator's folder is missing; anything else wrong with it fails.
export function skipWithoutEmulator() {
  if (!fs.existsSync(emulator)) {
    console.log(`# no emulated ESP32-C3 ROM at ${emulator}: these tests are skipped`);
    process.exit(77);
  }
}

// The emulator's process groups still running; ended when the script ends, however it ends.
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

// Runs the emulator on `flash` (a file) with its pty linked at `link` and run-rom's `options`
// until stop(), which resolves once the flash file is complete. The emulator's own output is
// kept in `output` for a failure's message.
export async function startRom(flash, link, options = []) {
  const child = spawn(path.join(emulator, "run-rom"), [flash, link, ...options], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child.pid);
  const rom = { output: "" };
  child.stdout.on("data", (data) => (rom.output += data));
  child.stderr.on("data", (data) => (rom.output += data));
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve(code ?? signal)),
  );
  const deadline = Date.now() + 30000;
  let status;
  while (!rom.output.includes("run-rom: ready")) {
    const waited = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 50))]);
    if (waited !== undefined) status = waited;
    if (status !== undefined || Date.now() > deadline) {
      killGroup(child.pid);
      await exited;
      running.delete(child.pid);
      throw new Error(`the emulated ROM did not come up (${status ?? "30 s"}):\n${rom.output}`);
    }
  }
  rom.device = fs.realpathSync(link);
  // The script stops QEMU and waits for it; only a stuck one is killed.
  rom.stop = async () => {
    child.kill("SIGTERM");
    const timer = setTimeout(() => killGroup(child.pid), 10000);
    await exited;
    clearTimeout(timer);
    running.delete(child.pid);
  };
  return rom;
}

// Where `after` differs from `before` in [from, to), as "0xSTART-0xEND" stretches: what a failed
// comparison of two flash files says.
export function changedStretches(before, after, from = 0, to = before.length) {
  const found = [];
  for (let at = from; at < to; at++) {
    if (after[at] === before[at]) continue;
    const start = at;
    while (at < to && after[at] !== before[at]) at++;
    found.push(`0x${start.toString(16)}-0x${at.toString(16)}`);
  }
  return found;
}
