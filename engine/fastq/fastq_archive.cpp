// The FASTQ archive's head and table on disk, and its reader.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "engine/checks/checks.h"
#include "engine/fastq/fastq.h"
#include "engine/fastq/fastq_layout.h"
#include "engine/io/posix_io.h"

extern "C" {
#include <htscodecs/rANS_static4x16.h>
}

namespace engine {

namespace fastq_layout {

// Low byte first whatever the host's byte order, so 0x0102 goes out as 02 01 and six zeros. Get64
// reads the same order back.
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits a byte, lowest first, with the top bit set on each byte but the last: 300 goes out as
// AC 02. Zero still takes one byte.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

namespace {

void Set64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// a + b, false on overflow.
bool Add(uint64_t& a, uint64_t b) {
  // Tested before the addition, since the sum itself would wrap unnoticed. `a` keeps its old value
  // on false.
  if (b > UINT64_MAX - a) return false;
  a += b;
  return true;
}

}  // namespace

// Lays out the head: magic at 0, version at 4, flags at 5, the name index's codec and hash bits at
// 6 and 7, eleven 64-bit fields from 8 to 95, zeros up to 120, then a check of all the bytes
// before it. archiveSize is not stored; ReadHead works it out from the other fields.
void WriteHead(const Head& head, uint8_t* out) {
  std::memset(out, 0, kFastqHeadSize);
  std::memcpy(out, kFastqMagic, 4);
  out[4] = kFastqVersion;
  out[5] = static_cast<uint8_t>((head.crlf ? 1 : 0) | (head.unterminated ? 2 : 0));
  out[6] = head.nameCodec;
  out[7] = head.nameBits;
  // The order here is the disk format, and ReadHead lists the same fields in the same order.
  // Moving one in a single place would swap values while the head's check still passed.
  const uint64_t fields[] = {head.length,     head.records,   head.blocks,  head.blockBytes,
                             head.largest,    head.nameEntries, head.nameCoded, head.nameRaw,
                             head.dataBytes,  head.tableCheck, head.nameCheck};
  for (size_t i = 0; i < std::size(fields); ++i) Set64(out + 8 + 8 * i, fields[i]);
  Set64(out + 120, CheckOf(out, 120));
}

bool ReadHead(const uint8_t* p, Head& head) {
  // The check comes first, so the field tests below run on bytes that are as they were written.
  if (Get64(p + 120) != CheckOf(p, 120)) return false;
  // Only flag bits 1 and 2 exist, hence at most 3. Holding the hash bits within 8 to 32 keeps the
  // later shift by 32 - nameBits_ between 0 and 24.
  if (p[4] != kFastqVersion || p[5] > 3 || p[6] > 1 || p[7] < 8 || p[7] > 32) return false;
  // The bytes between the last field and the check must be zero, as WriteHead leaves them.
  for (size_t i = 96; i < 120; ++i) {
    if (p[i] != 0) return false;
  }
  head.crlf = (p[5] & 1) != 0;
  head.unterminated = (p[5] & 2) != 0;
  head.nameCodec = p[6];
  head.nameBits = p[7];
  uint64_t* fields[] = {&head.length,    &head.records,   &head.blocks,   &head.blockBytes,
                        &head.largest,   &head.nameEntries, &head.nameCoded, &head.nameRaw,
                        &head.dataBytes, &head.tableCheck, &head.nameCheck};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = Get64(p + 8 + 8 * i);
  // Guards the multiplication two lines down, which Add can't see wrap.
  if (head.blocks > UINT64_MAX / kFastqEntryBytes) return false;
  // The size the archive must have: head, table, name index, data and tail. Open compares it with
  // the real size, so a file cut short or with bytes added is refused before its table is read.
  uint64_t size = kFastqHeadSize + kFastqTailBytes;
  if (!Add(size, head.blocks * kFastqEntryBytes) || !Add(size, head.nameCoded) || !Add(size, head.dataBytes)) {
    return false;
  }
  head.archiveSize = size;
  return true;
}

// An entry is eight 64-bit fields (bytes 0 to 63), one codec byte per stream padded to eight (64
// to 71), then the 32-bit coded sizes and the 32-bit raw sizes. ReadEntry depends on this exact
// order.
void PutEntry(std::vector<uint8_t>& out, const Entry& entry) {
  for (const uint64_t v : {entry.firstRecord, entry.records, entry.restoredAt, entry.restoredBytes, entry.dataAt,
                           entry.dataBytes, entry.dataCheck, entry.restoredCheck}) {
    Put64(out, v);
  }
  for (int s = 0; s < fastq::kStreams; ++s) out.push_back(entry.codecs[s]);
  out.insert(out.end(), 8 - fastq::kStreams, 0);
  for (const uint32_t* sizes : {entry.coded, entry.raw}) {
    for (int s = 0; s < fastq::kStreams; ++s) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sizes[s] >> (8 * i)));
    }
  }
}

