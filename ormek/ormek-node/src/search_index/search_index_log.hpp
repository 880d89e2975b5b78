// The indexer's reading of chain.log: the records of heights from..=to, in log order,
// each decoded with its document built. Records below `from` are passed over by their
// probed height (only their first 256 bytes read); a record probed above `to` ends the
// reading. Decoding and document building run on the TBB pool a chunk at a time, and the
// blocks come back in log order; the first record that is cut short or does not decode
// ends the reading, the blocks before it kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ormek_node/search_index/search_index.hpp"

namespace ormek_node::search_index::detail {

struct LogDocument {
  uint64_t height = 0;
  Document document;
};

enum class LogRead { Done, NoLog, Failed };

struct LogReadResult {
  LogRead status = LogRead::Done;
  std::string error;  // Failed: "open chain.log: ..." or "seek chain.log: ..."
};

// `on_chunk` gets the documents of consecutive blocks in log order; false stops the read.
LogReadResult read_log_documents(const std::filesystem::path& data_dir, uint64_t from, uint64_t to,
                                 const std::function<bool(std::vector<LogDocument>&)>& on_chunk);

}  // namespace ormek_node::search_index::detail
