#!/usr/bin/env node
// A simulated ESP32-C3 ROM serial loader on stdin/stdout (raw bytes). See README.md.
import fs from "node:fs";
import { Esp32c3Rom, FLASH_SIZE, fillerFlash, parseFault, revisionWords } from "./loader.mjs";

export * from "./loader.mjs";

const USAGE = `usage: rom.mjs [--flash-in FILE] [--flash-out FILE] [--fault KIND[@[OP:]N]]...
  [--time-scale X] [--pace] [--usb-jtag] [--secure-boot] [--flash-encryption] [--chip-id N]
  [--revision N] [--log FILE] [--boot-log] [--ram-buffers N]
  or: rom.mjs --args-from-env (the options in $ESP32C3_ROM_ARGS, one a line)
  KIND: silence | write-error | garbled-block | bad-md5 | lost-reply | stub-silent |
    stub-garbled-greeting`;

export function parseArgs(argv) {
  const o = { faults: [], timeScale: 1, chipId: 5 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case "--flash-in": o.flashIn = value(); break;
      case "--flash-out": o.flashOut = value(); break;
      case "--fault": o.faults.push(parseFault(value())); break;
      case "--time-scale": {
        o.timeScale = Number(value());
        if (!(o.timeScale >= 0)) throw new Error("--time-scale takes a number >= 0");
        break;
      }
      case "--pace": o.pace = true; break;
      case "--usb-jtag": o.usbJtag = true; break;
      case "--secure-boot": o.secureBoot = true; break;
      case "--flash-encryption": o.flashEncryption = true; break;
      case "--chip-id": {
        o.chipId = Number(value());
        if (!Number.isInteger(o.chipId) || o.chipId < 0) {
          throw new Error("--chip-id takes an integer");
        }
        break;
      }
      case "--revision": {
        o.revision = Number(value());
        revisionWords(o.revision);
        break;
      }
      // Once needed for clients that send a 4-byte SPI_ATTACH; the ROM takes that form.
      case "--lenient-attach": break;
      case "--ram-buffers": {
        o.ramBuffers = Number(value());
        if (!Number.isInteger(o.ramBuffers) || o.ramBuffers < 2) {
          throw new Error("--ram-buffers takes an integer of at least 2");
        }
        break;
      }
      case "--log": o.log = value(); break;
      case "--boot-log": o.bootLog = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

function loadFlash(file) {
  const content = fs.readFileSync(file);
  if (content.length > FLASH_SIZE) throw new Error(`${file} is larger than the flash`);
  const flash = Buffer.alloc(FLASH_SIZE, 0xff);
  content.copy(flash);
  return flash;
}

function main() {
  let o;
  try {
    let argv = process.argv.slice(2);
    // rom-on-pty hands the options over in the environment, one a line.
    if (argv[0] === "--args-from-env") {
      argv = (process.env.ESP32C3_ROM_ARGS ?? "").split("\n").filter((a) => a !== "");
    }
    o = parseArgs(argv);
  } catch (e) {
    process.stderr.write(`rom.mjs: ${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const logFd = o.log ? fs.openSync(o.log, "a") : null;
  const log = (entry) => logFd !== null && fs.writeSync(logFd, JSON.stringify(entry) + "\n");
  const rom = new Esp32c3Rom({
    ...o,
    flash: o.flashIn ? loadFlash(o.flashIn) : fillerFlash(),
    log,
  });
  rom.on("data", (bytes) => process.stdout.write(bytes));
  rom.on("error", (e) => {
    process.stderr.write(`rom.mjs: ${e.stack}\n`);
    finish(1);
  });

  let done = false;
  // Synchronous, so the flash is on disk before the process is gone.
  function finish(status) {
    if (done) return;
    done = true;
    rom.stop();
    if (o.flashOut) fs.writeFileSync(o.flashOut, rom.flash);
    log({ op: "END", mode: rom.mode, commands: rom.commands, baud: rom.baud,
      watchdogs: rom.watchdogs() });
    if (logFd !== null) fs.closeSync(logFd);
    process.exit(status);
  }
  if (o.bootLog) rom.bootLog();
  process.stdin.on("data", (bytes) => rom.write(bytes));
  // The host hung up: what it sent before still gets done, as on the chip.
  process.stdin.on("end", () => rom.idle().then(() => finish(0)));
  process.stdin.on("error", () => finish(0));
  process.stdout.on("error", () => finish(0));
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => finish(0));
}

if (import.meta.url === `file://${fs.realpathSync(process.argv[1] ?? "")}`) main();