bool ReadEntry(const uint8_t* p, Entry& entry) {
  uint64_t* fields[] = {&entry.firstRecord, &entry.records,   &entry.restoredAt, &entry.restoredBytes,
                        &entry.dataAt,      &entry.dataBytes, &entry.dataCheck,  &entry.restoredCheck};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = Get64(p + 8 * i);
  for (int s = 0; s < fastq::kStreams; ++s) {
    // The limit on codecs matters later: FactsOf casts this byte to the Codec enum without a test
    // of its own.
    entry.codecs[s] = p[64 + s];
    if (entry.codecs[s] > fastq::kLastCodec) return false;
  }
  for (int i = fastq::kStreams; i < 8; ++i) {
    if (p[64 + i] != 0) return false;
  }
  for (int s = 0; s < fastq::kStreams; ++s) {
    // Coded sizes start at 72, after the padded codecs, and raw sizes at 92, which is 72 + 4 * 5
    // for the five streams. Another stream would move the second offset.
    entry.coded[s] = Get32(p + 72 + 4 * s);
    entry.raw[s] = Get32(p + 92 + 4 * s);
  }
  return true;
}

}  // namespace fastq_layout

// The last blocks decoded, for reads that come in order.
struct FastqArchive::Cache {
  static constexpr size_t kSlots = 4;
  // Guards `slots` alone. The blocks are const and shared, so a reader goes on using one after it
  // has left the cache.
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<const fastq::DecodedBlock>>> slots;  // most recent last
};

FastqArchive::FastqArchive() : cache_(new Cache) {}
FastqArchive::~FastqArchive() = default;

namespace {

// The first read of an archive: the head, the block table and most name
// indexes of a file of some hundred MB.
constexpr uint64_t kOpeningRead = 64 * 1024;

}  // namespace

// Checks from the outside in: magic, head, the head's counts, the table's check, then each entry.
// Wrong magic or under 4 bytes gives kNotArchive; whatever is inconsistent after the magic gives
// kDamaged. The name index is not read into memory as such here, but on the first search by name.
Status FastqArchive::Open(ArchiveReadAt read, uint64_t size) {
  read_ = std::move(read);
  entries_.clear();
  if (size < 4) return Status::kNotArchive;
  std::vector<uint8_t> first(static_cast<size_t>(std::min(size, kOpeningRead)));
  if (const Status got = read_(first.data(), first.size(), 0); got != Status::kOk) return got;
  if (!HasFastqMagic(first.data())) return Status::kNotArchive;
  fastq_layout::Head head;
  // The size test must stay in front: it ensures that `first` holds a whole head before ReadHead
  // looks at its bytes up to 127.
  if (size < kFastqHeadSize + kFastqTailBytes || !fastq_layout::ReadHead(first.data(), head) ||
      head.archiveSize != size) {
    return Status::kDamaged;
  }
  // Counts against each other before any table is read: every block holds
  // a record, every record at least its smallest bytes, no block over the
  // largest, and the largest within the writer's bound.
  const uint64_t smallest = fastq::SmallestRecordBytes(head.crlf);
  const bool empty = head.records == 0;
  // The 2 added to the length allows for a last record without its line ending, which is at most
  // CR LF. The 15 bytes a name entry are a hash gap under 2^32, at most 5 varint bytes, and a
  // block number, at most 10.
  if (empty != (head.blocks == 0) || empty != (head.length == 0) || head.blocks > head.records ||
      head.records > (head.length + 2) / smallest || head.largest > head.length ||
      head.largest > kFastqMostBlockBytes || head.blockBytes == 0 || head.blockBytes > kFastqMostBlockBytes ||
      head.nameEntries > head.records || head.nameRaw > 15 * head.nameEntries ||
      (head.nameEntries == 0) != (head.nameCoded == 0) || (head.unterminated && empty)) {
    return Status::kDamaged;
  }
  // ReadTable tests the entries against these members and the offsets below, so they must be set
  // before it runs.
  length_ = head.length;
  records_ = head.records;
  largest_ = head.largest;
  crlf_ = head.crlf;
  unterminated_ = head.unterminated;
  nameCodec_ = head.nameCodec;
  nameBits_ = head.nameBits;
  // The number of hash bits follows from the record count, so a head that states another is
  // inconsistent.
  if (nameBits_ != fastq_layout::NameBits(records_)) return Status::kDamaged;
  nameEntries_ = head.nameEntries;
  nameCoded_ = head.nameCoded;
  nameRaw_ = head.nameRaw;
  nameCheck_ = head.nameCheck;
  archiveSize_ = size;
  // The parts lie end to end. None of these sums can wrap, since ReadHead added up the same parts
  // with overflow tests and the total equals `size`.
  tableAt_ = kFastqHeadSize;
  nameAt_ = tableAt_ + head.blocks * kFastqEntryBytes;
  dataAt_ = nameAt_ + nameCoded_;
  tailAt_ = dataAt_ + head.dataBytes;

  // Keeps exactly the head and the table. Name index bytes that came with the opening read are
  // dropped here, and VerifyTables later hashes these kept bytes.
  headBytes_.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(first.size(), nameAt_)));
  // A table longer than the opening read: only the rest is fetched, from where the first read
  // stopped.
  if (headBytes_.size() < nameAt_) {
    const size_t had = headBytes_.size();
    headBytes_.resize(static_cast<size_t>(nameAt_));
    const Status got = read_(headBytes_.data() + had, headBytes_.size() - had, had);
    if (got != Status::kOk) return got;
  }
  const uint8_t* table = headBytes_.data() + kFastqHeadSize;
  if (CheckOf(table, static_cast<size_t>(nameAt_ - tableAt_)) != head.tableCheck) return Status::kDamaged;
  const Status status = ReadTable(table);
  if (status != Status::kOk) return status;
  entries_.shrink_to_fit();
  if (entries_.size() != head.blocks) return Status::kDamaged;
  return Status::kOk;
}

