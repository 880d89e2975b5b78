#include <stdexcept>

#include "vesk_search/string_map.hpp"

namespace vesk_search {

void HashSlots::insert(uint32_t h, uint32_t number) {
  if (2 * (size_ + 1) > places_.size()) grow();
  size_t i = h & mask();
  while (places_[i].number != kNone) i = (i + 1) & mask();
  places_[i] = Place{number, h};
  ++size_;
}

bool HashSlots::erase(uint32_t h, uint32_t number) {
  if (places_.empty()) return false;
  size_t i = h & mask();
  while (places_[i].number != number) {
    if (places_[i].number == kNone) return false;
    i = (i + 1) & mask();
  }
  // Backward shift: every later entry of the run that may sit in the hole moves into it,
  // so no look-up ever stops early at a hole.
  for (size_t j = (i + 1) & mask(); places_[j].number != kNone; j = (j + 1) & mask()) {
    const size_t home = places_[j].hash & mask();
    // j's entry may fill i when its home is not in (i, j], counting round the table.
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      places_[i] = places_[j];
      i = j;
    }
  }
  places_[i] = Place{};
  --size_;
  return true;
}

void HashSlots::grow() {
  if (places_.size() > (size_t(1) << 31)) throw std::length_error("HashSlots: too many entries");
  std::vector<Place> old = std::move(places_);
  places_.assign(old.empty() ? 16 : old.size() * 2, Place{});
  for (const Place& p : old) {
    if (p.number == kNone) continue;
    size_t i = p.hash & mask();
    while (places_[i].number != kNone) i = (i + 1) & mask();
    places_[i] = p;
  }
}

std::pair<uint32_t, bool> StringTable::insert(std::string_view s) {
  const uint32_t h = HashSlots::hash(s);
  const uint32_t found = slots_.find(h, [&](uint32_t n) { return at(n) == s; });
  if (found != kNone) return {found, false};
  if (size() >= kNone) throw std::length_error("StringTable: too many strings");
  const auto n = uint32_t(size());
  bytes_.append(s);
  ends_.push_back(bytes_.size());
  slots_.insert(h, n);
  return {n, true};
}

}  // namespace vesk_search
