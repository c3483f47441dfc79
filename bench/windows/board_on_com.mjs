// Runs a command while the MicroPython peer sits behind COM<n> of the Wine prefix (a socat
// pseudo-terminal), and passes its output through.
// usage: node board_on_com.mjs N COMMAND...
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { SerialBoard, linkComPort } from "../../tests/windows/wine.mjs";

const [n, ...command] = process.argv.slice(2);
const root = fs.mkdtempSync(path.join(os.tmpdir(), "qorvex-bench-board-"));
fs.mkdirSync(path.join(root, "flash"));
const board = await SerialBoard.start(path.join(root, "flash"), path.join(root, "port"));
const unlink = linkComPort(Number(n), board.port);
const result = spawnSync(command[0], command.slice(1), { stdio: "inherit" });
unlink();
board.stop();
fs.rmSync(root, { recursive: true, force: true });
process.exit(result.status ?? 1);
