// MicroPython (the WebAssembly build) as a board on standard input and output.
//
// Every byte read from stdin goes into the REPL one by one; the REPL's output leaves on stdout
// as a board's console sends it ("\n" becomes "\r\n"). The board's files live in the host
// directory BOARD_ROOT (or the first argument), mounted as /flash, the current directory; without
// one they live in memory. Run it as `exec:node board.js`, or behind socat as a serial port.
//
// What this wrapper adds because the build cannot do it itself:
//  - soft reset (Ctrl-D on an empty line): the interpreter is started afresh, prints
//    "MPY: soft reboot", runs main.py when in the friendly REPL, and prints its banner again;
//  - raw paste: the build's own reader cannot read stdin, so the wrapper answers the request
//    itself with a window of 128 bytes, collects the program and replays it into the raw REPL;
//  - error numbers: the build reports WASI numbers ("OSError: 44"); they are printed as a
//    board prints them ("OSError: [Errno 2] ENOENT").
// Limits: Ctrl-C cannot stop running code, so never run an endless loop on it; programs sent by
// raw paste must not hold raw control bytes (the board tool escapes them in everything it sends).
import fs from "node:fs";
import { loadMicroPython } from "@micropython/micropython-webassembly-pyscript";
import { createHostFs } from "./host_fs.js";

const HEAP_SIZE = 512 * 1024;
const PYSTACK = 2048;
const PASTE_WINDOW = 128;
const RAW_BANNER = "raw REPL; CTRL-B to exit\r\n";

// Board numbers and names of the WASI error numbers a file operation can give.
const BOARD_ERRNO = {
  44: "[Errno 2] ENOENT", 20: "[Errno 17] EEXIST", 28: "[Errno 22] EINVAL",
  31: "[Errno 21] EISDIR", 2: "[Errno 13] EACCES", 63: "[Errno 1] EPERM", 29: "[Errno 5] EIO",
  8: "[Errno 9] EBADF", 54: "20", 55: "39",
};

// The console: what the interpreter prints, turned into what a board sends, written unbuffered
// (each line, and whatever is left when the input at hand has been handled).
class Console {
  pending = [];
  held = ""; // a possible "OSError: <number>" being read
  lastByte = 0;
  swallow = ""; // bytes to drop when they come next ("OK" after a replayed raw paste)
  recent = ""; // the tail of the output, to see the raw REPL banner

  put(bytes) {
    for (const b of bytes) this.putByte(b);
  }

  putByte(b) {
    if (this.swallow) {
      if (b === this.swallow.charCodeAt(0)) {
        this.swallow = this.swallow.slice(1);
        return;
      }
      this.swallow = "";
    }
    this.held += String.fromCharCode(b);
    const prefix = "OSError: ";
    for (;;) {
      if (prefix.startsWith(this.held)) return;
      if (this.held.startsWith(prefix)) {
        const rest = this.held.slice(prefix.length);
        if (/^\d+$/.test(rest)) return;
        const number = rest.slice(0, -1);
        const shown = number === "" ? "" : (BOARD_ERRNO[number] ?? number);
        this.emit(prefix + shown + rest.slice(-1));
        this.held = "";
        return;
      }
      this.emit(this.held[0]);
      this.held = this.held.slice(1);
      if (this.held === "") return;
    }
  }

  emit(text) {
    for (let i = 0; i < text.length; i++) {
      const b = text.charCodeAt(i);
      if (b === 0x0a && this.lastByte !== 0x0d) this.pending.push(0x0d);
      this.pending.push(b);
      this.lastByte = b;
      this.recent = (this.recent + text[i]).slice(-RAW_BANNER.length);
      if (this.recent === RAW_BANNER) this.onRawBanner();
      if (b === 0x0a) this.flush();
    }
  }

  onRawBanner() {}

  write(text) {
    this.emit(text);
  }

  flush() {
    if (this.pending.length === 0) return;
    writeAll(Buffer.from(this.pending));
    this.pending = [];
  }
}

function writeAll(buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += fs.writeSync(1, buffer, offset);
    } catch (e) {
      if (e.code !== "EAGAIN") throw e;
      sleepMs(1);
    }
  }
}

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

