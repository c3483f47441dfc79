// Our PUTTY.EXE under Wine against the MicroPython peer behind COM7: typed to through its
// standard input, and started by qorvex.exe's run (its output read from the session log that
// QORVEX_TERMINAL_LOG names, since it runs in a console window of its own); burn ends it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { Page } from "../peers/page/page.js";
import { SerialBoard, WineProgram, dist, linkComPort, standins, tempFolder } from "./wine.mjs";

const root = tempFolder("terminal");
let board;
let unlink;

// Waits until `check` holds, polling; fails after `wait` ms with `what`.
async function until(check, what, wait = 30000) {
  const deadline = Date.now() + wait;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("not within " + wait + " ms: " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The Linux ids of the PUTTY.EXE processes whose session log is `log`: Wine shows a process's
// Windows command line, and the log's name in its environment tells our test's terminals apart.
function terminals(log) {
  const ids = [];
  for (const id of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const command = fs.readFileSync(`/proc/${id}/cmdline`, "latin1");
      const environment = fs.readFileSync(`/proc/${id}/environ`, "utf8");
      if (command.includes("PUTTY.EXE") && environment.includes(`QORVEX_TERMINAL_LOG=${log}\0`)) {
        ids.push(Number(id));
      }
    } catch {
      // gone meanwhile
    }
  }
  return ids;
}

before(async () => {
  const flash = path.join(root, "flash");
  fs.mkdirSync(flash);
  board = await SerialBoard.start(flash, path.join(root, "com7"));
  unlink = linkComPort(7, board.port);
});

after(() => {
  unlink?.();
  board?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe("PUTTY.EXE", () => {
  it("shows the board's answer to what standard input types", async () => {
    const terminal = spawn("wine", [path.join(dist, "PUTTY.EXE"), "-serial", "COM7", "-sercfg", "115200"], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    let seen = "";
    terminal.stdout.on("data", (data) => (seen += data.toString("utf8")));
    let status;
    const exited = new Promise((resolve) => terminal.on("exit", (code) => resolve((status = code))));
    try {
      await until(() => seen.includes("COM7 115200 - Qorvex terminal (Ctrl-] ends it)\r\n"), "title");
      terminal.stdin.write("6*7\r");
      await until(() => seen.includes("\r\n42\r\n"), "the answer, in: " + seen);
      terminal.stdin.write("print('\\u4e2d\\u6587')\r");
      await until(() => seen.includes("\r\n中文\r\n"), "the Chinese line, in: " + seen);
      // The end of its input ends it, as closing its window does.
      terminal.stdin.end();
      await until(() => status !== undefined, "the terminal's end after its input's", 10000);
      assert.equal(status, 0);
    } finally {
      if (status === undefined) terminal.kill("SIGKILL");
      await exited;
      // Wine's server and the services it started with this program hold a copy of its error
      // output until the prefix's last program ends: waiting for that end would wait on them.
      terminal.stdout.destroy();
      terminal.stderr.destroy();
    }
  });

  it("is started by run with the program's output after the reset, and ended by burn", async () => {
    const install = path.join(root, "app");
    fs.cpSync(dist, install, { recursive: true });
    fs.copyFileSync(path.join(standins, "esptool.exe"), path.join(install, "esptool.exe"));
    // Outside the ANSI code page: the name reaches the terminal whole only as wide text.
    const log = path.join(root, "会话记录.log");
    const program = new WineProgram(path.join(install, "qorvex.exe"), [], install, {
      QORVEX_UPDATE_URL: "http://updates.invalid/",
      QORVEX_TERMINAL_LOG: log,
    });
    const page = await Page.connect();
    try {
      const text = "import time\nfor i in range(40):\n    print('tick', i)\n    time.sleep(0.05)\n";
      page.send({ cmd: "run", device: "c3", port: "COM7", file: text });
      const [reply] = await page.untilReply(60000);
      assert.equal(JSON.parse(reply).msg, "success");
      const shown = () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "");
      await until(() => shown().includes("tick 39\r\n"), "the program's output, in: " + shown());
      assert.ok(shown().startsWith("COM7 115200 - Qorvex terminal (Ctrl-] ends it)\r\n"));
      assert.equal(terminals(log).length, 1);

      page.send({ cmd: "burn", device: "c3", port: "COM9", baud: "115200" });
      const frames = await page.untilReply(60000);
      assert.equal(JSON.parse(frames.at(-1)).msg, "success");
      await until(() => terminals(log).length === 0, "the terminal's end");

      // The port is free: the next run copies again and opens a new terminal.
      fs.rmSync(log);
      page.send({ cmd: "run", device: "c3", port: "COM7", file: "print('again')\n" });
      assert.equal(JSON.parse((await page.untilReply(60000))[0]).msg, "success");
      await until(() => shown().includes("again\r\n"), "the second run's output, in: " + shown());
    } finally {
      page.close();
      await program.kill();
      for (const id of terminals(log)) process.kill(id, "SIGKILL");
    }
  });
});
