// qorvex.exe under Wine, driven from Linux as the page drives it: started in its install folder,
// the endpoint answered for a WebSocket client, burn with a stand-in esptool.exe, and run onto
// the MicroPython peer behind a COM port. Runs in a network namespace of its own
// (in-private-wine), so port 9090 is ours.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { Page } from "../peers/page/page.js";
import {
  SerialBoard,
  WineProgram,
  dist,
  linkComPort,
  standins,
  tempFolder,
  winePath,
} from "./wine.mjs";

const root = tempFolder("wine");
const install = path.join(root, "app");
let program;
let page;

// A stand-in terminal program of the given file name, running from a folder of its own (names
// differing only in letter case cannot share a folder on Windows); resolves once it runs.
async function terminalNamed(folder, name) {
  const dir = path.join(root, folder);
  fs.mkdirSync(dir);
  fs.copyFileSync(path.join(standins, "PUTTY.EXE"), path.join(dir, name));
  const terminal = new WineProgram(path.join(dir, name), [], dir);
  const record = path.join(dir, "putty-args.txt");
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(record)) {
    if (Date.now() > deadline) throw new Error(name + " did not start");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return terminal;
}

before(async () => {
  fs.cpSync(dist, install, { recursive: true });
  fs.copyFileSync(path.join(standins, "esptool.exe"), path.join(install, "esptool.exe"));
  fs.copyFileSync(path.join(standins, "PUTTY.EXE"), path.join(install, "PUTTY.EXE"));
  // An address the updater refuses at once, on standard error: no update check runs, and its
  // lines stay out of the console the tests read.
  program = new WineProgram(path.join(install, "qorvex.exe"), [], install, {
    QORVEX_UPDATE_URL: "http://updates.invalid/",
  });
  page = await Page.connect();
});

