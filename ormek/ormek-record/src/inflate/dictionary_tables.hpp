#pragma once

#include "tables.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_record::pure::detail {

struct DictionaryTables {
  uint32_t id = 0;
  HufTable huf;
  // Built once with the dictionary, where its codes allow (has_huf2).
  HufTable2 huf2;
  bool has_huf2 = false;
  SeqTable ll, of, ml;
  uint32_t rep[3] = {1, 4, 8};
  vesk_core::ByteSpan content;
};

}  // namespace ormek_record::pure::detail
