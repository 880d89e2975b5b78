// The court's twelve Articles, compiled in and fixed: their order, numerals and texts,
// and the constitution hash that binds them into the court root and every seal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <vesk_core/bytes.hpp>

namespace ormek_court {

using vesk_core::Hash32;

enum class Article : uint8_t {
  PrivacyByDefault,
  NoDisclosureWithoutOrder,
  SpendKeysNeverLeave,
  Minimization,
  EveryRecordProven,
  RightOfAppeal,
  PrecedentBinds,
  PromotionByDeeds,
  SupersedeNeverDelete,
  FailLoud,
  OrdersExpire,
  MoneyOnlyByVote,
};

// All twelve, in constitutional order.
inline constexpr std::array<Article, 12> kArticles = {
    Article::PrivacyByDefault,     Article::NoDisclosureWithoutOrder, Article::SpendKeysNeverLeave,
    Article::Minimization,         Article::EveryRecordProven,        Article::RightOfAppeal,
    Article::PrecedentBinds,       Article::PromotionByDeeds,         Article::SupersedeNeverDelete,
    Article::FailLoud,             Article::OrdersExpire,             Article::MoneyOnlyByVote,
};

inline constexpr uint32_t kConstitutionVersion = 3;

// Position from 1 ("number"), the Roman numeral, the variant name (its JSON form) and the
// exact text. All static strings.
constexpr uint8_t article_number(Article a) noexcept { return static_cast<uint8_t>(static_cast<uint8_t>(a) + 1); }
std::string_view article_numeral(Article a) noexcept;
std::string_view article_name(Article a) noexcept;
std::string_view article_text(Article a) noexcept;
// "Art. " and the numeral, the form every refusal under an Article starts with.
std::string article_display(Article a);

// The 1,095 bytes hashed: "ormek-court/constitution/v", the version u32 LE, then per
// Article its number as one byte and its text.
std::string constitution_hash_input();
// Plain BLAKE3 of constitution_hash_input(); computed once.
const Hash32& constitution_hash() noexcept;
// The same 32 bytes as 64 lower-case hex digits.
std::string constitution_hash_hex();

}  // namespace ormek_court