// Proves that the blocks cover the records, the text and the data without gap or overlap. Each
// entry must start where the running sums stand: after blocks of 1000 and 500 records, the third
// must have firstRecord 1500. The binary searches in BlockOfRecord and Read rely on this.
Status FastqArchive::ReadTable(const uint8_t* p) {
  const uint64_t blocks = (nameAt_ - tableAt_) / kFastqEntryBytes;
  entries_.resize(static_cast<size_t>(blocks));
  uint64_t records = 0, restored = 0, data = 0, largest = 0;
  const uint64_t smallest = fastq::SmallestRecordBytes(crlf_);
  for (uint64_t b = 0; b < blocks; ++b) {
    Entry& e = entries_[b];
    if (!fastq_layout::ReadEntry(p + b * kFastqEntryBytes, e)) return Status::kDamaged;
    const bool last = b + 1 == blocks;
    uint64_t coded = 0;
    for (int s = 0; s < fastq::kStreams; ++s) coded += e.coded[s];
    // Each stream's raw size within what its block can hold: the headers
    // and qualities no more than the block's bytes, the packed bases a
    // quarter, the lengths 10 bytes a record, the extras 3 a base.
    const uint64_t bytes = e.restoredBytes;
    // The last block of an unterminated file lacks one line ending, so that many bytes are added
    // back before comparing with the smallest size. The raw size of the qualities serves as the
    // base count, at one quality byte a base. The 20 spare bytes of the extras are their two
    // counts, at most 10 bytes each.
    if (e.firstRecord != records || e.records == 0 || e.restoredAt != restored || e.dataAt != data ||
        e.dataBytes != coded || e.records > (bytes + 2) / smallest || bytes > largest_ ||
        (bytes + (last && unterminated_ ? (crlf_ ? 2 : 1) : 0)) < e.records * smallest ||
        e.raw[fastq::kNames] > bytes || e.raw[fastq::kQualities] > bytes || e.raw[fastq::kBases] > bytes / 4 + 1 ||
        e.raw[fastq::kLengths] > 10 * e.records || e.raw[fastq::kExtras] > 3 * uint64_t{e.raw[fastq::kQualities]} + 20) {
      return Status::kDamaged;
    }
    records += e.records;
    restored += bytes;
    data += e.dataBytes;
    largest = std::max(largest, bytes);
    // Tested in every round, so the sums never run on past the head's totals.
    if (records > records_ || restored > length_ || data > tailAt_ - dataAt_) return Status::kDamaged;
  }
  // Falling short is damage too, and some block must really be as large as the head's largest.
  if (records != records_ || restored != length_ || data != tailAt_ - dataAt_ || largest != largest_) {
    return Status::kDamaged;
  }
  return Status::kOk;
}

