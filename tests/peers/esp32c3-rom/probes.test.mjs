// The probe table run against the simulated ROM in-process and against the chip's own ROM code
// in Espressif's QEMU (run-rom, from the team's shared tools); both must answer it alike.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Esp32c3Rom, OP, REG, FLASH_SIZE, opName } from "./loader.mjs";
import { PeerLink, TtyLink, request, u32 } from "./client.mjs";
import { PROBES } from "./probes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// Beside the repository's root, where the team keeps it.
const EMULATOR = path.resolve(here, "../../../../shared/tools/esp32c3-rom-emulator");
const PROLOGUE = { req: [OP.READ_REG, u32(REG.CHIP_MAGIC)], expect: { status: 0, code: 0 } };

const hex = (n) => `0x${n.toString(16)}`;
const show = (r) =>
  `op ${hex(r.op)} value ${hex(r.value)} status ${r.status} code ${hex(r.code)} ` +
  `reserved ${hex(r.reserved)} data ${r.data.toString("hex")}`;

// Runs every row through `link`; returns, per row, the replies to each step. A row that goes
// wrong does not stop the others: each row's check is its own subtest.
async function runTable(t, link, { replyMs, quietMs, peer }) {
  const transcript = [];
  for (const row of PROBES) {
    const steps = row.prologue === false ? row.steps : [PROLOGUE, ...row.steps];
    const got = [];
    transcript.push({ row, steps, got });
    await t.test(row.name, async () => {
      for (const [i, step] of steps.entries()) {
        const expect = (peer && step.peer) || step.expect;
        const n = expect.n ?? 1;
        link.write(request(...step.req));
        const replies = await link.take(n || 1, n ? replyMs : quietMs);
        got[i] = replies;
        const what = `step ${i} (${opName(step.req[0])})`;
        assert.equal(replies.length, n, `${what}: ${replies.length} replies, expected ${n}`);
        for (const r of replies) checkReply(r, step.req[0], expect, what);
      }
    });
  }
  return transcript;
}

function checkReply(r, op, expect, what) {
  const seen = `${what}: ${show(r)}`;
  assert.equal(r.op, expect.op ?? op, `${seen}: op`);
  assert.equal(r.status, expect.status, `${seen}: status`);
  for (const field of ["code", "value", "reserved"]) {
    if (expect[field] !== undefined) assert.equal(r[field], expect[field], `${seen}: ${field}`);
  }
  if (expect.data) assert.ok(r.data.equals(expect.data), `${seen}: data ${expect.data}`);
}

let peerTranscript = null;

test("the simulated ROM answers the probe table", async (t) => {
  const flash = Buffer.alloc(FLASH_SIZE, 0xff);
  // The emulator's blank eFuses make a v0.3 chip.
  const link = new PeerLink(new Esp32c3Rom({ flash, timeScale: 0, revision: 3 }));
  try {
    peerTranscript = await runTable(t, link, { replyMs: 1000, quietMs: 50, peer: true });
  } finally {
    link.close();
  }
});

// run-rom in a process group of its own, ended with SIGTERM (QEMU stops, the link goes).
async function startEmulator(dir) {
  const flash = path.join(dir, "flash.bin");
  const tty = path.join(dir, "c3.tty");
  fs.writeFileSync(flash, Buffer.alloc(FLASH_SIZE, 0xff));
  const proc = spawn(path.join(EMULATOR, "run-rom"), [flash, tty], {
    detached: true, stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  proc.stdout.on("data", (b) => (out += b));
  proc.stderr.on("data", (b) => (out += b));
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const stop = async () => {
    try {
      process.kill(-proc.pid, "SIGTERM");
    } catch {}
    const timer = setTimeout(() => {
      try {
        process.kill(-proc.pid, "SIGKILL");
      } catch {}
    }, 5000);
    await exited;
    clearTimeout(timer);
  };
  // A test runner that ends this process by a signal must not leave QEMU behind.
  const onSignal = (signal) => {
    try {
      process.kill(-proc.pid, "SIGTERM");
    } catch {}
    process.exit(signal === "SIGINT" ? 130 : 143);
  };
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.once(signal, onSignal);
  exited.then(() => {
    for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.off(signal, onSignal);
  });
  let poll;
  let timer;
  const ready = await new Promise((resolve) => {
    poll = setInterval(() => out.includes("run-rom: ready") && resolve(true), 20);
    timer = setTimeout(() => resolve(false), 20000);
    exited.then(() => resolve(false));
  });
  clearInterval(poll);
  clearTimeout(timer);
  if (!ready) {
    await stop();
    throw new Error(`run-rom did not start:\n${out}`);
  }
  return { tty, stop };
}

const emulatorHere = fs.existsSync(path.join(EMULATOR, "run-rom"));

test("the emulated ROM answers the probe table as the simulated one does", {
  skip: emulatorHere ? false : `no emulated ROM at ${EMULATOR}: the ROM's half skipped`,
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "rom-probes-"));
  let emulator = null;
  let link = null;
  try {
    emulator = await startEmulator(dir);
    link = new TtyLink(emulator.tty);
    const transcript = await runTable(t, link, { replyMs: 5000, quietMs: 1000, peer: false });
    await t.test("replies equal the simulated ROM's, byte for byte", () => {
      assert.ok(peerTranscript, "the simulated ROM's half ran first");
      for (const [r, { row, steps, got }] of transcript.entries()) {
        const theirs = peerTranscript[r].got;
        steps.forEach((step, i) => {
          if (step.peer || !got[i] || !theirs[i]) return;
          const a = got[i].map(show);
          const b = theirs[i].map(show);
          assert.deepEqual(b, a, `"${row.name}", step ${i}: simulated vs emulated`);
        });
      }
    });
  } finally {
    await link?.close();
    await emulator?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