const root = process.env.BOARD_ROOT || process.argv[2];
const out = new Console();
const mp = await loadMicroPython({
  heapsize: HEAP_SIZE,
  pystack: PYSTACK,
  stdout: (bytes) => out.put(bytes),
  stderr: (bytes) => out.put(bytes),
  linebuffer: false,
});
mp.FS.mkdir("/flash");
if (root) mp.FS.mount(createHostFs(mp.FS), { root }, "/flash");

let rawMode = false;
let rawLineLength = 0; // bytes typed on the raw REPL's line since it was last cleared
out.onRawBanner = () => {
  rawMode = true;
  rawLineLength = 0;
};

// Starts the interpreter in /flash (afresh after a reset, as a board does).
function startInterpreter({ afresh, runMain }) {
  if (afresh) mp._module.ccall("mp_js_init", "null", ["number", "number"], [PYSTACK, HEAP_SIZE]);
  mp.runPython("__import__('os').chdir('/flash')");
  if (runMain) runMainPy();
  mp.replInit();
}

function runMainPy() {
  let program;
  try {
    program = mp.FS.readFile("/flash/main.py", { encoding: "utf8" });
  } catch {
    return;
  }
  try {
    mp.runPython(program);
  } catch (e) {
    if (e.name !== "PythonError") throw e;
    out.write(e.message);
  }
}

// Feeds one byte to the REPL; a soft reset request restarts the interpreter.
function feed(byte) {
  if (rawMode) {
    if (byte === 0x02) rawMode = false;
    rawLineLength = [0x01, 0x02, 0x03, 0x04].includes(byte) ? 0 : rawLineLength + 1;
  }
  if (mp.replProcessChar(byte) !== 0) {
    out.write("MPY: soft reboot\r\n");
    out.flush();
    startInterpreter({ afresh: true, runMain: !rawMode });
  }
}

// Raw paste, answered here: "\x05A\x01" at the start of a raw REPL line opens it.
const paste = {
  request: "", // the part of "\x05A\x01" seen so far
  active: false,
  program: [],
  sinceAck: 0,
};

function onInput(byte) {
  if (paste.active) {
    if (byte === 0x04) {
      paste.active = false;
      // The answer leaves with the program's first output line (or its end), so that a tool
      // that looks for output right after the answer finds it there, as from a fast board.
      out.write("\x04");
      // An empty line would make the raw REPL reset; a lone line end runs the same nothing.
      const program = paste.program.length ? paste.program : [0x0a];
      paste.program = [];
      out.swallow = "OK";
      for (const b of program) feed(b);
      feed(0x04);
      return;
    }
    paste.program.push(byte);
    if (++paste.sinceAck === PASTE_WINDOW) {
      paste.sinceAck = 0;
      out.write("\x01");
    }
    return;
  }
  if (rawMode && rawLineLength === 0 && paste.request.length < 3) {
    const expected = "\x05A\x01".charCodeAt(paste.request.length);
    if (byte === expected) {
      paste.request += String.fromCharCode(byte);
      if (paste.request.length === 3) {
        paste.request = "";
        paste.active = true;
        paste.sinceAck = 0;
        out.write("R\x01" + String.fromCharCode(PASTE_WINDOW & 0xff, PASTE_WINDOW >> 8) + "\x01");
      }
      return;
    }
    if (paste.request) {
      // Not a raw-paste request after all: the held bytes were meant for the REPL.
      const held = paste.request;
      paste.request = "";
      for (const c of held) feed(c.charCodeAt(0));
    }
  }
  feed(byte);
}

startInterpreter({ afresh: false, runMain: false });
out.flush();

const input = Buffer.alloc(4096);
for (;;) {
  let n;
  try {
    n = fs.readSync(0, input, 0, input.length, null);
  } catch (e) {
    if (e.code === "EAGAIN") {
      sleepMs(1);
      continue;
    }
    if (e.code === "EIO" || e.code === "EOF") break;
    throw e;
  }
  if (n === 0) break;
  for (let i = 0; i < n; i++) onInput(input[i]);
  out.flush();
}
