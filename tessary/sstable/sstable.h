// The flavours of sorted-string table: what value each key carries and how
// the values of a block are written and read (layout: docs/format/sstable.md).
//
// A flavour names `Value`, `ValueReader` and, where tables of it are
// written, `ValueWriter`:
//   VoidSSTable   no value (the dictionaries of string and bytes columns)
//   RangeSSTable  a byte range (the column directory of a columnar file)
//   IndexSSTable  a block address (the entries of a version 2 index; read only)
#pragma once

#include "tessary/sstable/value.h"

namespace tessary::sstable {

struct VoidSSTable {
  using Value = VoidValue;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
};

struct RangeSSTable {
  using Value = ByteRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
};

struct IndexSSTable {
  using Value = BlockAddr;
  using ValueReader = BlockAddrValueReader;
};

}  // namespace tessary::sstable
