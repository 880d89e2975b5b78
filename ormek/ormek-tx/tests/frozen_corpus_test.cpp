// Frozen corpora: seeded transactions and events of every kind, with the BLAKE3 of their
// canonical JSON and of both MessagePack forms kept in checked-in files, so any change of
// bytes shows. Set ORMEK_REGEN_CORPUS=1 to rewrite the files (only after a deliberate
// format change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ormek_events/event_codec.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "seeded.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace {

using vesk_codec::Form;
using vesk_core::Bytes;

std::string b3(const Bytes& b) { return vesk_core::hex_encode(vesk_blake3::hash(b)); }

// Builds the text to be frozen, four samples for each kind in rising order. The seed, the loop
// order and the number of samples all shape the result, so changing one of them alters the frozen
// files even when no codec has changed.
template <class E, class Check>
std::string corpus_lines(size_t kinds, uint64_t seed, Check check) {
  std::ostringstream out;
  ormek_seeded::Rng rng{seed};
  for (size_t k = 0; k < kinds; ++k) {
    for (int n = 0; n < 4; ++n) {
      E e = ormek_seeded::seeded_variant<E>(rng, k);
      Bytes json = E::encode(e);
      Bytes named = vesk_codec::to_msgpack(e, Form::Named);
      Bytes positional = vesk_codec::to_msgpack(e, Form::Positional);
      // Every form reads back to the same value and re-encodes to the same bytes.
      for (Form f : {Form::Named, Form::Positional}) {
        const Bytes& mp = f == Form::Named ? named : positional;
        auto back = vesk_codec::from_msgpack<E>(mp);
        // The && keeps a failed read from being dereferenced, and the error message is fetched
        // only in that case.
        EXPECT_TRUE(back && *back == e) << k << "/" << n << (back ? "" : back.error().message);
        // EXPECT_TRUE lets the loop go on after a failed read, so this guard is needed before the
        // value is used again.
        if (back) {
          EXPECT_EQ(vesk_codec::to_msgpack(*back, f), mp);
        }
      }
      // The way JSON is read back differs between transactions and events, so the caller supplies
      // it. An ASSERT inside the check leaves only the check itself; the line below is still
      // written.
      check(e, json);
      // The sample number is left out: kind 0 gives four lines starting with "0", and three kinds
      // would give twelve lines in all.
      out << k << ' ' << b3(json) << ' ' << b3(named) << ' ' << b3(positional) << '\n';
    }
  }
  return out.str();
}

// Must be the caller's last step: the skip and the ASSERT below return from this helper only, not
// from the test that called it.
void compare_with_file(const std::string& name, const std::string& got) {
  std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + name;
  const char* regen = std::getenv("ORMEK_REGEN_CORPUS");
  // Only the exact value "1" rewrites; when the variable is unset, or set to "0" or "true", the
  // comparison runs.
  if (regen && std::string(regen) == "1") {
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the skip is reported. Binary mode here and in the read below keeps line ends as a
    // bare '\n' on every platform.
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << "missing " << path;
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(FrozenCorpus, Transactions) {
  std::string lines = corpus_lines<ormek_tx::OrmekTx>(ormek_tx::kTxKindCount, 0x6f726d656b2d7478ULL,
                                                      [](const ormek_tx::OrmekTx& tx, const Bytes& json) {
                                                        // Transactions are read through their own JSON
                                                        // parser, not the generic one that the events use,
                                                        // and must give back the same value and the same
                                                        // bytes.
                                                        auto back = ormek_tx::tx_json::parse_tx(json);
                                                        ASSERT_TRUE(back) << back.error().message;
                                                        EXPECT_EQ(*back, tx);
                                                        EXPECT_EQ(ormek_tx::OrmekTx::encode(*back), json);
                                                      });
  compare_with_file("frozen_tx_corpus.txt", lines);
}

TEST(FrozenCorpus, Events) {
  std::string lines = corpus_lines<ormek_events::OrmekEvent>(
      ormek_events::kEventKindCount, 0x6f726d656b2d6576ULL, [](const ormek_events::OrmekEvent& e, const Bytes& json) {
        auto back = vesk_codec::from_json<ormek_events::OrmekEvent>(json);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, e);
        EXPECT_EQ(ormek_events::OrmekEvent::encode(*back), json);
      });
  compare_with_file("frozen_event_corpus.txt", lines);
}

}  // namespace
