// A networked board for the telnet connection: the login of a MicroPython board's telnet server
// on 127.0.0.1:23, then a fresh MicroPython peer behind each login. Sends no telnet commands of
// its own; a 0xFF data byte travels as IAC IAC both ways.
import { spawn } from "node:child_process";
import net from "node:net";

import { peers } from "./wine.mjs";

export class TelnetBoard {
  // The user name and password of every login, in order.
  logins = [];

  // `startDelay` ms pass between a login and the start of its board, as on a loaded machine.
  static async start(root, user = "micro", password = "quartz", { startDelay = 0 } = {}) {
    const board = new TelnetBoard();
    board.startDelay = startDelay;
    board.server = net.createServer((socket) => board.#serve(socket, root, user, password));
    await new Promise((resolve) => board.server.listen(23, "127.0.0.1", resolve));
    return board;
  }

  #serve(socket, root, user, password) {
    let pending = "";
    const given = [];
    socket.write("MicroPython telnet server\r\nLogin as: ");
    const onLogin = (data) => {
      pending += data.toString("latin1");
      let end;
      while ((end = pending.indexOf("\r\n")) >= 0) {
        given.push(pending.slice(0, end));
        pending = pending.slice(end + 2);
        if (given.length === 1) {
          socket.write("Password: ");
          continue;
        }
        socket.off("data", onLogin);
        this.logins.push({ user: given[0], password: given[1] });
        if (given[0] !== user || given[1] !== password) {
          socket.end("Login failed\r\n");
          return;
        }
        // The greeting is the board's own banner, so the login ends only once the board runs,
        // as on a real board: a tool that logs in is never met by a board still starting.
        socket.write("Logged in\r\n");
        this.#attachBoard(socket, root);
        return;
      }
    };
    socket.on("data", onLogin);
  }

  #attachBoard(socket, root) {
    let board = null;
    socket.on("close", () => board?.kill());
    socket.on("error", () => board?.kill());
    setTimeout(() => {
      if (socket.destroyed) return;
      board = spawn("node", [`${peers}/micropython/board.js`, root], {
        stdio: ["pipe", "pipe", "inherit"],
      });
      const recode = (data, from, to) =>
        Buffer.from(data.toString("latin1").replaceAll(from, to), "latin1");
      board.stdout.on("data", (data) => socket.write(recode(data, "\xff", "\xff\xff")));
      socket.on("data", (data) => board.stdin.write(recode(data, "\xff\xff", "\xff")));
    }, this.startDelay);
  }

  stop() {
    this.server.close();
  }
}
