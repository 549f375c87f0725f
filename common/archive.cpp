/*
 * Computes code widths and allocates and frees code-table entries.
 */
#include "common/archive.h"

#include <cmath>
#include <new>

int CodeWidth(int symbols) {
  // Five symbols exceed 1, 2 and 4 but not 8, giving 3.
  int bits = 0;
  while (static_cast<double>(symbols) > std::pow(2.0, bits)) ++bits;
  return bits;
}

SYM_TABLE* NewSymEntry() { return new (std::nothrow) SYM_TABLE{}; }

void ReleaseSymTable(SYM_TABLE*& head) {
  while (head != nullptr) {
    SYM_TABLE* next = head->Next;
    delete head;
    head = next;
  }
}
