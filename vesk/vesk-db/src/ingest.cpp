// Bulk ingest: a ready-made table image installed as the newest level-0 table,
// bypassing the WAL and the memtable.
#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "engine.hpp"
#include "vesk_db/block.hpp"
#include "vesk_db/ingest.hpp"
#include "vesk_core/env.hpp"

namespace vesk_db {
namespace ingest {

bool sst_ingest_enabled() {
  const auto v = vesk_core::env_get("ORMEK_DB_SST_INGEST");
  if (!v) return false;
  const std::string& s = *v;
  return s == "1" || s == "on" || s == "yes" || s == "true" || s == "TRUE";
}

namespace {

template <class Pairs>
DbResult<Bytes> build_image(const Pairs& pairs) {
  auto shape = bloom_shape(pairs.size());
  std::vector<uint64_t> bloom(shape.words, 0);
  block::SstBuilder b;
  for (const auto& [k, v] : pairs) {
    b.add(k, v);
    bloom_add(bloom, shape.k, BloomProbe::of(k));
  }
  auto body = VESK_TRY(b.finish());
  Bytes out(kSstMagic, kSstMagic + 4);
  out.reserve(kV3HeaderFixed + 8 * bloom.size() + body.size());
  out.push_back(uint8_t(kSstVersion));
  out.push_back(0);
  vesk_core::append_le64(out, pairs.size());
  vesk_core::append_le32(out, uint32_t(shape.k));
  vesk_core::append_le32(out, uint32_t(8 * bloom.size()));
  for (uint64_t w : bloom) vesk_core::append_le64(out, w);
  vesk_core::append_le64(out, body.size());
  vesk_core::append(out, body);
  return out;
}

}  // namespace

DbResult<Bytes> build_sorted_sst_bytes(const std::vector<std::pair<Bytes, Bytes>>& pairs) { return build_image(pairs); }

DbResult<Bytes> build_sorted_sst_spans(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) {
  return build_image(pairs);
}

void sweep_stale_tmp(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() > 7 && name.rfind("vesk_", 0) == 0 && name.size() >= 8 &&
        name.compare(name.size() - 8, 8, ".sst.tmp") == 0) {
      ::unlink((dir / name).c_str());
    }
  }
  ::closedir(d);
}

}  // namespace ingest

DbResult<uint64_t> Database::install_sorted_sst(ByteSpan image) {
  if (image.size() < 22 || std::memcmp(image.data(), kSstMagic, 4) != 0) {
    return Err(std::string("install_sorted_sst: not a vesk-db SST image (bad magic/length)"));
  }
  uint64_t number;
  {
    std::unique_lock lk(s_->mu);
    number = ++s_->inner.seq;
    s_->inner.last_table_number = number;
  }
  const auto final_path = s_->dir / sst_file_name(0, number);
  const auto tmp = sst_tmp_path(final_path);
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Err("ingest create tmp " + tmp.string() + ": " + os_error_text(errno));
    io::Fd guard(fd);
    if (int e = io::write_all(fd, image.data(), image.size())) return Err("ingest write tmp: " + os_error_text(e));
    if (::fsync(fd) != 0) return Err("ingest fsync tmp: " + os_error_text(errno));
  }
  {
    // A log that still holds records of a flushed table would replay them above this
    // table after a restart, hiding its newer values: it is first rewritten from the
    // memtables, or the ingest is refused.
    std::unique_lock lk(s_->mu);
    if (s_->inner.wal_holds_flushed) {
      auto r = rewrite_wal_from_memtables(*s_);
      if (!r.ok() || s_->inner.wal_holds_flushed) {
        ::unlink(tmp.c_str());
        return Err(r.ok() ? std::string("ingest: the log could not be replaced") : std::move(r).error());
      }
    }
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err("ingest rename " + final_path.string() + ": " + os_error_text(e));
  }
  {
    std::unique_lock lk(s_->mu);
    ++s_->inner.level0_installs;
  }
  io::fsync_dir(s_->dir);
  invalidate_sst_paths();
  bool defer;
  {
    std::shared_lock lk(s_->mu);
    defer = s_->inner.defer_compaction;
  }
  if (defer) {
    auto all = VESK_TRY(list_ssts_leveled(s_->dir));
    if (all.size() > 64) {
      std::lock_guard lk(s_->compact_lock);
      VESK_TRY_VOID(compact_inner());
    }
  }
  return number;
}

bool Database::memtable_holds_any(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) const {
  std::shared_ptr<MemTable> mem, imm;
  s_->memtables(&mem, &imm);
  for (const auto& m : {mem, imm}) {
    if (!m || m->empty()) continue;
    for (const auto& kv : pairs)
      if (m->get(kv.first)) return true;  // found: at most one value copied
  }
  return false;
}

DbResult<void> Database::ingest_sorted_bodies(const std::vector<std::pair<Bytes, Bytes>>& pairs) {
  if (pairs.empty()) return {};
  auto image = VESK_TRY(ingest::build_sorted_sst_bytes(pairs));
  VESK_TRY(install_sorted_sst(image));
  return {};
}

DbResult<void> Database::ingest_sorted_spans(const std::vector<std::pair<ByteSpan, ByteSpan>>& pairs) {
  if (pairs.empty()) return {};
  auto image = VESK_TRY(ingest::build_sorted_sst_spans(pairs));
  VESK_TRY(install_sorted_sst(image));
  return {};
}

}  // namespace vesk_db
