// Generated FASTA files of every shape the sequence archive must restore:
// several records, line widths 50 to 80 with a short last line, empty
// records, soft-masked runs, N runs at the ends and inside, rare IUPAC
// letters, names with ':' and '*', descriptions, CR LF, no final newline,
// blank lines, '>' alone.
#ifndef VORN_TESTS_SUPPORT_FASTA_SHAPES_H
#define VORN_TESTS_SUPPORT_FASTA_SHAPES_H

#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

struct FastaShape {
  int records = 3;
  int minResidues = 0, maxResidues = 500;
  int minWidth = 50, maxWidth = 80;
  bool softMask = true;    // lowercase stretches
  bool nRuns = true;       // N runs at the ends and inside
  bool iupac = true;       // a few rare letters
  bool crlf = false;
  bool finalNewline = true;
  bool blankLines = false;  // a blank line after some records
  bool emptyRecord = false; // a record with a header and no lines
  bool bareHeader = false;  // a record whose header is '>' alone
};

// The residues of one record: ACGT with the shape's runs.
inline std::string Residues(std::mt19937& rng, const FastaShape& shape, size_t n) {
  static const char kBases[] = "ACGT";
  static const char kRare[] = "RYKMSWBDHV";
  std::string s(n, 'A');
  for (char& c : s) c = kBases[rng() % 4];
  if (n == 0) return s;
  if (shape.nRuns) {
    const size_t runs = 1 + rng() % 3;
    for (size_t r = 0; r < runs; ++r) {
      const size_t len = 1 + rng() % std::max<size_t>(1, n / 8);
      const size_t at = r == 0 ? 0 : r == 1 ? n - std::min(len, n) : rng() % n;
      for (size_t i = at; i < std::min(n, at + len); ++i) s[i] = 'N';
    }
  }
  if (shape.iupac) {
    for (size_t r = 0; r < 1 + n / 200; ++r) s[rng() % n] = kRare[rng() % 10];
  }
  if (shape.softMask) {
    for (size_t r = 0; r < 1 + n / 150; ++r) {
      const size_t at = rng() % n, len = 1 + rng() % 60;
      for (size_t i = at; i < std::min(n, at + len); ++i)
        s[i] = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]);
    }
  }
  return s;
}

inline std::string MakeFasta(const FastaShape& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string eol = shape.crlf ? "\r\n" : "\n";
  static const char* kNames[] = {"chr1", "chr:2", "seq*3", "scaffold_4", "x", "HLA-A*01:01"};
  std::string out;
  for (int r = 0; r < shape.records; ++r) {
    if (shape.bareHeader && r == 1) {
      out += ">" + eol;
    } else {
      out += ">" + std::string(kNames[r % 6]) + (r > 6 ? std::to_string(r) : "");
      if (r % 2 == 0) out += " a description, with words\tand a tab";
      out += eol;
    }
    if (shape.emptyRecord && r == 2) continue;
    const size_t n = static_cast<size_t>(shape.minResidues) +
                     rng() % static_cast<size_t>(shape.maxResidues - shape.minResidues + 1);
    const std::string s = Residues(rng, shape, n);
    const size_t width = static_cast<size_t>(shape.minWidth) +
                         rng() % static_cast<size_t>(shape.maxWidth - shape.minWidth + 1);
    for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
    if (shape.blankLines && r % 2 == 1) out += eol;
  }
  if (!shape.finalNewline && out.size() >= eol.size()) out.resize(out.size() - eol.size());
  return out;
}

}  // namespace testsupport

#endif  // VORN_TESTS_SUPPORT_FASTA_SHAPES_H
