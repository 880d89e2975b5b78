// Setting the node's chain data aside (a re-sync, a damaged block file) and the switch
// between light and full mode.
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/startup_util.hpp"

namespace ormek_top::own_node {

namespace {

// Guards the handle and its done flag, which are replaced together. The flag is needed because a
// std::thread stays joinable after its function returns and cannot say whether it has finished.
std::mutex g_stopping_mu;
std::optional<std::thread> g_stopping;
// Set by the stop thread as its last step: a handle whose thread has finished.
std::shared_ptr<std::atomic<bool>> g_stopping_done;

std::string unix_secs() { return std::to_string(static_cast<uint64_t>(std::time(nullptr))); }

// Renames `from` to `to`, up to 11 attempts 500 ms apart; the last error when all fail.
std::error_code rename_with_retries(const fs::path& from, const fs::path& to) {
  // The first attempt is immediate, so a lasting failure blocks the caller for about 5 s (10 waits
  // of 500 ms). Success returns an empty code, which callers test as false.
  std::error_code ec;
  for (int attempt = 0; attempt < 11; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::rename(from, to, ec);
    if (!ec) return ec;
  }
  return ec;
}

// Needs the fresh chain folder to exist already. A failed rename is not reported and leaves the
// history in the copy set aside.
void carry_mining_history(const fs::path& target, const fs::path& chain) {
  std::error_code ec;
  if (fs::is_directory(target / "mining-history", ec)) fs::rename(target / "mining-history", chain / "mining-history", ec);
}

// Adds up file sizes without following links. listed turns false only when the folder itself
// cannot be opened, which tells that case from an empty folder; a walk that breaks off later
// returns the sum so far.
uint64_t tree_bytes(const fs::path& dir, bool& listed) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) {
    listed = false;
    return 0;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) total += it->file_size(ec);
    else if (fs::is_symlink(st)) total += it->path().native().size();  // a link's own size: its target text
  }
  listed = true;
  return total;
}

}  // namespace

// Gives back the chain path itself when there is no folder to move, else the path of the copy.
// Copies named "dezuro.damaged-" do not match the prefix and are left alone.
vesk_core::Result<fs::path, std::string> move_chain_aside(const fs::path& data_dir) {
  const fs::path chain = data_dir / "dezuro";
  std::error_code ec;
  if (!fs::is_directory(chain, ec)) return chain;
  std::vector<fs::path> old;
  // Listed before the rename, so an unreadable data folder ends the call with the chain still in
  // place.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("dezuro.old-", 0) == 0 && it->is_directory(ec)) old.push_back(it->path());
  }
  if (ec) return vesk_core::Err(ec.message());
  const fs::path target = data_dir / ("dezuro.old-" + unix_secs());
  if (auto e = rename_with_retries(chain, target)) return vesk_core::Err(e.message());
  // Older copies go only once the current one is safely aside.
  for (const auto& p : old) {
    // Names have one-second resolution, so a listed folder can bear the target's name; if the
    // rename replaced it while empty, that path now holds the current copy.
    if (p == target) continue;
    // A copy that cannot be removed is no failure: ec is overwritten below, and the next call
    // lists the copy again.
    fs::remove_all(p, ec);
  }
  fs::create_directories(chain, ec);
  if (ec) return vesk_core::Err(ec.message());
  carry_mining_history(target, chain);
  return target;
}