// Reads a block's coded streams and checks them before a decoder sees them. dataAt counts from the
// start of the data part, not of the archive. Callers that loop pass the same vector each time to
// reuse its memory.
Status FastqArchive::ReadData(uint64_t b, std::vector<uint8_t>& data) const {
  const Entry& e = entries_[b];
  try {
    data.resize(static_cast<size_t>(e.dataBytes));
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  if (const Status got = read_(data.data(), data.size(), dataAt_ + e.dataAt); got != Status::kOk) return got;
  if (CheckOf(data.data(), data.size()) != e.dataCheck) return Status::kDamaged;
  return Status::kOk;
}

namespace {

// Puts a table entry in the form the block decoder takes. The cast stays within the enum because
// ReadEntry refused larger codec bytes.
fastq::BlockFacts FactsOf(const fastq_layout::Entry& e) {
  fastq::BlockFacts facts;
  facts.records = e.records;
  facts.restoredBytes = e.restoredBytes;
  for (int s = 0; s < fastq::kStreams; ++s) {
    facts.codecs[s] = static_cast<fastq::Codec>(e.codecs[s]);
    facts.coded[s] = e.coded[s];
    facts.raw[s] = e.raw[s];
  }
  return facts;
}

}  // namespace

// Decodes a block without touching the cache. DecodeInOrder's workers call it at the same time, so
// read_ gets called from several threads at once.
Status FastqArchive::DecodeUncached(uint64_t b, fastq::DecodedBlock& block) const {
  std::vector<uint8_t> data;
  Status status = ReadData(b, data);
  if (status != Status::kOk) return status;
  const Entry& e = entries_[b];
  // Only the file's last block can lack its final line ending; the others end on a whole record.
  const fastq::BlockShape shape{crlf_, unterminated_ && b + 1 == entries_.size()};
  try {
    status = fastq::DecodeBlock(data.data(), FactsOf(e), shape, block);
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  if (status != Status::kOk) return status;
  // The second check covers the restored text, where ReadData's covers the coded bytes, so a
  // decoder that gives wrong output is caught as well.
  if (block.text.size() != e.restoredBytes ||
      CheckOf(reinterpret_cast<const uint8_t*>(block.text.data()), block.text.size()) != e.restoredCheck) {
    return Status::kDamaged;
  }
  return Status::kOk;
}

// The lock is held to search and to insert, but not while decoding, so a slow block doesn't hold
// up readers of cached ones. Two threads that miss the same block may each decode it. Failures are
// not cached.
Status FastqArchive::LoadBlock(uint64_t b, std::shared_ptr<const fastq::DecodedBlock>& block) const {
  {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    for (auto it = cache_->slots.begin(); it != cache_->slots.end(); ++it) {
      if (it->first == b) {
        block = it->second;
        // Moves the hit to the end and keeps the order of the others: with 3, 5, 7, 9 a hit on 5
        // leaves 3, 7, 9, 5. `block` is taken first, since `it` points at another entry
        // afterwards.
        std::rotate(it, it + 1, cache_->slots.end());
        return Status::kOk;
      }
    }
  }
  auto decoded = std::make_shared<fastq::DecodedBlock>();
  const Status status = DecodeUncached(b, *decoded);
  if (status != Status::kOk) return status;
  block = decoded;
  std::lock_guard<std::mutex> lock(cache_->mutex);
  // The front is the block used longest ago.
  if (cache_->slots.size() == Cache::kSlots) cache_->slots.erase(cache_->slots.begin());
  cache_->slots.emplace_back(b, block);
  return Status::kOk;
}

// Needs i < records_. The first entry starts at record 0, so the search never stops at begin() and
// the subtraction can't wrap. With starts 0, 1000 and 2500, record 1000 gives index 2, less 1:
// block 1.
uint64_t FastqArchive::BlockOfRecord(uint64_t i) const {
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), i,
                                   [](uint64_t r, const Entry& e) { return r < e.firstRecord; });
  return static_cast<uint64_t>(it - entries_.begin()) - 1;
}

// Copies everything out of the block, so the record stays valid when the block is dropped. The
// comment is what follows the one separator byte after the name, and is empty when the name is the
// whole header.
void FastqArchive::Fill(const fastq::DecodedBlock& block, size_t r, FastqRecord& record) const {
  const fastq::ParsedRecord& p = block.records[r];
  const std::string_view header(block.text.data() + p.headerAt, p.headerLength);
  const std::string_view name = fastq::NameOf(header);
  record.name.assign(name);
  record.comment.assign(name.size() < header.size() ? header.substr(name.size() + 1) : std::string_view());
  record.sequence.assign(block.text, p.sequenceAt, p.length);
  record.quality.assign(block.text, p.qualityAt, p.length);
}

