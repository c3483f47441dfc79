// What the peer's tests write and compare: images that are the same on every run, and digests.
import { createHash } from "node:crypto";

// `size` bytes of a linear congruential sequence started at `seed`.
export function pattern(size, seed) {
  const b = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

export const md5 = (b) => createHash("md5").update(b).digest("hex");
