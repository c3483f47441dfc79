// qorvex.exe under Wine, measured from Linux: start to listening (spawn `wine qorvex.exe`, poll a
// TCP connect to 127.0.0.1:9090 every millisecond; STARTS starts), and the getPort round trip
// over one WebSocket connection (ROUNDS round trips). Run inside in-private-wine.
// usage: node qorvex_wine_bench.mjs DIST [STARTS] [ROUNDS]
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { Page } from "../../tests/peers/page/page.js";
import { WineProgram } from "../../tests/windows/wine.mjs";

const [dist, starts = "10", rounds = "500"] = process.argv.slice(2);

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

function listening() {
  return new Promise((resolve) => {
    const socket = net.connect(9090, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const install = fs.mkdtempSync(path.join(os.tmpdir(), "qorvex-bench-"));
fs.cpSync(dist, install, { recursive: true });
const program = path.join(install, "qorvex.exe");

// A first start outside the figures: Wine loads its own libraries into the page cache.
let warm = new WineProgram(program, [], install);
while (!(await listening())) await new Promise((resolve) => setTimeout(resolve, 1));
await warm.kill();

const startTimes = [];
for (let i = 0; i < Number(starts); ++i) {
  const begin = process.hrtime.bigint();
  const running = new WineProgram(program, [], install);
  while (!(await listening())) await new Promise((resolve) => setTimeout(resolve, 1));
  startTimes.push(Number(process.hrtime.bigint() - begin) / 1e6);
  await running.kill();
}

const running = new WineProgram(program, [], install);
const page = await Page.connect();
const message = JSON.stringify({ cmd: "getPort", device: "ESP32C3" });
const trips = [];
for (let i = 0; i < 20 + Number(rounds); ++i) {
  const begin = process.hrtime.bigint();
  page.send(message);
  await page.next();
  if (i >= 20) trips.push(Number(process.hrtime.bigint() - begin) / 1e6);
}
page.close();
await running.kill();
fs.rmSync(install, { recursive: true, force: true });

const ms = (value) => value.toFixed(1) + " ms";
console.log(
  `start to listening (${starts} starts): median ${ms(percentile(startTimes, 0.5))}, ` +
    `max ${ms(Math.max(...startTimes))}`,
);
console.log(
  `getPort round trip (${rounds}): p50 ${percentile(trips, 0.5).toFixed(3)} ms, ` +
    `p99 ${percentile(trips, 0.99).toFixed(3)} ms`,
);
