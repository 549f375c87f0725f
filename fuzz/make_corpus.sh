#!/usr/bin/env bash
# Writes the fuzz targets' seed corpus: small files for the round trip, and
# for the decoder their archives made by the built vorn, truncations of
# some of them, and hand-made archives for each way vornu refuses one.
#
#   make_corpus.sh VORN OUTDIR SEQUENCE_SEEDS
#     -> OUTDIR/roundtrip/*, OUTDIR/decode/*, OUTDIR/codec/*, OUTDIR/sequence/*
set -eu

vorn=$1
out=$2
sequence_seeds=$3
here=$(cd "$(dirname "$0")" && pwd)
rt=$out/roundtrip
dec=$out/decode
cod=$out/codec
seq=$out/sequence
rm -rf "$rt" "$dec" "$cod" "$seq"
mkdir -p "$rt" "$dec" "$cod" "$seq"

# repeat TEXT LENGTH: TEXT repeated, cut to LENGTH bytes (text only).
repeat() {
  local s=$1
  while [ ${#s} -lt "$2" ]; do s=$s$s; done
  printf '%s' "${s:0:$2}"
}

# Byte values FROM..TO (decimal, either order), one each.
values() {
  local i step=1
  [ "$1" -le "$2" ] || step=-1
  for ((i = $1; i != $2 + step; i += step)); do printf "\\x$(printf %02x "$i")"; done
}

# Round-trip seeds: every code width, the mended cases (empty, one value,
# lowest value last), and lengths around the 3200-byte blocks and the
# 8192-byte runs.
: >"$rt/empty"
printf 'a' >"$rt/one-byte"
printf 'aaa' >"$rt/one-value"
printf 'ba' >"$rt/lowest-last"
printf 'bca' >"$rt/lowest-last-w2"
printf 'ab' >"$rt/two-values"
printf 'bacab' >"$rt/three-values"
printf 'abacus' >"$rt/five-values"
printf '101100111' >"$rt/digits"
printf 'abcdefghijklmnopq' >"$rt/seventeen-values"
values 0 255 >"$rt/all-values"
values 255 0 >"$rt/all-values-down"
values 0 127 >"$rt/128-values"
values 127 255 >"$rt/129-values"
printf '\x00\x00\x01\x00' >"$rt/zeros-and-one"
repeat abcde 3199 >"$rt/block-minus-1"
repeat abcde 3200 >"$rt/block"
repeat abcde 3201 >"$rt/block-plus-1"
repeat 10 8193 >"$rt/run-plus-1"
cp "$here/../samples/sample.txt" "$rt/sample"

# Decoder seeds: the archives of all round-trip seeds ...
for f in "$rt"/*; do
  "$vorn" "$f" "$dec/archive-$(basename "$f")" >/dev/null
done

# ... truncations of a few of them ...
for name in five-values all-values sample; do
  a=$dec/archive-$name
  size=$(stat -c %s "$a")
  for cut in 0 3 4 5 6 7 9 10 11 $((size - 1)); do
    [ "$cut" -lt "$size" ] && head -c "$cut" "$a" >"$dec/cut-$name-$cut"
  done
done

# ... and hand-made ones: every refusal, and what vornu accepts that vorn
# never writes.
printf 'KOV' >"$dec/short-header"
printf 'KOVB' >"$dec/not-archive"
printf 'kova\x00\x00' >"$dec/lower-case-magic"
printf 'KOVA' >"$dec/no-count-byte"
printf 'KOVA\x02ab' >"$dec/list-short"
printf 'KOVA\xffabcdefghij' >"$dec/list-short-256"
printf 'KOVA\x02abc\xc0' >"$dec/code-without-entry"
printf 'KOVA\x00\x00' >"$dec/empty-file"
printf 'KOVA\x00\x00\x00' >"$dec/width-0-with-codes"
printf 'KOVA\x00a' >"$dec/width-0-one-value"
printf 'KOVA\x01ab' >"$dec/no-codes"
printf 'KOVA\x02abc\x18\x61' >"$dec/codes-in-last-byte"
printf 'KOVA\x02cba\x18\x40' >"$dec/descending-list"
printf 'KOVA\x02aab\x18\x40' >"$dec/repeated-value"
printf 'KOVA\x01\x00\x00\x00' >"$dec/all-fill"
{ cat "$dec/archive-five-values"; printf '\xff\xff'; } >"$dec/appended-bytes"
{ printf 'KOVA\x01ab'; repeat U 3300; } >"$dec/width-1-blocks"

# Codec seeds (see codec_target.cpp): width, family, start, table kind, then
# the payload. Every width and family with vorn's rank tables over text,
# one explicit table and one identity table.
text=$(repeat 'The quick brown fox jumps over the lazy dog 0123456789. ' 300)
for width in 1 2 3 4 5 6 7 8; do
  for family in 0 1 2; do
    { printf "\\x$(printf %02x "$width")\\x$(printf %02x "$family")\\x03\\x00"
      printf '%s' "${text:0:$((width * 40 + 17))}"; } >"$cod/ranks-w$width-f$family"
  done
done
{ printf '\x05\x02\x01\x01'; values 0 255; values 255 224; repeat 'abcdefgh' 200; } >"$cod/explicit-w5"
{ printf '\x08\x02\x00\x02'; values 0 255; values 255 0; } >"$cod/identity-w8"
{ printf '\x04\x02\x05\x03a'; repeat '0123456789 ' 700; } >"$cod/ranks-hole-w4"

# Sequence seeds (see sequence_target.cpp): FASTA shapes and files that are
# not FASTA, their sequence archives, truncations of two, and hand-made heads.
printf '>chr1 desc\nACGTACGTAC\nacgtnnNNAC\nACG\n>chr:2\nAAAA\nCC\n>s*3\tx\nGGGGG\n' >"$seq/fasta"
printf '>a\r\nACGT\r\nAC\r\n>b\r\nGG' >"$seq/crlf-no-final"
printf '>a\nACGT\n\n>b\n>c\nNNNNRYAC\nAC\n' >"$seq/blank-empty"
printf 'ACGT\n>a\nAC GT\n' >"$seq/preamble"
printf '>' >"$seq/gt"
printf '>a\nAC\r\nGT\n>b\r\nA' >"$seq/mixed-ends"
: >"$seq/empty"
{ printf '>x\n'; for i in $(seq 1 40); do printf 'ACGTACGTTTGGCCAAacgtNNNNACGTACGTAAAAAACCCCCGGGGGTTTTTACGTAACC\n'; done; } >"$seq/lines-60"
repeat 0123456789 3000 >"$seq/digits"
printf 'k' >>"$seq/digits"
values 0 255 >"$seq/all-values"
cp "$here/../samples/sample.txt" "$seq/sample"
"$sequence_seeds" "$seq" "$seq"/*
# The archives of the earlier version, as its releases wrote them.
cp "$here/../tests/fixtures/"sequence-v1-*.kova "$seq/"
for name in fasta lines-60; do
  a=$seq/archive-$name
  size=$(stat -c %s "$a")
  for cut in 3 4 50 95 96 97 159 160 161 $((size - 1)); do
    [ "$cut" -lt "$size" ] && head -c "$cut" "$a" >"$seq/cut-$name-$cut"
  done
done
printf 'KOVS' >"$seq/magic-only"
{ printf 'KOVS\x01\x01\x00\x00'; head -c 88 /dev/zero; } >"$seq/zero-head"
