// pyboard.exe under Wine against the MicroPython peer behind COM8 (a socat pseudo-terminal):
// the command line's forms, the filesystem action's words, and a binary round trip. The tool's
// own lines end with CR LF; the board's output passes byte for byte. Also the telnet connection
// to a networked board on 127.0.0.1 (run in a network namespace of its own).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { TelnetBoard } from "../peers/micropython/telnet_board.js";
import { SerialBoard, dist, linkComPort, tempFolder } from "./wine.mjs";

const root = tempFolder("pyboard");
const flash = path.join(root, "flash");
const work = path.join(root, "work");
let board;
let unlink;

// One run of pyboard.exe in the work folder: its exit status, output bytes as text, error text.
// A run still going after `limit` ms is ended (its status is then null).
function pyboard(args, env = {}, limit = 60000) {
  return new Promise((resolve) => {
    const child = spawn("wine", [path.join(dist, "pyboard.exe"), ...args], {
      cwd: work,
      env: { ...process.env, ...env },
    });
    const timer = setTimeout(() => child.kill("SIGKILL"), limit);
    child.on("exit", () => clearTimeout(timer));
    const out = [];
    const err = [];
    child.stdout.on("data", (data) => out.push(data));
    child.stderr.on("data", (data) => err.push(data));
    child.on("close", (status) =>
      resolve({
        status,
        out: Buffer.concat(out).toString("latin1"),
        err: Buffer.concat(err).toString("latin1"),
      }),
    );
  });
}

before(async () => {
  fs.mkdirSync(flash);
  fs.mkdirSync(work);
  board = await SerialBoard.start(flash, path.join(root, "port"));
  unlink = linkComPort(8, board.port);
});

after(() => {
  unlink?.();
  board?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe("pyboard.exe", () => {
  it("takes the device from -d, a prefix of --device or PYBOARD_DEVICE", async () => {
    const forms = [
      { args: ["-d", "COM8", "-c", "print(6*7)"], env: {} },
      { args: ["--dev", "COM8", "--comm", "print(6*7)"], env: {} },
      { args: ["-c", "print(6*7)"], env: { PYBOARD_DEVICE: "COM8" } },
      { args: ["-c", "print(6*7)", "--device=COM8"], env: {} },
    ];
    for (const form of forms) {
      const run = await pyboard(form.args, form.env);
      assert.equal(run.status, 0, run.err);
      assert.equal(run.out, "42\r\nperform a reset\r\nserial closed\r\n", form.args.join(" "));
    }
  });

  it("ends every line of its help as every console line", async () => {
    const help = await pyboard(["--help"]);
    assert.equal(help.status, 0, help.err);
    assert.match(help.out, /^usage: pyboard /);
    assert.ok(help.out.endsWith("\r\n"));
    assert.doesNotMatch(help.out, /[^\r]\n/);
  });

  it("refuses a usage error with status 2 and a missing port with status 1", async () => {
    const usage = await pyboard(["-d", "COM8", "--soft-reset", "--no-soft-reset"]);
    assert.equal(usage.status, 2);
    const missing = await pyboard(["-d", "COM42", "-c", "pass"]);
    assert.equal(missing.status, 1);
    assert.equal(missing.out, "failed to access COM42\r\n");
  });

  it("carries out every filesystem word on the board", async () => {
    fs.writeFileSync(path.join(work, "hello.py"), "print('hi')\n");
    const steps = [
      [["cp", "hello.py", ":main.py"], "cp hello.py :main.py\r\n"],
      [["mkdir", ":lib"], "mkdir :lib\r\n"],
      [["touch", ":lib/a.txt"], "touch :lib/a.txt\r\n"],
      [["cat", ":main.py"], "cat :main.py\r\nprint('hi')\r\n"],
      [["ls"], "ls :\r\n"],
      [["rm", ":lib/a.txt"], "rm :lib/a.txt\r\n"],
      [["rmdir", "lib"], "rmdir :lib\r\n"],
    ];
    for (const [words, start] of steps) {
      const run = await pyboard(["-d", "COM8", "-f", ...words]);
      assert.equal(run.status, 0, run.out + run.err);
      assert.ok(run.out.startsWith(start), words.join(" ") + ": " + JSON.stringify(run.out));
      assert.ok(run.out.endsWith("perform a reset\r\nserial closed\r\n"));
      if (words[0] === "ls") assert.match(run.out, / lib\/\r\n/);
      if (words[0] === "touch") assert.ok(fs.existsSync(path.join(flash, "lib", "a.txt")));
    }
    assert.equal(fs.readFileSync(path.join(flash, "main.py"), "utf8"), "print('hi')\n");
    assert.equal(fs.existsSync(path.join(flash, "lib")), false);
  });

  it("copies every byte value to the board and back unchanged", async () => {
    const bytes = Buffer.alloc(512, 0);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) % 256;
    fs.writeFileSync(path.join(work, "all.bin"), bytes);
    const up = await pyboard(["-d", "COM8", "--no-soft-reset", "-f", "cp", "all.bin", ":"]);
    assert.equal(up.status, 0, up.out);
    assert.deepEqual(fs.readFileSync(path.join(flash, "all.bin")), bytes);
    const down = await pyboard(["-d", "COM8", "-f", "cp", ":all.bin", "back.bin"]);
    assert.equal(down.status, 0, down.out);
    assert.deepEqual(fs.readFileSync(path.join(work, "back.bin")), bytes);
  });

  it("logs in over telnet to a board given by its address", async () => {
    // Boards slow to start, as on a loaded machine: the login's greeting comes from the board.
    const telnet = await TelnetBoard.start(flash, {
      port: 23,
      user: "admin",
      password: "secret",
      startDelay: 1500,
    });
    try {
      const login = { PYBOARD_USER: "admin", PYBOARD_PASSWORD: "secret" };
      const run = await pyboard(["-d", "127.0.0.1", "-c", "print(6*7)"], login);
      assert.equal(run.status, 0, run.out + run.err);
      assert.equal(run.out, "42\r\nperform a reset\r\nserial closed\r\n");
      // Without work the board's prompt after the login is no output to follow.
      const idle = await pyboard(["-d", "127.0.0.1"], login, 20000);
      assert.equal(idle.status, 0, idle.out + idle.err);
      assert.equal(idle.out, "perform a reset\r\nserial closed\r\n");
      // Without the variables the default login goes out, and the board refuses it.
      const refused = await pyboard(["-d", "127.0.0.1", "-c", "pass"]);
      assert.equal(refused.status, 1);
      assert.deepEqual(telnet.logins, [
        { user: "admin", password: "secret" },
        { user: "admin", password: "secret" },
        { user: "micro", password: "quartz" },
      ]);
    } finally {
      telnet.stop();
    }
  });

  it("sends a password from the environment as UTF-8, whatever the code page", async () => {
    const password = "pässwörd-密码";
    const telnet = await TelnetBoard.start(flash, { port: 23, user: "micro", password });
    try {
      const run = await pyboard(["-d", "127.0.0.1", "-c", "print(6*7)"], {
        PYBOARD_PASSWORD: password,
      });
      assert.deepEqual(telnet.logins, [{ user: "micro", password }]);
      assert.equal(run.status, 0, run.out + run.err);
    } finally {
      telnet.stop();
    }
  });
});
