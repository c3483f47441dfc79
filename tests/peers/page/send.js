// Sends command messages to the endpoint on 127.0.0.1:9090 one after another and prints each
// reply (the first frame whose "msg" is a text; progress frames are skipped) on a line of its
// own, as the endpoint wrote it; for shell scripts. Exits 1 when the connection (the server
// still starting included) or a reply does not come within WAIT_MS (default 30000).
// usage: node send.js [--wait=WAIT_MS] MESSAGE...
import { Page } from "./page.js";

const args = process.argv.slice(2);
let wait = 30000;
if (args[0]?.startsWith("--wait=")) wait = Number(args.shift().slice("--wait=".length));
if (args.length === 0 || !(wait > 0)) {
  console.error("usage: node send.js [--wait=WAIT_MS] MESSAGE...");
  process.exit(2);
}
try {
  const page = await Page.connect(9090, wait);
  for (const message of args) {
    page.send(message);
    const frames = await page.untilReply(wait);
    process.stdout.write(frames.at(-1) + "\n");
  }
  page.close();
  process.exit(0);
} catch (error) {
  console.error("send.js: " + error.message);
  process.exit(1);
}
