// esptool.exe under Wine against the simulated ESP32-C3 ROM behind a COM port, and qorvex.exe's
// burn with it in the install folder. Runs in a network namespace of its own (in-private-wine),
// so port 9090 is ours.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { Page } from "../peers/page/page.js";
import { WineProgram, dist, linkComPort, peers, tempFolder } from "./wine.mjs";

const root = tempFolder("esptool");
after(() => fs.rmSync(root, { recursive: true, force: true }));

// An ESP32-C3 image: magic 0xE9, chip id 5, patterned bytes that hold 0xC0 and 0xDB.
function c3Image(size) {
  const image = Buffer.alloc(size);
  for (let i = 0; i < size; i++) image[i] = (i * 131 + (i >> 7)) & 0xff;
  image.fill(0, 8, 24); // an extended header without a minimum chip revision
  image[0] = 0xe9;
  image[12] = 5;
  return image;
}

// The peer behind a pseudo-terminal in a process group of its own; stop() ends the group and
// resolves once the peer has written its flash.
async function startRom(name, options) {
  const link = path.join(root, name);
  const child = spawn(path.join(peers, "esp32c3-rom", "rom-on-pty"), [link, ...options], {
    detached: true,
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const deadline = Date.now() + 20000;
  while (!fs.existsSync(link)) {
    if (Date.now() > deadline) throw new Error("the ROM peer did not come up");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    device: fs.realpathSync(link),
    async stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      await exited;
    },
  };
}

function checkFlash(file, image) {
  const flash = fs.readFileSync(file);
  assert.equal(flash.length, 4 << 20);
  assert.ok(flash.subarray(0, image.length).equals(image), "flash differs from the image");
  assert.ok(flash.subarray(image.length).every((b) => b === 0xff), "rest not erased");
}

describe("esptool.exe", () => {
  it("flashes and verifies an image through a COM port with the bridge's arguments", async () => {
    const image = c3Image(200 * 1024);
    fs.writeFileSync(path.join(root, "fw.bin"), image);
    const flashOut = path.join(root, "flash1.bin");
    const rom = await startRom("tty1", ["--time-scale", "0.05", "--flash-out", flashOut]);
    const unlink = linkComPort(7, rom.device);
    try {
      const tool = new WineProgram(path.join(dist, "esptool.exe"), [
        "--chip", "esp32c3", "--port", "COM7", "--baud", "460800",
        "write_flash", "--erase-all", "0x0000", "fw.bin",
      ], root);
      const status = await tool.exited;
      // The output may trail the exit: read it to its end.
      await tool.out.until(() => false, 5000).catch(() => {});
      const lines = tool.out.all;
      assert.equal(status, 0, lines.join("\n"));
      const progress = lines.filter((l) => /Writing at 0x[0-9a-fA-F]+...\s+\(([0-9]+) %\)/.test(l));
      // One line per block sent: compressed, far fewer than the image's KiB.
      assert.ok(progress.length >= 1 && progress.length <= 200, lines.join("\n"));
      assert.match(progress.at(-1), /\(100 %\)$/);
      assert.ok(lines.indexOf("Hash of data verified.") > lines.indexOf(progress.at(-1)));
      assert.ok(!lines.some((l) => l.includes("error")), lines.join("\n"));
    } finally {
      unlink();
      await rom.stop();
    }
    checkFlash(flashOut, image);
  });
});

describe("qorvex.exe with our esptool.exe in its install folder", () => {
  it("burns the firmware image: progress frames, success, the flash written", async () => {
    const install = path.join(root, "app");
    fs.cpSync(dist, install, { recursive: true });
    const image = c3Image(64 * 1024);
    const firmware = path.join(install, "device", "ESP32C3", "firmware");
    fs.mkdirSync(firmware, { recursive: true });
    fs.writeFileSync(path.join(firmware, "esp32c3.bin"), image);
    const flashOut = path.join(root, "flash2.bin");
    const rom = await startRom("tty2", ["--time-scale", "0.05", "--flash-out", flashOut]);
    const unlink = linkComPort(8, rom.device);
    // An address the updater refuses at once: no update check runs.
    const program = new WineProgram(path.join(install, "qorvex.exe"), [], install, {
      QORVEX_UPDATE_URL: "http://updates.invalid/",
    });
    let page;
    try {
      page = await Page.connect();
      page.send({ cmd: "burn", device: "ESP32C3", port: "COM8", baud: "460800" });
      const frames = (await page.untilReply(120000)).map((text) => JSON.parse(text));
      const reply = frames.pop();
      assert.equal(reply.msg, "success");
      const percents = frames.map((frame) => frame.msg);
      assert.ok(percents.length >= 1 && percents.length <= 64, JSON.stringify(percents));
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
      assert.equal(percents.at(-1), 100);
    } finally {
      page?.close();
      await program.kill();
      unlink();
      await rom.stop();
    }
    checkFlash(flashOut, image);
  });
});
