// The court's append-only record: every act is one CourtEvent in a DocketEntry whose leaf
// chains to the previous entry's leaf; the Merkle root of the leaves is the docket root.
// Indexes by case, by disclosure order and by every wallet an event names.
//
// No lock: the court (the owner) serialises append against everything else; the queries
// only read and may run together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>

#include "ormek_court/bench.hpp"
#include "ormek_court/constitution.hpp"
#include "ormek_court/disclosure.hpp"
#include "ormek_court/ruling.hpp"

namespace ormek_court {

using vesk_core::Hash32;
class CourtJson;

// Event variants, fields in their encoding order. `case_id` is written as "case".
namespace events {
struct CaseFiled {
  Hash32 case_id, plaintiff;
  std::optional<Hash32> defendant;
  Article article;
  std::string claim;
};
struct EvidenceAdmitted {
  Hash32 case_id;
  uint64_t height;
  uint32_t index;
  Hash32 leaf;
  uint8_t tag;
  bool proven;
};
struct HearingHeld {
  Hash32 case_id;
  std::vector<Hash32> panel;
  Hash32 presiding;
};
struct RulingIssued {
  Hash32 case_id, ruling;
  Verdict verdict;
  Article article;
  uint32_t votes_for, votes_against;
  std::vector<Hash32> cites;
};
struct AppealFiled {
  Hash32 case_id, appellant, of_ruling;
};
struct AppealDecided {
  Hash32 case_id, ruling;
  Verdict verdict;
  uint32_t votes_for, bench;
};
struct PrecedentSet {
  Hash32 ruling;
  Article article;
  std::string holding;
};
struct PrecedentOverruled {
  Hash32 ruling, by;
  uint32_t votes_for, bench;
};
struct JusticeAppointed {
  Hash32 justice;
  Rank rank;
};
struct Promoted {
  Hash32 justice;
  Rank from, to;
  uint32_t votes_for, electorate;
};
struct Recused {
  Hash32 justice, case_id;
  std::string reason;
};
struct ExamSat {
  Hash32 candidate;
  Course course;
  uint16_t score_bps;
  bool passed;
};
struct CredentialConferred {
  Hash32 holder;
  Credential credential;
  std::string source;
};
struct DisclosureOrdered {
  Hash32 order;
  std::string jurisdiction;
  Purpose purpose;
  uint32_t subjects;
  uint64_t from_height, to_height, expires_ts;
  uint32_t votes_for, panel;
};
struct DisclosureExported {
  Hash32 order, packet_root;
  uint32_t records, redacted_fields, viewing_grants;
};
struct DisclosureRefused {
  Hash32 order;
  Article article;
  std::string reason;
};
struct DisclosureRevoked {
  Hash32 order;
  std::string reason;
};
struct ContemptRecorded {
  Hash32 wallet, case_id;
  std::string reason;
};
struct Superseded {
  uint64_t seq;
  std::string reason;
};
struct HonourConferred {
  std::string order, rank;
  Hash32 recipient;
  std::string citation;
  Hash32 conferred_by;
  uint32_t approvals;
  bool operator_cosigned;
};
}  // namespace events

// One court act. The variant's index is the event kind's number (0 = CaseFiled .. 19).
struct CourtEvent {
  using Variant = std::variant<events::CaseFiled, events::EvidenceAdmitted, events::HearingHeld,
                               events::RulingIssued, events::AppealFiled, events::AppealDecided,
                               events::PrecedentSet, events::PrecedentOverruled, events::JusticeAppointed,
                               events::Promoted, events::Recused, events::ExamSat, events::CredentialConferred,
                               events::DisclosureOrdered, events::DisclosureExported, events::DisclosureRefused,
                               events::DisclosureRevoked, events::ContemptRecorded, events::Superseded,
                               events::HonourConferred>;
  Variant v;

  CourtEvent() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, CourtEvent> && std::is_constructible_v<Variant, T &&>)
  CourtEvent(T&& e) : v(std::forward<T>(e)) {}  // NOLINT: every variant converts implicitly

  // The JSON "kind": the variant name.
  std::string_view kind() const noexcept;
  // The canonical bytes: one compact court-JSON object, "kind" first, then the fields.
  std::string encode() const;
  // The same object written into `w` (encode() is exactly these bytes).
  void write_json(CourtJson& w) const;
  // The wallets the event names, in field order, duplicates kept.
  std::vector<Hash32> wallets() const;
  // The case id it is indexed under, if its variant is indexed by case.
  std::optional<Hash32> case_key() const;
  // The disclosure order id it is indexed under, if any.
  std::optional<Hash32> order_key() const;
};

