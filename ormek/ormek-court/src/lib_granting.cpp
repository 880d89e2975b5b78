// Granting disclosure orders: a spend key never, a court-order disclosure only on a decided
// case, otherwise a majority of a panel of three drawn for the order id.
#include <algorithm>
#include <array>
#include <limits>

#include <vesk_core/text.hpp>

#include "ormek_court/lib.hpp"

namespace ormek_court {

namespace {

// Shared by the docket event and the returned error, so the record and the caller get the same
// wording.
constexpr std::string_view kSpendRefusal = "a spend key is not disclosable by any Order, panel, or vote";
constexpr std::string_view kCourtOrderRefusal = "a CourtOrder disclosure needs a decided case";
// Sets the seats drawn, the size of the `voted` table and the majority threshold together.
constexpr uint32_t kOrderPanel = 3;

}  // namespace

// Returns the id of the stored order. The two refusals on constitutional grounds, spend keys and
// undecided cases, are written to the docket; the other failures return without an event.
SupremeCourt::Result<Hash32> SupremeCourt::order_disclosure(const DisclosureRequest& request,
                                                            const std::optional<Hash32>& case_id,
                                                            std::span<const Vote> votes, uint64_t issued_height,
                                                            uint64_t issued_ts) {
  using vesk_core::Err;
  if (!vesk_core::is_valid_utf8(request.jurisdiction.country)) return Err(CourtError::bad_text("country"));
  if (!vesk_core::is_valid_utf8(request.jurisdiction.authority)) return Err(CourtError::bad_text("authority"));
  if (!vesk_core::is_valid_utf8(request.reason)) return Err(CourtError::bad_text("reason"));

  // The larger time minus the smaller, because unsigned subtraction the wrong way round would
  // wrap: 100 and 130 give 30 in either order. A gap equal to the limit is still accepted.
  const uint64_t skew = request.requested_ts > issued_ts ? request.requested_ts - issued_ts
                                                          : issued_ts - request.requested_ts;
  if (skew > disclosure::kRequestClockSkewSecs) return Err(CourtError::request_time(request.requested_ts, issued_ts));

  // Needed this early because refusal events carry the id and the panel is drawn from it. Height
  // and time are part of it, so voters must be chosen for exactly these values.
  const Hash32 id = disclosure::order_id(request, issued_height, issued_ts);
  if (request.key_kind == KeyKind::Spend) {
    docket_.append(issued_height,
                   events::DisclosureRefused{id, Article::SpendKeysNeverLeave, std::string(kSpendRefusal)});
    return Err(CourtError::refused(Article::SpendKeysNeverLeave, std::string(kSpendRefusal)));
  }
  // Equal heights pass, giving a scope of a single height.
  if (request.scope.to_height < request.scope.from_height) {
    return Err(CourtError::of(DisclosureError::empty_scope()));
  }
  if (request.purpose == Purpose::CourtOrder) {
    const Case* c = case_id ? register_.find_case(*case_id) : nullptr;
    // A case on appeal does not qualify until decide_appeal makes it Final. Other purposes skip
    // this test, though a case id they supply is still stored with the order.
    const bool decided = c != nullptr && (c->status == CaseStatus::Decided || c->status == CaseStatus::Final);
    if (!decided) {
      docket_.append(issued_height, events::DisclosureRefused{id, Article::NoDisclosureWithoutOrder,
                                                              std::string(kCourtOrderRefusal)});
      return Err(CourtError::refused(Article::NoDisclosureWithoutOrder, std::string(kCourtOrderRefusal)));
    }
  }

  auto drawn = bench_.select_panel(id, kOrderPanel);
  if (!drawn.ok()) return Err(CourtError::of(std::move(drawn).error()));
  std::vector<Hash32> panel = std::move(drawn).value();

  std::array<bool, kOrderPanel> voted{};
  uint32_t yes = 0, voters = 0;
  for (const Vote& v : votes) {
    const auto it = std::find(panel.begin(), panel.end(), v.wallet);
    if (it == panel.end()) return Err(CourtError::of(RulingError::not_on_panel(v.wallet)));
    bool& seen = voted[static_cast<size_t>(it - panel.begin())];
    // One vote per seat: a second vote from the same wallet gets the same error as a vote from
    // outside the panel.
    if (seen) return Err(CourtError::of(RulingError::not_on_panel(v.wallet)));
    seen = true;
    ++voters;
    if (v.yes) ++yes;
  }
  // All three seats must vote, and two must say yes: 2 * 2 = 4 exceeds 3, while 2 * 1 = 2 does
  // not. Two yes votes with the third missing are refused.
  if (voters != kOrderPanel || 2 * yes <= kOrderPanel) return Err(CourtError::no_majority(yes, kOrderPanel));

  DisclosureOrder order;
  order.id = id;
  order.request = request;
  order.case_id = case_id;
  order.issued_height = issued_height;
  order.issued_ts = issued_ts;
  order.expires_ts = disclosure::expiry_of(request, issued_ts);
  order.panel = std::move(panel);
  order.votes_for = yes;
  order.minimization = disclosure::minimization_for(request.purpose);

  const uint64_t subjects = request.scope.subjects.size();
  docket_.append(issued_height,
                 events::DisclosureOrdered{
                     id, request.jurisdiction.country + "/" + request.jurisdiction.authority, request.purpose,
                     static_cast<uint32_t>(std::min<uint64_t>(subjects, std::numeric_limits<uint32_t>::max())),
                     request.scope.from_height, request.scope.to_height, order.expires_ts, yes, kOrderPanel});
  // Moved in last, since the docket event above still reads the order's expiry.
  orders_.insert_or_assign(id, std::move(order));
  return id;
}

}  // namespace ormek_court
