// What the tests run from Linux need to drive Windows programs under Wine: their console, their
// paths, COM ports, and a MicroPython board behind one.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import tty from "node:tty";

export const dist = process.env.QORVEX_DIST;
export const standins = process.env.QORVEX_STANDINS;
export const peers = process.env.QORVEX_TEST_PEERS ?? new URL("../peers", import.meta.url).pathname;

// The Windows name of a Linux path, through Wine's Z: drive.
export function winePath(linuxPath) {
  return "Z:" + linuxPath.replaceAll("/", "\\");
}

// A fresh folder under the system's temporary folder; the caller removes it.
export function tempFolder(name) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `qorvex-${name}-`)));
}

// Whole lines of a stream, taken in order; a line ends with `lineEnd`.
export class Lines {
  #lineEnd;
  #pending = "";
  #lines = [];
  #waiting = null;
  #ended = false;
  all = [];

  constructor(stream, lineEnd = "\n") {
    this.#lineEnd = lineEnd;
    stream.setEncoding("utf8");
    stream.on("data", (text) => {
      this.#pending += text;
      let end;
      while ((end = this.#pending.indexOf(this.#lineEnd)) >= 0) {
        const line = this.#pending.slice(0, end);
        this.#pending = this.#pending.slice(end + this.#lineEnd.length);
        this.#lines.push(line);
        this.all.push(line);
      }
      this.#wake();
    });
    stream.on("end", () => {
      this.#ended = true;
      this.#wake();
    });
  }

  // The next line; null at the end of the stream. Fails after `wait` ms.
  async next(wait = 30000) {
    const deadline = Date.now() + wait;
    while (this.#lines.length === 0) {
      if (this.#ended) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("no line within " + wait + " ms");
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.#waiting = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    return this.#lines.shift();
  }

  // Lines up to and including the first that `match` accepts.
  async until(match, wait = 30000) {
    const seen = [];
    for (;;) {
      const line = await this.next(wait);
      if (line === null) throw new Error("ended before the awaited line; saw:\n" + seen.join("\n"));
      seen.push(line);
      if (match(line)) return seen;
    }
  }

  #wake() {
    const waiting = this.#waiting;
    this.#waiting = null;
    if (waiting) waiting();
  }
}

// A Windows program running under Wine, its console lines (ending CR LF) readable.
export class WineProgram {
  constructor(program, args = [], cwd = path.dirname(program), env = {}) {
    this.child = spawn("wine", [program, ...args], {
      cwd,
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.out = new Lines(this.child.stdout, "\r\n");
    this.err = new Lines(this.child.stderr, "\r\n");
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
  }

  // Whether it has ended within `wait` ms.
  async endsWithin(wait) {
    const timeout = new Promise((resolve) => setTimeout(() => resolve("running"), wait));
    return (await Promise.race([this.exited, timeout])) !== "running";
  }

  // Ends it and lets go of its output, which a Windows child it started may still hold open.
  async kill() {
    this.child.kill("SIGKILL");
    await this.exited;
    this.child.stdout.destroy();
    this.child.stderr.destroy();
  }
}

// Links COM<n> of the Wine prefix to a Linux serial device.
export function linkComPort(n, device) {
  const prefix = process.env.WINEPREFIX || path.join(os.homedir(), ".wine");
  const link = path.join(prefix, "dosdevices", `com${n}`);
  fs.rmSync(link, { force: true });
  fs.symlinkSync(device, link);
  return () => fs.rmSync(link, { force: true });
}

// The MicroPython peer behind socat: its serial end is a pseudo-terminal at `port`, its flash
// the host folder `root`.
export class SerialBoard {
  static async start(root, port) {
    const board = new SerialBoard();
    board.port = port;
    board.socat = spawn(
      "socat",
      ["-d", "-d", `pty,raw,echo=0,link=${port}`, `EXEC:node ${peers}/micropython/board.js ${root}`],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    const log = new Lines(board.socat.stderr);
    await log.until((line) => line.includes("starting data transfer loop"));
    await board.#awaitPrompt();
    return board;
  }

  // Knocks (Ctrl-C) until the board shows its prompt, so that it has started before a test
  // spends its interrupts on it.
  async #awaitPrompt() {
    const fd = fs.openSync(this.port, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    const stream = new tty.ReadStream(fd);
    let seen = "";
    stream.on("data", (data) => (seen += data.toString("latin1")));
    const deadline = Date.now() + 30000;
    while (!seen.includes(">>> ") && Date.now() < deadline) {
      fs.writeSync(fd, "\r\x03");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    stream.destroy();
    if (!seen.includes(">>> ")) throw new Error("the board behind socat did not come up");
  }

  stop() {
    this.socat.kill("SIGTERM");
  }
}
