// XXH3-64 with seed 0 and the default secret (xxHash 0.8), the check of the
// sequence archive's blocks and tables. BigInt for the short inputs and the
// final mixing; the long input's stripe loop, where the time goes, works on
// 32-bit halves so that a 16 KiB block needs no BigInt per stripe.

const M64 = (1n << 64n) - 1n;

const SECRET = new Uint8Array([
  0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
  0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
  0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
  0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
  0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
  0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
  0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
  0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
  0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
  0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
  0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
  0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
]);
const SECRET_SIZE = SECRET.length;
const STRIPE = 64;
const STRIPES_PER_BLOCK = (SECRET_SIZE - STRIPE) / 8;
const BLOCK = STRIPE * STRIPES_PER_BLOCK;

const P32_1 = 0x9e3779b1n, P32_2 = 0x85ebca77n, P32_3 = 0xc2b2ae3dn;
const P64_1 = 0x9e3779b185ebca87n, P64_2 = 0xc2b2ae3d27d4eb4fn, P64_3 = 0x165667b19e3779f9n;
const P64_4 = 0x85ebca77c2b2ae63n, P64_5 = 0x27d4eb2f165667c5n;
const PRIME_MX1 = 0x165667919e3779f9n, PRIME_MX2 = 0x9fb21c651e98df25n;

function r32(p, i) {
  return (p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (p[i + 3] << 24)) >>> 0;
}
function r64(p, i) {
  return (BigInt(r32(p, i + 4)) << 32n) | BigInt(r32(p, i));
}
const swap32 = (x) => ((x & 0xff) << 24 | (x & 0xff00) << 8 | (x >>> 8) & 0xff00 | x >>> 24) >>> 0;
function swap64(x) {
  return (BigInt(swap32(Number(x & 0xffffffffn))) << 32n) | BigInt(swap32(Number(x >> 32n)));
}
const rotl64 = (x, r) => ((x << BigInt(r)) | (x >> BigInt(64 - r))) & M64;
const mul = (a, b) => (a * b) & M64;
function fold64(a, b) {
  const p = a * b;
  return (p & M64) ^ (p >> 64n);
}

function xxh64Avalanche(h) {
  h ^= h >> 33n;
  h = mul(h, P64_2);
  h ^= h >> 29n;
  h = mul(h, P64_3);
  return h ^ (h >> 32n);
}
function avalanche(h) {
  h ^= h >> 37n;
  h = mul(h, PRIME_MX1);
  return h ^ (h >> 32n);
}
function rrmxmx(h, len) {
  h ^= rotl64(h, 49) ^ rotl64(h, 24);
  h = mul(h, PRIME_MX2);
  h ^= ((h >> 35n) + BigInt(len)) & M64;
  h = mul(h, PRIME_MX2);
  return h ^ (h >> 28n);
}
function mix16(p, i, s) {
  return fold64(r64(p, i) ^ r64(SECRET, s), r64(p, i + 8) ^ r64(SECRET, s + 8));
}

function short(p, o, len) {
  if (len > 8) {
    const lo = r64(p, o) ^ (r64(SECRET, 24) ^ r64(SECRET, 32));
    const hi = r64(p, o + len - 8) ^ (r64(SECRET, 40) ^ r64(SECRET, 48));
    return avalanche((BigInt(len) + swap64(lo) + hi + fold64(lo, hi)) & M64);
  }
  if (len >= 4) {
    const input = (BigInt(r32(p, o)) << 32n) | BigInt(r32(p, o + len - 4));
    // input2 + (input1 << 32): the last four bytes low, the first four high.
    return rrmxmx(input ^ (r64(SECRET, 8) ^ r64(SECRET, 16)), len);
  }
  if (len > 0) {
    const combined = ((p[o] << 16) | (p[o + (len >> 1)] << 24) | p[o + len - 1] | (len << 8)) >>> 0;
    return xxh64Avalanche(BigInt(combined) ^ BigInt((r32(SECRET, 0) ^ r32(SECRET, 4)) >>> 0));
  }
  return xxh64Avalanche(r64(SECRET, 56) ^ r64(SECRET, 64));
}

function mid(p, o, len) {
  let acc = mul(BigInt(len), P64_1);
  if (len <= 128) {
    if (len > 32) {
      if (len > 64) {
        if (len > 96) {
          acc += mix16(p, o + 48, 96);
          acc += mix16(p, o + len - 64, 112);
        }
        acc += mix16(p, o + 32, 64);
        acc += mix16(p, o + len - 48, 80);
      }
      acc += mix16(p, o + 16, 32);
      acc += mix16(p, o + len - 32, 48);
    }
    acc += mix16(p, o, 0);
    acc += mix16(p, o + len - 16, 16);
    return avalanche(acc & M64);
  }
  for (let i = 0; i < 8; i++) acc += mix16(p, o + 16 * i, 16 * i);
  acc = avalanche(acc & M64);
  const rounds = Math.floor(len / 16);
  for (let i = 8; i < rounds; i++) acc += mix16(p, o + 16 * i, 16 * (i - 8) + 3);
  acc += mix16(p, o + len - 16, 136 - 17);
  return avalanche(acc & M64);
}

