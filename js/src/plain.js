// The plain archive ("KOVA"): a value list and fixed-width codes; no length
// field (the end rule gives it), no checks. A read decodes only the codes
// of the bytes asked for.

import { readLayout, restoredLength, decodeCodes, codeBytesOf } from './codes.js';
import { damaged, notArchive } from './errors.js';

export class PlainArchive {
  constructor(bytes, layout, length) {
    this.bytes = bytes;
    this.layout = layout;
    this.kind = 'plain';
    /** Bytes of the restored file. */
    this.size = length;
    this.archiveSize = bytes.size;
  }

  static async open(bytes) {
    const head = bytes.first;
    const layout = readLayout(head, 0, bytes.size);
    if (!layout) throw notArchive();
    if (head.length < Math.min(bytes.size, layout.codesAt)) throw damaged('the value list is cut short');
    const last = layout.codeBytes > 0 ? (await bytes.read(bytes.size - 1, 1))[0] : 0;
    return new PlainArchive(bytes, layout, restoredLength(layout, last));
  }

  /** Restored bytes [position, position + length), cut at the end. */
  async read(position, length) {
    const from = Math.min(Math.max(0, Math.floor(Number(position)) || 0), this.size);
    const n = Math.max(0, Math.min(Math.floor(Number(length)) || 0, this.size - from));
    const out = new Uint8Array(n);
    if (n === 0) return out;
    const { width, codesAt } = this.layout;
    const [a, b] = codeBytesOf(from, n, width);
    const packed = await this.bytes.read(codesAt + a, b - a);
    decodeCodes(this.layout, packed, from, n, out);
    return out;
  }
}
