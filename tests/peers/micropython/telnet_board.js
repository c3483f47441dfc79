// The MicroPython peer as a networked board: a telnet login in front of board.js.
//
// usage: node telnet_board.js PORT [BOARD_ROOT]
// Listens on 127.0.0.1:PORT (0: any free port) and prints the port on its first line. Each
// client gets the login a networked board asks for (user "micro", password "quartz"), after
// which a fresh board.js runs behind the link until the client leaves. The server offers to
// echo and to suppress go-ahead, as boards do; any answer is taken. Data byte 0xFF travels
// doubled both ways, as telnet wants.
//
// As a module: `await TelnetBoard.start(root, { port, user, password, startDelay })` serves in
// this process and records every login given, its texts read as UTF-8, in `logins`;
// `startDelay` ms pass between a login and its board's start, as on a loaded machine.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const boardScript = path.join(path.dirname(fileURLToPath(import.meta.url)), "board.js");
const IAC = 0xff;
// Telnet commands out of the client's bytes: what is left is data. Carries an unfinished
// command over to the next chunk.
class TelnetReader {
  held = Buffer.alloc(0);

  data(chunk) {
    const bytes = Buffer.concat([this.held, chunk]);
    const out = [];
    let i = 0;
    while (i < bytes.length) {
      if (bytes[i] !== IAC) {
        out.push(bytes[i++]);
        continue;
      }
      if (i + 1 >= bytes.length) break;
      const command = bytes[i + 1];
      if (command === IAC) {
        out.push(IAC);
        i += 2;
      } else if (command >= 251 && command <= 254) {
        if (i + 2 >= bytes.length) break; // WILL/WONT/DO/DONT and its option
        i += 3;
      } else {
        i += 2;
      }
    }
    this.held = bytes.subarray(i);
    return Buffer.from(out);
  }
}

function doubled(chunk) {
  const out = [];
  for (const b of chunk) {
    out.push(b);
    if (b === IAC) out.push(IAC);
  }
  return Buffer.from(out);
}

function serve(socket, root, account, logins, startDelay) {
  socket.setNoDelay(true);
  const reader = new TelnetReader();
  let line = "";
  const given = [];
  let board = null;
  // Data typed between the login and the board's start waits for the board.
  let early = null;

  socket.write(Buffer.from([IAC, 251, 1, IAC, 251, 3])); // WILL ECHO, WILL SUPPRESS-GO-AHEAD
  socket.write("Login as: ");
  socket.on("data", (chunk) => {
    const data = reader.data(chunk);
    if (board) {
      board.stdin.write(data);
      return;
    }
    if (early) {
      early.push(data);
      return;
    }
    line += data.toString("latin1");
    let end;
    while (!board && !early && (end = line.indexOf("\r\n")) >= 0) {
      given.push(Buffer.from(line.slice(0, end), "latin1").toString("utf8"));
      line = line.slice(end + 2);
      if (given.length === 1) {
        socket.write("Password: ");
        continue;
      }
      const [user, password] = given;
      logins.push({ user, password });
      if (user !== account.user || password !== account.password) {
        socket.end("\r\nLogin failed\r\n");
        return;
      }
      socket.write("\r\nLogin succeeded!\r\n");
      early = line ? [Buffer.from(line, "latin1")] : [];
      setTimeout(() => {
        if (socket.destroyed) return;
        board = startBoard(socket, root);
        for (const data of early) board.stdin.write(data);
      }, startDelay);
    }
  });
  socket.on("close", () => board?.kill());
  socket.on("error", () => board?.kill());
}

function startBoard(socket, root) {
  const args = [boardScript];
  if (root) args.push(root);
  const board = spawn(process.execPath, args, { stdio: ["pipe", "pipe", "inherit"] });
  board.stdout.on("data", (chunk) => socket.write(doubled(chunk)));
  board.on("exit", () => socket.destroy());
  return board;
}

export class TelnetBoard {
  // The user name and password of every login, in order.
  logins = [];

  static async start(root, { port = 0, user = "micro", password = "quartz", startDelay = 0 } = {}) {
    const board = new TelnetBoard();
    board.server = net.createServer((socket) =>
      serve(socket, root, { user, password }, board.logins, startDelay),
    );
    await new Promise((resolve) => board.server.listen(port, "127.0.0.1", resolve));
    board.port = board.server.address().port;
    return board;
  }

  stop() {
    this.server.close();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [port = "23", root] = process.argv.slice(2);
  const board = await TelnetBoard.start(root, { port: Number(port) });
  console.log(board.port);
}