// The eight accumulators as 16 32-bit halves, low half first.
const SECRET_WORDS = new Uint32Array(SECRET_SIZE - 3);
for (let i = 0; i < SECRET_WORDS.length; i++) SECRET_WORDS[i] = r32(SECRET, i);

// acc[lane ^ 1] += data; acc[lane] += lo32(data ^ key) * hi32(data ^ key),
// for the eight lanes of the stripe at p[i], the key at secret byte s.
function accumulate512(acc, p, i, s) {
  for (let lane = 0; lane < 8; lane++) {
    const at = i + 8 * lane;
    const dlo = (p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (p[at + 3] << 24)) >>> 0;
    const dhi = (p[at + 4] | (p[at + 5] << 8) | (p[at + 6] << 16) | (p[at + 7] << 24)) >>> 0;
    const klo = (dlo ^ SECRET_WORDS[s + 8 * lane]) >>> 0;
    const khi = (dhi ^ SECRET_WORDS[s + 8 * lane + 4]) >>> 0;
    // data into the other lane of the pair
    const o = (lane ^ 1) * 2;
    let lo = acc[o] + dlo;
    acc[o] = lo >>> 0;
    acc[o + 1] = (acc[o + 1] + dhi + (lo > 0xffffffff ? 1 : 0)) >>> 0;
    // the 32x32 -> 64 product of the keyed halves, from 16-bit pieces
    const a0 = klo & 0xffff, a1 = klo >>> 16, b0 = khi & 0xffff, b1 = khi >>> 16;
    const middle = a1 * b0 + a0 * b1;  // below 2^33: exact
    const low = a0 * b0 + (middle % 65536) * 65536;  // below 2^33
    const plo = low >>> 0;
    const phi = a1 * b1 + Math.floor(middle / 65536) + Math.floor(low / 4294967296);
    const t = lane * 2;
    lo = acc[t] + plo;
    acc[t] = lo >>> 0;
    acc[t + 1] = (acc[t + 1] + phi + (lo > 0xffffffff ? 1 : 0)) >>> 0;
  }
}

function scramble(acc) {
  for (let lane = 0; lane < 8; lane++) {
    let a = (BigInt(acc[2 * lane + 1]) << 32n) | BigInt(acc[2 * lane]);
    a ^= a >> 47n;
    a ^= r64(SECRET, SECRET_SIZE - STRIPE + 8 * lane);
    a = mul(a, P32_1);
    acc[2 * lane] = Number(a & 0xffffffffn);
    acc[2 * lane + 1] = Number(a >> 32n);
  }
}

function long(p, o, len) {
  const init = [P32_3, P64_1, P64_2, P64_3, P64_4, P32_2, P64_5, P32_1];
  const acc = new Array(16);
  for (let lane = 0; lane < 8; lane++) {
    acc[2 * lane] = Number(init[lane] & 0xffffffffn);
    acc[2 * lane + 1] = Number(init[lane] >> 32n);
  }
  const blocks = Math.floor((len - 1) / BLOCK);
  for (let n = 0; n < blocks; n++) {
    for (let s = 0; s < STRIPES_PER_BLOCK; s++) accumulate512(acc, p, o + n * BLOCK + s * STRIPE, s * 8);
    scramble(acc);
  }
  const stripes = Math.floor((len - 1 - BLOCK * blocks) / STRIPE);
  for (let s = 0; s < stripes; s++) accumulate512(acc, p, o + blocks * BLOCK + s * STRIPE, s * 8);
  accumulate512(acc, p, o + len - STRIPE, SECRET_SIZE - STRIPE - 7);
  const lane = (k) => (BigInt(acc[2 * k + 1]) << 32n) | BigInt(acc[2 * k]);
  let result = mul(BigInt(len), P64_1);
  for (let k = 0; k < 4; k++) {
    result += fold64(lane(2 * k) ^ r64(SECRET, 11 + 16 * k), lane(2 * k + 1) ^ r64(SECRET, 11 + 16 * k + 8));
  }
  return avalanche(result & M64);
}

/** XXH3-64 (seed 0) of `bytes` (a Uint8Array), or of its `length` bytes from `offset`, as a BigInt. */
export function xxh3(bytes, offset = 0, length = bytes.length - offset) {
  if (length <= 16) return short(bytes, offset, length);
  if (length <= 240) return mid(bytes, offset, length);
  return long(bytes, offset, length);
}