Status FastqArchive::Record(uint64_t i, FastqRecord& record) const {
  if (i >= records_) return Status::kRange;
  const uint64_t b = BlockOfRecord(i);
  std::shared_ptr<const fastq::DecodedBlock> block;
  const Status status = LoadBlock(b, block);
  if (status != Status::kOk) return status;
  Fill(*block, static_cast<size_t>(i - entries_[b].firstRecord), record);
  return Status::kOk;
}

// Runs once, at the first search by name, with other threads waiting for it. The outcome is kept:
// after a failure, later calls return the same status without reading again. Running out of memory
// is caught inside the lambda, so that it counts as an outcome too.
Status FastqArchive::LoadNameIndex() const {
  std::call_once(nameOnce_, [this] {
    try {
      std::vector<uint8_t> coded(static_cast<size_t>(nameCoded_));
      if (const Status got = read_(coded.data(), coded.size(), nameAt_); got != Status::kOk) {
        nameStatus_ = got;
        return;
      }
      if (CheckOf(coded.data(), coded.size()) != nameCheck_) {
        nameStatus_ = Status::kDamaged;
        return;
      }
      std::vector<uint8_t> raw;
      if (nameCodec_ == 0) {
        raw = std::move(coded);
      } else {
        raw.resize(static_cast<size_t>(nameRaw_));
        unsigned int got = static_cast<unsigned int>(raw.size());
        if (nameRaw_ == 0 ||
            rans_uncompress_to_4x16(coded.data(), static_cast<unsigned int>(coded.size()), raw.data(), &got) ==
                nullptr ||
            got != raw.size()) {
          nameStatus_ = Status::kDamaged;
          return;
        }
      }
      // For a stored index this is the only test that its coded and raw sizes agree.
      if (raw.size() != nameRaw_) {
        nameStatus_ = Status::kDamaged;
        return;
      }
      nameHashes_.reserve(static_cast<size_t>(nameEntries_));
      nameBlocks_.reserve(static_cast<size_t>(nameEntries_));
      const uint8_t* p = raw.data();
      const uint8_t* end = p + raw.size();
      uint64_t hash = 0;
      // Fails when the bytes run out, or when ten bytes pass without one that ends the number.
      const auto varint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
          const uint8_t byte = *p++;
          v |= uint64_t{byte & 0x7Fu} << shift;
          if ((byte & 0x80) == 0) return true;
        }
        return false;
      };
      // The hashes' gaps, then the blocks, each as varints; sorted by
      // (hash, block) and apart.
      const uint64_t most = (uint64_t{1} << nameBits_) - 1;
      for (uint64_t i = 0; i < nameEntries_; ++i) {
        uint64_t delta = 0;
        // Keeps the running hash within nameBits_ bits, so the cast to 32 bits loses nothing. Gaps
        // 5, 0, 7 give the hashes 5, 5, 12; a gap of 0 means the same hash in another block.
        if (!varint(delta) || delta > most - hash) {
          nameStatus_ = Status::kDamaged;
          return;
        }
        hash += delta;
        nameHashes_.push_back(static_cast<uint32_t>(hash));
      }
      for (uint64_t i = 0; i < nameEntries_; ++i) {
        uint64_t block = 0;
        // The bound lets searches index entries_ without a test. Blocks must rise within equal
        // hashes, since both searches by name take the first block that matches as the earliest.
        if (!varint(block) || block >= entries_.size() ||
            (i > 0 && nameHashes_[i] == nameHashes_[i - 1] && block <= nameBlocks_.back())) {
          nameStatus_ = Status::kDamaged;
          return;
        }
        nameBlocks_.push_back(static_cast<uint32_t>(block));
      }
      // Bytes left over mean the index doesn't hold the entries the head counts.
      if (p != end) nameStatus_ = Status::kDamaged;
    } catch (const std::bad_alloc&) {
      nameStatus_ = Status::kNoMemory;
    }
  });
  return nameStatus_;
}

