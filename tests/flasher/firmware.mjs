// A firmware-like ESP32-C3 application image: the chip's ROM code (which compresses about as real
// firmware does) repeated to the size, under an application header with a sane extended header.
// usage: node firmware.mjs ROM_FILE SIZE OUT_FILE   (also imported by the tests)
import fs from "node:fs";
import { fileURLToPath } from "node:url";

// `size` bytes from `rom` (a Buffer); `chipId` and `minRevision` (major * 100 + minor) go into
// the extended header.
export function firmware(rom, size, { chipId = 5, minRevision = 0 } = {}) {
  const image = Buffer.alloc(size);
  for (let at = 0; at < size; at += rom.length) {
    rom.copy(image, at, 0, Math.min(rom.length, size - at));
  }
  image.set([0xe9, 0x03, 0x02, 0x20], 0); // magic, segments, DIO, 4 MB at 40 MHz
  image.writeUInt32LE(0x403805c8, 4); // entry point
  image.set([0xee, 0, 0, 0], 8); // no WP pin, default drive strengths
  image.writeUInt16LE(chipId, 12);
  image[14] = 0; // the old one-byte minimum revision
  image.writeUInt16LE(minRevision, 15);
  image.writeUInt16LE(199, 17); // maximum revision v1.99
  image.fill(0, 19, 24); // reserved; no digest appended
  return image;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [romFile, size, out] = process.argv.slice(2);
  fs.writeFileSync(out, firmware(fs.readFileSync(romFile), Number(size)));
}
