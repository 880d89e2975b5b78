// Real processes: the chain search as a newcomer meets it on a producing node's API.
// After 300 blocks a fuzzy "block" query finds the block documents (ormek://block/{h})
// and the producer's hex, searched literally, finds its blocks with the matching line;
// the node killed with SIGKILL restarts and its index holds every height once, no gaps;
// a truncated index file is indexed again from 0 and gives the same answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>
#include <set>

#include "exe_support.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_devnet/devnet.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {
namespace {

using vesk_codec::JsonValue;

JsonValue parse(const std::string& text) {
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return v.ok() ? *v : JsonValue{};
}
const JsonValue& at(const JsonValue& v, const std::string& k) {
  static const JsonValue none;
  auto it = v.members.find(k);
  return it == v.members.end() ? none : it->second;
}

struct Hits {
  uint64_t total = 0;
  std::vector<std::string> urls;  // in answer order, every page
  std::map<std::string, std::string> line_text;
};

// Every page of a search (1,000 hits a page).
std::optional<Hits> search(uint16_t api, const std::string& query, bool fuzzy) {
  Hits h;
  for (uint64_t page = 1;; ++page) {
    auto body = test::http(api, "GET",
                           fmt::format("/v1/search?q={}&per_page=1000&page={}{}", query, page, fuzzy ? "&mode=fuzzy" : ""));
    if (!body) return std::nullopt;
    const JsonValue doc = parse(*body);
    if (!at(doc, "ok").boolean) return std::nullopt;
    const JsonValue& data = at(doc, "data");
    h.total = std::stoull(at(data, "total_results").text);
    for (const auto& r : at(data, "results").items) {
      const std::string url = at(r, "url").text;
      h.urls.push_back(url);
      if (at(r, "line_text").kind == JsonValue::Kind::String) h.line_text[url] = at(r, "line_text").text;
    }
    if (page >= std::stoull(at(data, "total_pages").text)) return h;
  }
}

uint64_t checkpoint(const fs::path& data_dir) {
  const std::string t = test::slurp(data_dir / "search-index" / "indexed-to-height");
  return t.empty() ? 0 : std::stoull(t);
}

TEST(DevnetSearch, BlocksFoundAcrossAKillAndALostIndex) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-search", 1, rng);
  ASSERT_TRUE(test::usable(o));
  o.extra_env.push_back({"ORMEK_PRODUCE_MS", "50"});
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok());
  const auto& node = net->nodes()[0];
  const uint16_t api = node.api_port;
  auto logs = [&] { return test::slurp(node.log); };

  // 300 blocks, indexed.
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(120), [&] { return checkpoint(node.data_dir) >= 300; })) << logs();
  const uint64_t cp = checkpoint(node.data_dir);
  EXPECT_NE(logs().find("\U0001f50e search index: indexed "), std::string::npos);

  auto fuzzy = search(api, "block", true);
  ASSERT_TRUE(fuzzy) << logs();
  EXPECT_GE(fuzzy->total, cp + 1);
  const std::set<std::string> fuzzy_urls(fuzzy->urls.begin(), fuzzy->urls.end());
  for (uint64_t h : {uint64_t{1}, cp / 2, cp}) EXPECT_TRUE(fuzzy_urls.count(fmt::format("ormek://block/{}", h))) << h;

  // The producer's blocks by its hex, each with the line holding it.
  std::string producer;
  std::set<std::string> by_producer;
  (void)ormek_chain_log::chain_log::ChainLog::replay(node.data_dir, [&](ormek_chain_log::block::Block&& b) {
    if (b.height() == 1) producer = vesk_core::hex_encode(vesk_core::ByteSpan(b.header.producer.data(), 32));
    if (b.height() <= cp && !producer.empty() &&
        vesk_core::hex_encode(vesk_core::ByteSpan(b.header.producer.data(), 32)) == producer)
      by_producer.insert(fmt::format("ormek://block/{}", b.height()));
  });
  ASSERT_FALSE(producer.empty());
  auto literal = search(api, producer, false);
  ASSERT_TRUE(literal);
  std::set<std::string> found;
  for (const auto& u : literal->urls) {
    const uint64_t h = std::stoull(u.substr(std::string("ormek://block/").size()));
    if (h <= cp) found.insert(u);
  }
  EXPECT_EQ(found, by_producer);
  for (const auto& [url, line] : literal->line_text) EXPECT_NE(line.find("producer " + producer), std::string::npos) << url;
  EXPECT_EQ(literal->line_text.size(), literal->urls.size());

  // Every height once and none missing: all documents by one literal text.
  auto every_height_once = [&](uint64_t upto) {
    auto all = search(api, "ORMEK+block+height", false);
    if (!all) return false;
    std::map<std::string, int> seen;
    for (const auto& u : all->urls) ++seen[u];
    for (const auto& [u, n] : seen) EXPECT_EQ(n, 1) << u;
    for (uint64_t h = 0; h <= upto; ++h)
      if (!seen.count(fmt::format("ormek://block/{}", h))) {
        ADD_FAILURE() << "height " << h << " missing of " << upto;
        return false;
      }
    return all->urls.size() == seen.size() && all->total == seen.size();
  };
  EXPECT_TRUE(every_height_once(cp));

  // SIGKILL, restart: the index comes back and goes on.
  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  const uint64_t before = checkpoint(node.data_dir);
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] { return checkpoint(node.data_dir) > before + 20; }))
      << logs();
  EXPECT_TRUE(every_height_once(checkpoint(node.data_dir)));

  // A truncated index file: the restarted node indexes from 0 and answers as before.
  net->signal(0, SIGTERM);
  EXPECT_EQ(net->wait(0), 0) << logs();
  const fs::path idx = node.data_dir / "search-index" / "vesk-search.idx";
  ASSERT_TRUE(fs::exists(idx));
  const uint64_t stopped_at = checkpoint(node.data_dir);
  fs::resize_file(idx, fs::file_size(idx) / 2);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] { return checkpoint(node.data_dir) > stopped_at; }))
      << logs();
  EXPECT_TRUE(every_height_once(checkpoint(node.data_dir)));
  auto again = search(api, producer, false);
  ASSERT_TRUE(again);
  std::set<std::string> found_again;
  for (const auto& u : again->urls)
    if (std::stoull(u.substr(std::string("ormek://block/").size())) <= cp) found_again.insert(u);
  EXPECT_EQ(found_again, by_producer);

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
