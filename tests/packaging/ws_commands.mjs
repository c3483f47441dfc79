// Sends command messages to the qorvex endpoint one after another and prints each reply as one
// line of compact JSON, skipping progress frames. Every wait is bounded: it never hangs a test.
//
// usage: node ws_commands.mjs URL MESSAGE_JSON...
// Node 20 needs --experimental-websocket for its WebSocket client.
const [url, ...messages] = process.argv.slice(2);
const CONNECT_LIMIT_MS = 30000;
const REPLY_LIMIT_MS = 120000;

function fail(text) {
  console.error(`ws_commands: ${text}`);
  process.exit(1);
}

// The server may still be starting: try again until the limit.
async function connect() {
  const until = Date.now() + CONNECT_LIMIT_MS;
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        socket.onopen = () => resolve(socket);
        socket.onerror = () => reject(new Error("connection failed"));
      });
    } catch (error) {
      if (Date.now() > until) fail(`no endpoint at ${url}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const socket = await connect();
const replies = [];
let wake = null;
socket.onmessage = (event) => {
  replies.push(JSON.parse(event.data));
  if (wake) wake();
};
socket.onclose = () => fail("the endpoint closed the connection");

async function nextReply() {
  const until = Date.now() + REPLY_LIMIT_MS;
  for (;;) {
    while (replies.length) {
      const reply = replies.shift();
      if (typeof reply.msg !== "number") return reply;
    }
    const left = until - Date.now();
    if (left <= 0) fail("no reply in time");
    // A pending timer would keep Node running after the last reply.
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, left);
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    wake = null;
  }
}

for (const message of messages) {
  socket.send(message);
  console.log(JSON.stringify(await nextReply()));
}
socket.onclose = null;
socket.close();