// Unlike move_chain_aside, it treats a missing chain folder as an error and deletes no earlier
// copies.
vesk_core::Result<fs::path, std::string> set_damaged_chain_aside(const fs::path& data_dir, std::string_view said) {
  const fs::path chain = data_dir / "dezuro";
  std::error_code ec;
  if (!fs::is_directory(chain, ec)) return vesk_core::Err(std::string("there is no chain data folder to set aside"));
  bool listed = true;
  const uint64_t bytes = tree_bytes(chain, listed);
  // The rename frees nothing, so a second chain of the same size must fit beside the first: a 40
  // GB folder asks for 40 GB plus kGiB. An unlisted folder asks for kGiB alone, and an unknown
  // free figure skips the test.
  const uint64_t needed = (listed ? bytes : 0) + disk_guard::kGiB;
  if (auto free = disk_guard::measured_free(data_dir); free && *free < needed)
    return vesk_core::Err(fmt::format("{:.1f} GB free, and syncing again needs about {:.1f} GB beside the kept copy",
                                      static_cast<double>(*free) / 1e9, static_cast<double>(needed) / 1e9));
  const fs::path target = data_dir / ("dezuro.damaged-" + unix_secs());
  if (auto e = rename_with_retries(chain, target))
    return vesk_core::Err(fmt::format("could not rename {}: {}", chain.string(), e.message()));
  {
    // Written into the renamed copy, so the reason stays with the data. A failed write does not
    // stop the call.
    std::ofstream why(target / "WHY.txt", std::ios::binary | std::ios::trunc);
    why << "set aside by ormek-top " << kVersion << " — the node refused this block file:\n" << said << "\n";
  }
  fs::create_directories(chain, ec);
  if (ec) return vesk_core::Err(fmt::format("could not make a fresh {}: {}", chain.string(), ec.message()));
  carry_mining_history(target, chain);
  return target;
}

// Depends on the exact wording of the message; with filled false the text is not searched.
bool damaged_block_file(std::string_view text, bool filled) {
  return filled && text.find("do not form a record") != std::string_view::npos;
}

// The same tests as toggle_light_mode makes: true means a toggle now would take its stopping
// branch.
bool light_mode_stops_node() { return !env_choice() && hosting(); }

// Hosting decides the direction, not the saved mode. A choice from the environment returns before
// anything is written.
std::string toggle_light_mode() {
  if (env_choice())
    return "your node is set by ORMEK_TOP_NODE in this program's environment — remove it to switch with [F]";
  if (hosting()) {
    write_mode("light");
    startup_util::persist_sync_mode("light");
    auto host = take_host();
    if (host) {
      host->raise_stop();
      status::set_phase(0);
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Stopping may take up to 30 s, so it runs apart from the caller. The host is destroyed
      // before done is set, so a reader that sees true knows the old host is gone.
      std::thread t([h = std::shared_ptr<NodeHost>(std::move(host)), done]() mutable {
        pthread_setname_np(pthread_self(), "own-node-stop");
        h->stop(std::chrono::seconds(30));
        h.reset();
        done->store(true);
      });
      std::lock_guard l(g_stopping_mu);
      // Assigning over a joinable std::thread ends the process, so an earlier handle is let go
      // first.
      if (g_stopping && g_stopping->joinable()) g_stopping->detach();
      g_stopping = std::move(t);
      g_stopping_done = done;
    }
    return "◇ LIGHT MODE — your node stops (its data is kept). ormek-top mines and watches the network with its quick "
           "tip check, holding no chain. [F] again = full node";
  }
  write_mode("full");
  std::optional<std::thread> pending;
  std::shared_ptr<std::atomic<bool>> done;
  {
    std::lock_guard l(g_stopping_mu);
    // Taken out under the lock so that the join happens outside it. A moved-from optional still
    // holds an empty thread, hence the reset.
    pending = std::move(g_stopping);
    g_stopping.reset();
    done = std::move(g_stopping_done);
  }
  if (pending && done && !done->load()) {
    // Waits for the old host on another thread, so the caller returns at once and the new node
    // does not start while the old one is stopping.
    std::thread([t = std::move(*pending)]() mutable {
      // Linux takes thread names of at most 15 bytes, and this one has exactly 15.
      pthread_setname_np(pthread_self(), "own-node-restar");
      if (t.joinable()) t.join();
      screen_start();
    }).detach();
    return "◆ FULL NODE — your node starts as soon as the old one has finished stopping (a few seconds); it resumes "
           "where it stopped. [F] again = light mode";
  }
  // The stop thread has set its flag or there is none pending, so this join is brief; destroying a
  // joinable handle would end the process.
  if (pending && pending->joinable()) pending->join();
  screen_start();
  return "◆ FULL NODE — your node starts and checks every block itself; it resumes where it stopped. [F] again = light "
         "mode";
}

}  // namespace ormek_top::own_node
