// The plain archive's rules: the head (magic, count byte, value list), the
// code width, the restored length by the end rule, and decoding a span of
// fixed-width codes packed most significant bit first.

import { damaged } from './errors.js';

export const HEADER_SIZE = 5;              // magic and count byte
export const LONGEST_HEAD = HEADER_SIZE + 256;

/** Whether the four bytes at `at` are `magic`. */
export function hasMagic(bytes, magic, at = 0) {
  if (bytes.length < at + 4) return false;
  for (let i = 0; i < 4; i++) if (bytes[at + i] !== magic.charCodeAt(i)) return false;
  return true;
}

/** The narrowest width whose codes can name `entries` values. */
export function codeWidth(entries) {
  let bits = 0;
  while (entries > 2 ** bits) bits++;
  return bits;
}

/** Bytes of `count` packed codes of `width` bits. */
export function packedBytes(count, width) {
  return Math.floor(count / 8) * width + Math.ceil((count % 8) * width / 8);
}

/**
 * The layout of an embedded or plain archive of `archiveSize` bytes whose
 * head is at head[at...]; null for fewer than five bytes or another magic.
 */
export function readLayout(head, at, archiveSize) {
  if (archiveSize < HEADER_SIZE || !hasMagic(head, 'KOVA', at)) return null;
  const entries = head[at + 4] + 1;
  const codesAt = HEADER_SIZE + entries;
  if (archiveSize < codesAt) throw damaged('the value list is cut short');
  return {
    entries,
    width: codeWidth(entries),
    list: head.slice(at + HEADER_SIZE, at + codesAt),
    codesAt,
    codeBytes: archiveSize - codesAt,
  };
}

/** Codes after the first `usedBits` bits of the last byte, up to the last one not zero. */
function codesAfterInLastByte(width, lastByte, usedBits) {
  let codes = 0;
  for (let j = 1; usedBits + j * width <= 8; j++) {
    if ((lastByte >> (8 - usedBits - j * width)) & ((1 << width) - 1)) codes = j;
  }
  return codes;
}

/**
 * The number of codes the archive holds (the end rule): every code up to
 * the first that reaches into the last byte, then those after it in that
 * byte up to the last that is not zero. Width 0: only the empty file's.
 */
export function restoredLength(layout, lastByte) {
  const { width, codeBytes } = layout;
  if (width === 0) {
    if (layout.list[0] === 0 && codeBytes === 0) return 0;
    throw damaged('a one-value archive without codes holds no length');
  }
  if (codeBytes === 0) return 0;
  const before = codeBytes - 1;
  const first = Math.floor(before / width) * 8 + Math.floor((before % width) * 8 / width);
  const end = width - ((before % width) * 8) % width;
  return first + 1 + codesAfterInLastByte(width, lastByte, end);
}

/**
 * Decodes codes first .. first + count - 1 from `packed`, whose byte 0 holds
 * bit first * width of the codes (so packed is the bytes from
 * floor(first * width / 8)), into dst[at...]. A code without a value is damage.
 */
export function decodeCodes(layout, packed, first, count, dst, at = 0) {
  const { width, list, entries } = layout;
  if (count === 0) return;
  if (width === 0) {
    dst.fill(list[0], at, at + count);
    return;
  }
  const skip = (first * width) % 8;  // bits of packed[0] before the first code
  const mask = (1 << width) - 1;
  if (8 % width === 0 && skip % width === 0) {
    // Widths 1, 2, 4, 8: whole codes in each byte.
    const perByte = 8 / width;
    let byte = 0, k = skip / width, value = packed[0];
    for (let i = 0; i < count; i++) {
      if (k === perByte) {
        value = packed[++byte];
        k = 0;
      }
      const code = (value >> (8 - width * (k + 1))) & mask;
      if (code >= entries) throw damaged('a code without a value');
      dst[at + i] = list[code];
      k++;
    }
    return;
  }
  let bit = skip;
  for (let i = 0; i < count; i++, bit += width) {
    const byte = bit >> 3, shift = bit & 7;
    let word = packed[byte] << 8;
    if (shift + width > 8) word |= packed[byte + 1];
    const code = (word >> (16 - shift - width)) & mask;
    if (code >= entries) throw damaged('a code without a value');
    dst[at + i] = list[code];
  }
}

/** The byte range [from, to) of the packed codes that holds codes first .. first + count - 1. */
export function codeBytesOf(first, count, width) {
  return [Math.floor(first * width / 8), Math.ceil((first + count) * width / 8)];
}
