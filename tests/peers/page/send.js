// Sends one command message to the endpoint on 127.0.0.1:9090 and prints the first frame that
// comes back; for shell scripts. Exits 1 when no frame comes within WAIT_MS (default 30000),
// the server still starting included.
// usage: node send.js MESSAGE [WAIT_MS]
import { Page } from "./page.js";

const [message, waitArg] = process.argv.slice(2);
if (message === undefined) {
  console.error("usage: node send.js MESSAGE [WAIT_MS]");
  process.exit(2);
}
const wait = Number(waitArg || 30000);
try {
  const page = await Page.connect(9090, wait);
  page.send(message);
  const frame = await page.next(wait);
  if (frame === null) throw new Error("the connection closed without a reply");
  process.stdout.write(frame + "\n");
  process.exit(0);
} catch (error) {
  console.error("send.js: " + error.message);
  process.exit(1);
}
