// The GGUF repair of the community model: some GGUF (version 3) model files declare one
// extra, last block for multi-token prediction, which the local model server reads as an
// ordinary layer and then refuses to load. `Plan::inspect` reads and checks a file's
// header, `Plan::drop_mtp` plans a copy without that block's tensors and with the block
// count lowered by one, and `Plan::reader` streams that copy: the rewritten header from
// memory, then the kept tensor data read in place from the source file. The copy is never
// written to disk here; the community build hashes it (`Plan::sha256_hex`) and uploads it
// through a reader.
//
// Threading: a plan is built and used on one thread (the model pull's). A planned plan never
// changes again; its rewritten header is shared read-only (reference counted) with every
// reader, and each reader owns its file handle and buffer, so readers of one plan may run
// one after another or at the same time without locks. No operation changes the source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::gguf_repair {

// One key-value entry of the header.
struct Kv {
  std::string key;
  uint32_t value_type = 0;
  uint64_t start = 0;  // file offset of the entry's first byte (the key's length)
  uint64_t end = 0;    // file offset just after the value
  // The value when it is an integer scalar that is not negative; none otherwise.
  std::optional<uint64_t> number;
};

// One tensor info of the header.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t tensor_type = 0;  // the tensor library's element type number, not interpreted
  uint64_t offset = 0;       // relative to the data start
};

// A source byte range that the repaired copy takes over unchanged.
struct Segment {
  uint64_t offset = 0;  // absolute offset in the source file
  uint64_t length = 0;
  bool operator==(const Segment&) const = default;
};

class RepairedReader;

// Everything known about one file and, once planned, its repair.
struct Plan {
  std::string path;
  std::vector<uint8_t> header;  // the source's bytes from its start to the end of the last tensor info
  std::vector<Kv> kvs;          // file order
  std::vector<Tensor> tensors;  // file order
  std::string arch;             // "general.architecture" (last entry; empty when absent or not a string)
  uint64_t alignment = 32;
  uint64_t data_start = 0;  // the header length raised to a multiple of the alignment
  uint64_t file_len = 0;
  uint64_t block_count = 0;           // "{arch}.block_count", 0 when absent or not a whole number
  uint64_t nextn_predict_layers = 0;  // "{arch}.nextn_predict_layers", likewise
  uint32_t version = 3;
  // Filled by drop_mtp.
  std::vector<std::string> dropped;              // left-out tensor names, file order
  std::vector<Segment> segments;                 // the kept data, in the copy's order
  std::shared_ptr<const std::vector<uint8_t>> new_header;  // with its fill; null until planned
  uint64_t total_len = 0;                        // the copy's length; 0 until planned

  // Reads and checks the header of the file at `path`. The plan has no repair planned. Every
  // error reads "{path}: {why}". Memory stays within the header (at most 256 MiB plus the
  // last field read) whatever the file holds.
  static vesk_core::Result<Plan, std::string> inspect(const std::string& path);

  // Takes the plan over and gives it back with the repair of the last block planned; on an
  // error the plan is gone. Only the architecture "qwen35" with exactly one declared MTP
  // layer is accepted.
  static vesk_core::Result<Plan, std::string> drop_mtp(Plan plan);

  // A new reader at the start of the repaired copy, with its own handle on the source file.
  // Refuses a plan without a planned repair. May be called any number of times.
  static vesk_core::Result<RepairedReader, std::string> reader(const Plan& plan);

  // Reads one whole repaired copy and answers its SHA-256 as 64 lower-case hex digits.
  // Progress goes to `status` as lines, at most once a quarter; `last_percent` is the
  // caller's counter of the last percentage reported (read and updated here).
  static vesk_core::Result<std::string, std::string> sha256_hex(const Plan& plan, uint64_t& last_percent,
                                                              const std::function<void(std::string)>& status);
};

// A byte stream over a repaired copy: header, then the segments in order, then the end.
// Movable, not copyable; owns its file handle.
class RepairedReader {
 public:
  RepairedReader(RepairedReader&&) noexcept;
  RepairedReader& operator=(RepairedReader&&) noexcept;
  RepairedReader(const RepairedReader&) = delete;
  RepairedReader& operator=(const RepairedReader&) = delete;
  ~RepairedReader();

  // Fills up to out.size() bytes and answers how many (0 at the end of the copy, or for an
  // empty `out`); short reads happen. An input/output error (a source that now ends early
  // gives "unexpected end of file") is answered as its text.
  vesk_core::Result<size_t, std::string> read(std::span<uint8_t> out);

 private:
  friend struct Plan;
  struct State;
  explicit RepairedReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ormek_top::gguf_repair
