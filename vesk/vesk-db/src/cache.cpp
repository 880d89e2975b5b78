// Sharded byte-budget LRU of decoded blocks and index groups.
#include "vesk_db/cache.hpp"

#include <shared_mutex>
#include <string>

namespace vesk_db::cache {

uint64_t file_id_for(const std::filesystem::path& path) {
  // Never destroyed: background threads may still use it while the process exits.
  struct Registry {
    std::shared_mutex mu;
    std::unordered_map<std::string, uint64_t> ids;
  };
  static Registry* reg = new Registry();
  std::string key = path.lexically_normal().string();
  {
    std::shared_lock lk(reg->mu);
    auto it = reg->ids.find(key);
    if (it != reg->ids.end()) return it->second;
  }
  std::unique_lock lk(reg->mu);
  auto [it, inserted] = reg->ids.emplace(key, reg->ids.size() + 1);
  return it->second;
}

std::optional<SharedBuf> LruShard::get(const BlockKey& key) {
  std::lock_guard lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.data;
}

void LruShard::drop(std::unordered_map<BlockKey, Entry, BlockKeyHash>::iterator it) {
  const uint64_t len = it->second.data ? it->second.data->data.size() : 0;
  used_ = used_ > len ? used_ - len : 0;  // never below zero
  order_.erase(it->second.pos);
  map_.erase(it);
}

void LruShard::put(const BlockKey& key, SharedBuf data) {
  const uint64_t len = data ? data->data.size() : 0;
  if (len > capacity_) return;  // never cached
  std::lock_guard lk(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) drop(it);
  order_.push_front(key);
  map_.emplace(key, Entry{order_.begin(), std::move(data)});
  used_ += len;
  // The new entry is at the front and fits alone, so it is never its own victim.
  while (used_ > capacity_ && !order_.empty()) drop(map_.find(order_.back()));
}

size_t LruShard::invalidate_file(uint64_t file) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->first.file == file) {
      auto victim = it++;
      drop(victim);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

uint64_t LruShard::used() const {
  std::lock_guard lk(mu_);
  return used_;
}
size_t LruShard::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

BlockCache::BlockCache(uint64_t capacity, size_t shards) {
  size_t n = 1;
  while (n < shards) n <<= 1;
  for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<LruShard>(capacity / n));
}

std::optional<SharedBuf> BlockCache::get(const BlockKey& key) { return shard(key).get(key); }
void BlockCache::put(const BlockKey& key, SharedBuf data) { shard(key).put(key, std::move(data)); }
size_t BlockCache::invalidate_sst(const std::filesystem::path& path) { return invalidate_file(file_id_for(path)); }
size_t BlockCache::invalidate_file(uint64_t file) {
  size_t n = 0;
  for (auto& s : shards_) n += s->invalidate_file(file);
  return n;
}
uint64_t BlockCache::used() const {
  uint64_t u = 0;
  for (const auto& s : shards_) u += s->used();
  return u;
}
size_t BlockCache::size() const {
  size_t u = 0;
  for (const auto& s : shards_) u += s->size();
  return u;
}

}  // namespace vesk_db::cache