// The index keeps only the top nameBits_ bits of a hash, so different names can share an entry. It
// yields candidate blocks, and the names in each are compared in full. Of several records with the
// name, the first in file order is returned.
Status FastqArchive::RecordByName(std::string_view name, FastqRecord& record, uint64_t* number) const {
  const Status loaded = LoadNameIndex();
  if (loaded != Status::kOk) return loaded;
  // With 20 bits kept, the hash is shifted right by 12, to compare with what the index stores.
  const uint32_t hash = FastqNameHash(name) >> (32 - nameBits_);
  const auto first = std::lower_bound(nameHashes_.begin(), nameHashes_.end(), hash);
  for (auto it = first; it != nameHashes_.end() && *it == hash; ++it) {
    const uint64_t b = nameBlocks_[static_cast<size_t>(it - nameHashes_.begin())];
    std::shared_ptr<const fastq::DecodedBlock> block;
    const Status status = LoadBlock(b, block);
    if (status != Status::kOk) return status;
    for (size_t r = 0; r < block->records.size(); ++r) {
      const fastq::ParsedRecord& p = block->records[r];
      if (fastq::NameOf(std::string_view(block->text.data() + p.headerAt, p.headerLength)) != name) continue;
      Fill(*block, r, record);
      if (number != nullptr) *number = entries_[b].firstRecord + r;
      return Status::kOk;
    }
  }
  return Status::kNoRecord;
}

// Finds where each record lies in the restored text without building that text. Each block's data
// is read and checked whole, but just the header and length streams are decoded. On failure,
// `places` may still hold the blocks done before.
Status FastqArchive::Places(std::vector<fastq::RecordPlace>& places) const {
  places.clear();
  std::vector<uint8_t> data;
  try {
    places.reserve(static_cast<size_t>(records_));
    for (uint64_t b = 0; b < entries_.size(); ++b) {
      Status status = ReadData(b, data);
      if (status != Status::kOk) return status;
      const fastq::BlockShape shape{crlf_, unterminated_ && b + 1 == entries_.size()};
      status = fastq::DecodePlaces(data.data(), FactsOf(entries_[b]), shape, entries_[b].restoredAt, places);
      if (status != Status::kOk) return status;
    }
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return Status::kOk;
}

// Copies from as many blocks as the range spans. With blocks starting at 0 and 100, 30 bytes from
// offset 90 are 10 from the first and 20 from the second.
Status FastqArchive::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  // Written as a subtraction because offset + n could wrap. Reading nothing at the very end is
  // allowed.
  if (offset > length_ || n > length_ - offset) return Status::kRange;
  // Must come before the search: an empty archive has no entries, and the index below would wrap.
  if (n == 0) return Status::kOk;
  auto it = std::upper_bound(entries_.begin(), entries_.end(), offset,
                             [](uint64_t o, const Entry& e) { return o < e.restoredAt; });
  uint64_t b = static_cast<uint64_t>(it - entries_.begin()) - 1;
  while (n > 0) {
    std::shared_ptr<const fastq::DecodedBlock> block;
    const Status status = LoadBlock(b, block);
    if (status != Status::kOk) return status;
    const uint64_t from = offset - entries_[b].restoredAt;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, block->text.size() - from));
    std::memcpy(dst, block->text.data() + from, take);
    dst += take;
    n -= take;
    offset += take;
    ++b;
  }
  return Status::kOk;
}

// The tail holds two checks. The first is over the blocks' restored checks and the file's length,
// the second over the head, table and name index bytes. The head and table come from the copy Open
// kept, while the name index is read anew.
Status FastqArchive::VerifyTables() const {
  uint8_t tail[kFastqTailBytes];
  if (const Status got = read_(tail, sizeof tail, tailAt_); got != Status::kOk) return got;
  std::vector<uint64_t> checks;
  checks.reserve(entries_.size());
  for (const Entry& e : entries_) checks.push_back(e.restoredCheck);
  if (fastq_layout::Get64(tail) != FileCheck(checks, length_)) return Status::kDamaged;
  RunningCheck all;
  all.Add(headBytes_.data(), headBytes_.size());
  std::vector<uint8_t> names(static_cast<size_t>(nameCoded_));
  if (const Status got = read_(names.data(), names.size(), nameAt_); got != Status::kOk) return got;
  all.Add(names.data(), names.size());
  if (fastq_layout::Get64(tail + 8) != all.Digest()) return Status::kDamaged;
  return Status::kOk;
}

// Compares every block's coded bytes with their check but decodes none, so it costs little more
// than reading the archive.
Status FastqArchive::Verify() const {
  Status status = VerifyTables();
  std::vector<uint8_t> data;
  for (uint64_t b = 0; b < entries_.size() && status == Status::kOk; ++b) status = ReadData(b, data);
  return status;
}