struct DocketEntry {
  uint64_t seq = 0;
  uint64_t ts = 0;
  CourtEvent event;
  Hash32 prev{};
  Hash32 leaf{};

  // BLAKE3("ormek-court/docket" || prev || seq u64 LE || ts u64 LE || encode(event)).
  static Hash32 compute_leaf(const Hash32& prev, uint64_t seq, uint64_t ts, const CourtEvent& event);
};

// The entries in seq order, kept in blocks of a fixed number of entries: an append never
// moves an entry (nothing is copied as the docket grows and each page is written once),
// and a reference to an entry stays valid while the docket lives.
class DocketEntries {
 public:
  static constexpr size_t kBlock = 2048;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DocketEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const DocketEntry*, DocketEntry*>;
    using reference = std::conditional_t<Const, const DocketEntry&, DocketEntry&>;
    using Owner = std::conditional_t<Const, const DocketEntries, DocketEntries>;

    Iter() = default;
    Iter(Owner* owner, size_t i) : owner_(owner), i_(i) {}
    reference operator*() const { return (*owner_)[i_]; }
    pointer operator->() const { return &(*owner_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* owner_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const DocketEntry& operator[](size_t i) const noexcept { return blocks_[i / kBlock][i % kBlock]; }
  DocketEntry& operator[](size_t i) noexcept { return blocks_[i / kBlock][i % kBlock]; }
  const DocketEntry& back() const noexcept { return (*this)[size_ - 1]; }
  DocketEntry& back() noexcept { return (*this)[size_ - 1]; }
  Iter<true> begin() const noexcept { return {this, 0}; }
  Iter<true> end() const noexcept { return {this, size_}; }
  Iter<false> begin() noexcept { return {this, 0}; }
  Iter<false> end() noexcept { return {this, size_}; }

  template <class... Args>
  DocketEntry& emplace_back(Args&&... args) {
    make_room();
    DocketEntry& e = blocks_.back().emplace_back(DocketEntry{std::forward<Args>(args)...});
    ++size_;
    return e;
  }

 private:
  void make_room();

  // Every block but the last holds kBlock entries; each has room for kBlock.
  std::vector<std::vector<DocketEntry>> blocks_;
  size_t size_ = 0;
};

// The first break verify_chain finds: the entry's position and "seq", "prev link" or "leaf".
struct ChainBreak {
  uint64_t position;
  std::string_view what;
  friend bool operator==(const ChainBreak&, const ChainBreak&) = default;
};

class Docket {
 public:
  // Appends the event with the caller's time mark (stored, never interpreted) and returns
  // its seq. Never fails.
  uint64_t append(uint64_t ts, CourtEvent event);

  // Re-encodes and re-hashes every entry; the first break in seq, prev link, leaf order.
  vesk_core::Result<void, ChainBreak> verify_chain() const;
  // Court Merkle root of the leaves in seq order (zero bytes when empty).
  Hash32 root() const;

  // Entries indexed under the key, ascending seq (a wallet named twice by one event is
  // listed twice). Pointers stay valid while the docket lives.
  std::vector<const DocketEntry*> by_case(const Hash32& case_id) const;
  std::vector<const DocketEntry*> by_order(const Hash32& order) const;
  std::vector<const DocketEntry*> by_wallet(const Hash32& wallet) const;
  // Entries per kind name, kinds in byte-wise order; kinds never seen are absent.
  std::map<std::string, uint32_t, std::less<>> histogram() const;

  const DocketEntries& entries() const noexcept { return entries_; }
  size_t size() const noexcept { return entries_.size(); }

  // Tests only: tampering with stored entries to exercise verify_chain.
  DocketEntries& entries_for_tampering() noexcept { return entries_; }

 private:
  // Byte-wise order of the keys, decided by their first eight bytes unless those tie.
  struct KeyLess {
    bool operator()(const Hash32& a, const Hash32& b) const noexcept;
  };
  using Index = std::map<Hash32, std::vector<uint64_t>, KeyLess>;
  std::vector<const DocketEntry*> lookup(const Index& index, const Hash32& key) const;

  DocketEntries entries_;
  Index by_case_;
  Index by_wallet_;
  Index by_order_;
};

}  // namespace ormek_court
