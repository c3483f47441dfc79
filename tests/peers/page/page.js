// The programming page's stand-in: a WebSocket client of the command endpoint that sends command
// messages and takes the frames that come back, in order, as text.
import WebSocket from "ws";

export class Page {
  #socket;
  #frames = [];
  #waiting = [];

  constructor(socket) {
    this.#socket = socket;
    socket.on("message", (data) => this.#deliver(data.toString("utf8")));
    socket.on("close", () => this.#deliver(null));
  }

  // Connects to ws://127.0.0.1:<port>/, trying again while the server comes up (up to `wait` ms).
  static async connect(port = 9090, wait = 30000) {
    const deadline = Date.now() + wait;
    for (;;) {
      try {
        const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
        await new Promise((resolve, reject) => {
          socket.once("open", resolve);
          socket.once("error", reject);
        });
        return new Page(socket);
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  }

  send(message) {
    this.#socket.send(typeof message === "string" ? message : JSON.stringify(message));
  }

  // The next frame's text; null once the connection has closed. Fails after `wait` ms.
  next(wait = 30000) {
    if (this.#frames.length > 0) return Promise.resolve(this.#frames.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no frame within " + wait + " ms")), wait);
      this.#waiting.push((frame) => {
        clearTimeout(timer);
        resolve(frame);
      });
    });
  }

  // Frames up to and including the reply: the first whose "msg" is a string.
  async untilReply(wait = 30000) {
    const frames = [];
    for (;;) {
      const text = await this.next(wait);
      if (text === null) throw new Error("connection closed before the reply");
      frames.push(text);
      if (typeof JSON.parse(text).msg === "string") return frames;
    }
  }

  close() {
    this.#socket.close();
  }

  #deliver(frame) {
    const waiter = this.#waiting.shift();
    if (waiter) waiter(frame);
    else this.#frames.push(frame);
  }
}