// The tables are verified before the first byte goes out. Each block is checked before it is
// handed on, but damage in a later one is found after the earlier ones were written, so output on
// failure can be partial. A sink that returns false ends it with kIo.
Status FastqArchive::Restore(const ByteSink& out, unsigned threads) const {
  const Status verified = VerifyTables();
  if (verified != Status::kOk) return verified;
  std::vector<uint64_t> all(entries_.size());
  for (uint64_t b = 0; b < all.size(); ++b) all[b] = b;
  return DecodeInOrder(all, threads, [&out](uint64_t, const fastq::DecodedBlock& block) {
    return out(reinterpret_cast<const uint8_t*>(block.text.data()), block.text.size()) ? Status::kOk : Status::kIo;
  });
}

// Calls `take` on the calling thread, one block at a time in the order of `blocks`, so `take`
// needs no locks of its own. The first failure, from decoding or from `take`, ends the run and is
// returned. The block passed is reused afterwards, so `take` must copy what it keeps.
Status FastqArchive::DecodeInOrder(const std::vector<uint64_t>& blocks, unsigned threads,
                                        const BlockFn& take) const {
  const uint64_t count = blocks.size();
  if (threads <= 1 || count <= 1) {
    fastq::DecodedBlock block;
    for (const uint64_t b : blocks) {
      Status status = DecodeUncached(b, block);
      if (status == Status::kOk) status = take(b, block);
      if (status != Status::kOk) return status;
    }
    return Status::kOk;
  }
  // Workers decode the blocks in order into a window of slots; the caller
  // takes them in order. Ownership: the slot of the k-th block (k % window)
  // belongs to the worker that claimed k until it sets `done` (under the
  // lock), then to the caller until it clears `done` and counts k taken;
  // a worker claims k + window, the same slot, only after that.
  struct Slot {
    fastq::DecodedBlock block;
    Status status = Status::kOk;
    bool done = false;
  };
  // Bounds the decoded blocks in memory. With 4 threads there are 8 slots: once 3 blocks are
  // taken, workers may claim up to number 10 and then wait.
  const uint64_t window = 2 * uint64_t{threads};
  std::vector<Slot> slots(static_cast<size_t>(std::min(window, count)));
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t next = 0, taken = 0;
  bool stop = false;
  const auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || next >= count || next < taken + slots.size(); });
      if (stop || next >= count) return;
      const uint64_t k = next++;
      Slot& slot = slots[static_cast<size_t>(k % slots.size())];
      // Decoding runs without the lock, or the workers would take turns. The slot is this worker's
      // alone until `done` is set.
      lock.unlock();
      slot.status = DecodeUncached(blocks[static_cast<size_t>(k)], slot.block);
      lock.lock();
      slot.done = true;
      // Workers and the caller wait on the same condition, so waking just one could wake a worker
      // and leave the caller asleep.
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads && t < count; ++t) {
    try {
      workers.emplace_back(work);
    } catch (...) {
      // When a thread can't be started, the run goes on with those already there; only having none
      // is an error.
      break;
    }
  }
  Status status = Status::kOk;
  if (workers.empty()) status = Status::kNoMemory;
  for (uint64_t k = 0; k < count && status == Status::kOk; ++k) {
    Slot& slot = slots[static_cast<size_t>(k % slots.size())];
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return slot.done; });
    }
    // Read without the lock: `done` was seen under it, and no worker touches the slot again until
    // `taken` moves on.
    status = slot.status;
    if (status == Status::kOk) status = take(blocks[static_cast<size_t>(k)], slot.block);
    std::lock_guard<std::mutex> lock(mutex);
    slot.done = false;
    // Opens the window by one, which is what lets a worker claim this slot for block k + window.
    taken = k + 1;
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Needed after a failure, when workers may be waiting for a window that will not move; without
    // it the joins below would never return.
    stop = true;
    changed.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  return status;
}

namespace {

// The distinct blocks of `wants` (pairs of a block and what is asked of
// it), in order, with `wants` sorted by block.
std::vector<uint64_t> BlocksOf(std::vector<std::pair<uint64_t, size_t>>& wants) {
  // Sorting pairs puts equal blocks side by side, so one comparison with the last drops repeats:
  // (2,0), (0,1), (2,2) gives the blocks 0 and 2.
  std::sort(wants.begin(), wants.end());
  std::vector<uint64_t> blocks;
  for (const auto& want : wants) {
    if (blocks.empty() || blocks.back() != want.first) blocks.push_back(want.first);
  }
  return blocks;
}

}  // namespace

