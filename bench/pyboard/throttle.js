// Runs a command (the board) behind a serial line of BAUD bits per second, 10 bits a byte, in
// both directions; writes the count of bytes carried to the board into COUNT_FILE.
// usage: node throttle.js BAUD COUNT_FILE command args...
import { spawn } from "node:child_process";
import fs from "node:fs";

const [baud, countFile, ...command] = process.argv.slice(2);
const byteTime = 10_000 / Number(baud); // milliseconds per byte
const board = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });

// One direction: a byte is passed on once the line has had the time to carry it.
function line(from, to, onSent) {
  let pending = Buffer.alloc(0);
  let carriedUpTo = 0; // the moment the line has carried everything passed on so far
  let timer = null;
  const pump = () => {
    timer = null;
    const now = performance.now();
    const n = Math.min(pending.length, Math.floor((now - carriedUpTo) / byteTime));
    if (n > 0) {
      to.write(pending.subarray(0, n));
      pending = pending.subarray(n);
      carriedUpTo += n * byteTime;
      onSent(n);
    }
    if (pending.length) timer = setTimeout(pump, Math.max(1, carriedUpTo + byteTime - now));
  };
  from.on("data", (data) => {
    // A line that fell idle saves up no more than a millisecond, what the timers cannot resolve.
    if (pending.length === 0) carriedUpTo = Math.max(carriedUpTo, performance.now() - 1);
    pending = Buffer.concat([pending, data]);
    if (!timer) pump();
  });
}

let toBoard = 0;
line(process.stdin, board.stdin, (n) => fs.writeFileSync(countFile, String((toBoard += n))));
line(board.stdout, process.stdout, () => {});
board.on("exit", () => process.exit(0));
