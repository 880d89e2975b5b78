// Writes the seed corpus of the fuzz targets from the example record types:
//   g++ -std=gnu++20 -I../include -I../../vesk-core/include make_seeds.cpp ../src/*.cpp \
//       ../../vesk-core/src/result.cpp -o /tmp/make_seeds && /tmp/make_seeds corpus
#include <cstdio>
#include <string>

#include "fuzz_common.hpp"

using namespace codec_fuzz;

namespace {

void put(const std::string& dir, const std::string& name, uint8_t selector, const std::vector<uint8_t>& body) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(selector, f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "corpus";
  Account a;
  a.version = 2;
  a.network = {1, 2, 3, 4, 5, 6, 7, 200};
  a.height = 1ull << 40;
  a.parents = {Hash{}};
  a.balance = ~u128(0);
  a.stake = 1500;
  a.value_e6 = -7;
  a.label = "a\"b\n\x01";
  a.root = Hash{};
  a.extensions = {Extension{7, {255, 0}}};
  Event e1 = Send{Hash{}, Hash{}, 1500, Hash{}, 1};
  Event e2 = HonorConferred{Hash{}, Order::Elefantordenen, 8, 30, 99, "T"};
  Mutation m1 = SetBalance{Hash{}, Hash{}, 5};
  Mutation m2 = PushEventHash{};
  Block b;
  b.at_height = 9;
  b.mutations = {m1, m2, SetMaster{}};
  b.events = {e1, e2, ValidatorJoined{}};
  Tx t = Unknown{};
  std::string j = root + "/json", m = root + "/msgpack", c = root + "/compact";
  put(j, "account", 0, to_json(a));
  put(j, "account_pretty", 0, to_json(a, true));
  put(j, "event_send", 1, to_json(e1));
  put(j, "event_honor", 1, to_json(e2));
  put(j, "mutation", 2, to_json(m1));
  put(j, "block", 3, to_json(b));
  put(j, "tx_unknown", 4, to_json(t));
  const std::string_view buffered = R"([1,-2,3.5e1,"\u00e9",{"k":[true,null]}])";
  put(j, "buffered", 5, std::vector<uint8_t>(buffered.begin(), buffered.end()));
  put(m, "account_named", 0, to_msgpack(a, Form::Named));
  put(m, "account_positional", 0, to_msgpack(a, Form::Positional));
  put(m, "event_named", 1, to_msgpack(e2, Form::Named));
  put(m, "event_positional", 1, to_msgpack(e1, Form::Positional));
  put(m, "mutation", 2, to_msgpack(m1, Form::Named));
  put(m, "block_named", 3, to_msgpack(b, Form::Named));
  put(m, "block_positional", 3, to_msgpack(b, Form::Positional));
  put(m, "scheme", 4, to_msgpack(Scheme::Ed25519Hot, Form::Named));
  put(m, "event_send_named", 1, to_msgpack(e1, Form::Named));
  put(m, "tx_send_named", 6, to_msgpack(Tx{Send{Hash{}, Hash{}, 7, Hash{}, 1}}, Form::Named));
  put(m, "tx_unknown_positional", 6, to_msgpack(t, Form::Positional));
  put(m, "order_named", 7, to_msgpack(Order::Elefantordenen, Form::Named));
  put(c, "account", 0, to_compact(a));
  put(c, "event", 1, to_compact(e2));
  put(c, "block", 2, to_compact(b));
  put(c, "mutation", 3, to_compact(m1));
  return 0;
}
