// A directory of the host as an Emscripten filesystem: every board file operation goes straight
// to the host, so files written on the board appear there at once, byte for byte, and files put
// there are readable on the board.
import fs from "node:fs";
import path from "node:path";

// Host error codes as the Emscripten layer numbers them (WASI numbering).
const WASI_ERRNO = {
  EACCES: 2, EBADF: 8, EEXIST: 20, EINVAL: 28, EIO: 29, EISDIR: 31, ENOENT: 44,
  ENOTDIR: 54, ENOTEMPTY: 55, EPERM: 63,
};

export function createHostFs(FS) {
  // Runs a host call, turning its failure into the error the Emscripten layer understands.
  const host = (call) => {
    try {
      return call();
    } catch (e) {
      if (e && typeof e.code === "string") throw new FS.ErrnoError(WASI_ERRNO[e.code] ?? 29);
      throw e;
    }
  };

  const realPath = (node) => {
    const parts = [];
    while (node.parent !== node) {
      parts.push(node.name);
      node = node.parent;
    }
    return path.join(node.mount.opts.root, ...parts.reverse());
  };

  const hostFs = {
    mount(mount) {
      const mode = host(() => fs.statSync(mount.opts.root).mode);
      return hostFs.createNode(null, "/", mode);
    },

    createNode(parent, name, mode, dev) {
      const node = FS.createNode(parent, name, mode, dev);
      node.node_ops = hostFs.node_ops;
      node.stream_ops = hostFs.stream_ops;
      return node;
    },

    node_ops: {
      getattr(node) {
        const st = host(() => fs.lstatSync(realPath(node)));
        return {
          dev: 1, ino: st.ino, mode: st.mode, nlink: st.nlink, uid: 0, gid: 0, rdev: 0,
          size: st.size, atime: st.atime, mtime: st.mtime, ctime: st.ctime,
          blksize: 4096, blocks: Math.ceil(st.size / 4096),
        };
      },
      setattr(node, attr) {
        const p = realPath(node);
        host(() => {
          if (attr.mode != null) fs.chmodSync(p, attr.mode & 0o7777);
          if (attr.size != null) fs.truncateSync(p, attr.size);
          if (attr.atime != null || attr.mtime != null) {
            const now = new Date();
            fs.utimesSync(p, new Date(attr.atime ?? now), new Date(attr.mtime ?? now));
          }
        });
        if (attr.mode != null) node.mode = attr.mode;
      },
      lookup(parent, name) {
        const st = host(() => fs.lstatSync(path.join(realPath(parent), name)));
        return hostFs.createNode(parent, name, st.mode);
      },
      mknod(parent, name, mode, dev) {
        const node = hostFs.createNode(parent, name, mode, dev);
        const p = realPath(node);
        host(() => {
          if (FS.isDir(mode)) fs.mkdirSync(p, mode & 0o7777);
          else fs.writeFileSync(p, "", { mode: mode & 0o7777, flag: "wx" });
        });
        return node;
      },
      rename(oldNode, newDir, newName) {
        host(() => fs.renameSync(realPath(oldNode), path.join(realPath(newDir), newName)));
        oldNode.name = newName;
      },
      unlink(parent, name) {
        host(() => fs.unlinkSync(path.join(realPath(parent), name)));
      },
      rmdir(parent, name) {
        host(() => fs.rmdirSync(path.join(realPath(parent), name)));
      },
      readdir(node) {
        return [".", "..", ...host(() => fs.readdirSync(realPath(node)))];
      },
    },

    stream_ops: {
      open(stream) {
        if (FS.isDir(stream.node.mode)) return;
        // Creation and truncation are done by the layer above; the access mode is all that counts.
        const access = stream.flags & 3;
        stream.hostFd = host(() => fs.openSync(realPath(stream.node), access === 0 ? "r" : "r+"));
      },
      close(stream) {
        if (stream.hostFd !== undefined) host(() => fs.closeSync(stream.hostFd));
      },
      read(stream, buffer, offset, length, position) {
        if (length === 0) return 0;
        return host(() => fs.readSync(stream.hostFd, buffer, offset, length, position));
      },
      write(stream, buffer, offset, length, position) {
        return host(() => fs.writeSync(stream.hostFd, buffer, offset, length, position));
      },
      llseek(stream, offset, whence) {
        let position = offset;
        if (whence === 1) position += stream.position;
        else if (whence === 2 && FS.isFile(stream.node.mode)) {
          position += host(() => fs.fstatSync(stream.hostFd).size);
        }
        if (position < 0) throw new FS.ErrnoError(WASI_ERRNO.EINVAL);
        return position;
      },
    },
  };
  return hostFs;
}