// The numbers may come in any order and repeat; each block is decoded once, and records[k] answers
// numbers[k]. A single number out of range fails the whole call before any block is decoded.
Status FastqArchive::RecordsByNumber(const std::vector<uint64_t>& numbers, unsigned threads,
                                          std::vector<FastqRecord>& records) const {
  records.clear();
  try {
    std::vector<std::pair<uint64_t, size_t>> wants;  // (block, place in `numbers`)
    wants.reserve(numbers.size());
    for (size_t k = 0; k < numbers.size(); ++k) {
      if (numbers[k] >= records_) return Status::kRange;
      wants.emplace_back(BlockOfRecord(numbers[k]), k);
    }
    records.resize(numbers.size());
    const std::vector<uint64_t> blocks = BlocksOf(wants);
    auto want = wants.cbegin();
    const Status status =
        DecodeInOrder(blocks, threads, [&](uint64_t b, const fastq::DecodedBlock& block) {
          // `want` carries on from one call to the next. This works because the blocks arrive in
          // the same rising order as the sorted wants.
          for (; want != wants.cend() && want->first == b; ++want) {
            const size_t k = want->second;
            Fill(block, static_cast<size_t>(numbers[k] - entries_[b].firstRecord), records[k]);
          }
          return Status::kOk;
        });
    if (status != Status::kOk) records.clear();
    return status;
  } catch (const std::bad_alloc&) {
    records.clear();
    return Status::kNoMemory;
  }
}

// found[k] answers names[k]. A name that no record has is not an error: its entry just stays
// unfound. As in RecordByName, a shared hash may bring in blocks that don't hold the name.
Status FastqArchive::RecordsByName(const std::vector<std::string>& names, unsigned threads,
                                        std::vector<FastqFound>& found) const {
  found.clear();
  const Status loaded = LoadNameIndex();
  if (loaded != Status::kOk) return loaded;
  try {
    // Every block the name index gives for each name; a name's blocks are
    // taken in order, so the first that holds it holds its first record.
    std::vector<std::pair<uint64_t, size_t>> wants;  // (block, place in `names`)
    for (size_t k = 0; k < names.size(); ++k) {
      const uint32_t hash = FastqNameHash(names[k]) >> (32 - nameBits_);
      const auto first = std::lower_bound(nameHashes_.begin(), nameHashes_.end(), hash);
      for (auto it = first; it != nameHashes_.end() && *it == hash; ++it) {
        wants.emplace_back(nameBlocks_[static_cast<size_t>(it - nameHashes_.begin())], k);
      }
    }
    found.resize(names.size());
    const std::vector<uint64_t> blocks = BlocksOf(wants);
    auto want = wants.cbegin();
    // The keys are views into `names`, which outlives the map. Each key has a list of places
    // because a name may be asked for more than once.
    std::unordered_map<std::string_view, std::vector<size_t>> pending;  // names still sought in this block
    const Status status =
        DecodeInOrder(blocks, threads, [&](uint64_t b, const fastq::DecodedBlock& block) {
          pending.clear();
          for (; want != wants.cend() && want->first == b; ++want) {
            // Skips names that an earlier block already answered, so the first record in the file
            // wins.
            if (!found[want->second].found) pending[names[want->second]].push_back(want->second);
          }
          for (size_t r = 0; r < block.records.size() && !pending.empty(); ++r) {
            const fastq::ParsedRecord& p = block.records[r];
            const auto hit = pending.find(fastq::NameOf(std::string_view(block.text.data() + p.headerAt, p.headerLength)));
            if (hit == pending.end()) continue;
            for (const size_t k : hit->second) {
              found[k].found = true;
              found[k].number = entries_[b].firstRecord + r;
              Fill(block, r, found[k].record);
            }
            // Keeps a later record of the same name in this block from replacing the first, and
            // lets the loop end once nothing is sought.
            pending.erase(hit);
          }
          return Status::kOk;
        });
    if (status != Status::kOk) found.clear();
    return status;
  } catch (const std::bad_alloc&) {
    found.clear();
    return Status::kNoMemory;
  }
}

Status OpenFastqBuffer(const uint8_t* bytes, size_t size, FastqArchive& archive) {
  return archive.Open(BufferReadAt(bytes, size), size);
}

// `start` goes to the reader alone; Open counts its offsets from the archive's head, and `size` is
// the archive's length. The archive keeps the reader and uses it for later reads as well.
Status OpenFastqFile(int fd, uint64_t size, FastqArchive& archive, uint64_t start) {
  return archive.Open(FileReadAt(fd, start), size);
}

}  // namespace engine
