/*
 * Makes zeroed list entries and frees whole lists in a loop, without recursion.
 */
#include "common/sym_table.h"

#include <new>

SYM_TABLE* NewSymEntry() { return new (std::nothrow) SYM_TABLE{}; }

void ReleaseSymTable(SYM_TABLE*& head) {
  while (head != nullptr) {
    SYM_TABLE* next = head->Next;
    delete head;
    head = next;
  }
}
