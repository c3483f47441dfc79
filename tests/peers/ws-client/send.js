// Sends one text message to a WebSocket endpoint and prints the first text reply.
// usage: node send.js URL MESSAGE [WAIT_MS]
// A refused connection is tried again every 100 ms (the server may still be starting) until
// WAIT_MS (default 30000) has passed since the start; the reply must also come within it.
// Exits 0 after printing the reply, 1 when the time is up or the connection ends without one.
const WebSocket = require('ws');

const [url, message, waitArg] = process.argv.slice(2);
if (!url || message === undefined) {
  console.error('usage: node send.js URL MESSAGE [WAIT_MS]');
  process.exit(2);
}
const deadline = Date.now() + Number(waitArg || 30000);
let lastError = 'no connection';

const timer = setTimeout(() => {
  console.error(`send.js: no reply from ${url} in time (${lastError})`);
  process.exit(1);
}, deadline - Date.now());

function attempt() {
  const socket = new WebSocket(url);
  let opened = false;
  socket.on('open', () => {
    opened = true;
    socket.send(message);
  });
  socket.on('message', (data, isBinary) => {
    if (isBinary) return;
    process.stdout.write(data.toString() + '\n');
    clearTimeout(timer);
    socket.terminate();
    process.exit(0);
  });
  socket.on('error', (error) => {
    lastError = error.message;
  });
  socket.on('close', (code) => {
    if (opened) {
      console.error(`send.js: ${url} closed the connection (code ${code}) without a reply`);
      process.exit(1);
    }
    if (Date.now() + 100 < deadline) setTimeout(attempt, 100);
  });
}

attempt();