after(async () => {
  page?.close();
  await program?.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

describe("qorvex.exe", () => {
  it("prints the system, the folder it was started in and its install folder", async () => {
    const lines = [await program.out.next(), await program.out.next(), await program.out.next()];
    assert.deepEqual(lines, ["Windows", winePath(install), winePath(install)]);
  });

  it("answers getPort with the system's port descriptions", async () => {
    page.send({ cmd: "getPort", device: "probe" });
    const [text] = await page.untilReply();
    const reply = JSON.parse(text);
    assert.ok(text.startsWith('{"OS": "Windows", "device": "probe", "cmd": "getPort", "port": ['));
    const lines = await program.out.until((line) => line.startsWith("Sent response: "));
    assert.equal(lines.at(-1), "Sent response: " + text);
    // Wine's SetupAPI may list no ports at all.
    if (reply.port.length === 0) {
      assert.equal(reply.msg, "err");
      assert.equal(lines.at(-2), "没有找到设备。");
    } else {
      assert.equal(reply.msg, "success");
      assert.equal(lines.at(-2), "找到的设备：");
    }
  });

  it("ends every PUTTY.EXE, starts esptool.exe hidden and streams its progress", async () => {
    const first = await terminalNamed("a", "PUTTY.EXE");
    const second = await terminalNamed("b", "PUTTY.EXE");
    const other = await terminalNamed("c", "putty.exe");
    try {
      page.send({ cmd: "burn", device: { board: "c3" }, port: "COM9", baud: "115200" });
      const frames = (await page.untilReply()).map((text) => JSON.parse(text));
      assert.deepEqual(
        frames.map((frame) => frame.msg),
        [0, 45, 60, 100, "success"],
      );
      for (const frame of frames) {
        assert.deepEqual(frame, { ...frame, OS: "Windows", device: { board: "c3" }, port: "COM9" });
      }
      assert.equal(
        fs.readFileSync(path.join(install, "esptool-args.txt"), "utf8"),
        "--chip\nesp32c3\n--port\nCOM9\n--baud\n115200\nwrite_flash\n--erase-all\n0x0000\n" +
          "device/ESP32C3/firmware/esp32c3.bin\n",
      );
      // Only the exactly named terminals were gone when the tool started, and it had no window.
      assert.equal(
        fs.readFileSync(path.join(install, "esptool-start.txt"), "utf8"),
        "window hidden\nputty.exe\n",
      );
      assert.ok(await first.endsWithin(10000));
      assert.ok(await second.endsWithin(10000));
      assert.equal(await other.endsWithin(200), false);

      const lines = await program.out.until((line) => line.startsWith("Sent response: "));
      const console = lines.slice(lines.indexOf("burn"));
      assert.deepEqual(console.slice(0, 2), [
        "burn",
        "Using command esptool.exe --chip esp32c3 --port COM9 --baud 115200 write_flash " +
          "--erase-all 0x0000 device/ESP32C3/firmware/esp32c3.bin",
      ]);
      // Printed lines keep their own line end, as read.
      assert.deepEqual(console.slice(2, -1), [
        "Progress: 0%",
        "Progress: 45%",
        "Progress: 60%",
        " flash write error retried",
        "",
        "Progress: 100%",
        "Hash of data verified.",
        "",
      ]);
    } finally {
      await other.kill();
    }
  });

  it("copies a program onto the board behind a COM port and opens the terminal on it", async () => {
    const board = path.join(root, "board");
    fs.mkdirSync(board);
    const serial = await SerialBoard.start(board, path.join(root, "com7"));
    const unlink = linkComPort(7, serial.port);
    try {
      const program_text = "# 中文\nprint('hi')\r\nx = 1\n";
      page.send({ cmd: "run", device: "c3", port: "COM7", file: program_text });
      const [text] = await page.untilReply(60000);
      assert.equal(text, '{"OS": "Windows", "device": "c3", "cmd": "run", "port": "COM7", "msg": "success"}');

      const expected = Buffer.from("# 中文\r\nprint('hi')\r\r\nx = 1\r\n", "utf8");
      const saved = fs.readFileSync(path.join(install, "tempcode", "main.py"));
      assert.deepEqual(saved, expected);
      assert.deepEqual(fs.readFileSync(path.join(board, "main.py")), expected);

      const lines = await program.out.until((line) => line.startsWith("Sent response: "));
      const console = lines.slice(lines.indexOf("run"));
      assert.equal(console[1], "Using command --no-soft-reset --device COM7 -f cp tempcode\\main.py :");
      assert.ok(console.includes("cp tempcode\\main.py :"));
      assert.deepEqual(console.slice(-3, -1), ["perform a reset", "serial closed"]);

      const record = path.join(install, "putty-args.txt");
      const deadline = Date.now() + 30000;
      while (!fs.existsSync(record) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.equal(fs.readFileSync(record, "utf8"), "PUTTY.EXE\n-serial\nCOM7\n-sercfg\n115200\n");
    } finally {
      unlink();
      serial.stop();
    }
  });

  it("keeps a page that has sent its request through a churn of silent connections", { timeout: 60000 }, async () => {
    const silent = [];
    let churning = true;
    // Paced, so that the page's connection does not queue behind thousands in the backlog.
    const churn = (async () => {
      while (churning) {
        const socket = net.connect(9090, "127.0.0.1");
        socket.on("error", () => {});
        silent.push(socket);
        if (silent.length > 300) silent.shift().destroy();  // beyond the cap of 256
        await new Promise((resolve) => setTimeout(resolve, 2));
      }
    })();
    const bounded = (promise) =>
      Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error("no answer")), 10000))]);
    try {
      for (let round = 0; round < 20; round++) {
        const visitor = await bounded(Page.connect(9090, 0));
        visitor.send({ cmd: "getPort", device: round });
        const [text] = await visitor.untilReply(5000);
        assert.ok(text.includes(`"device": ${round}, "cmd": "getPort"`), text);
        visitor.close();
      }
    } finally {
      churning = false;
      await churn;
      for (const socket of silent) socket.destroy();
    }
  });
});
