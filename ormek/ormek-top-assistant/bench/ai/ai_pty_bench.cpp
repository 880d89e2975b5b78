// ormek-top-ai-pty-bench: how long an answer's piece takes from the model server to the
// dashboard's screen. The model-server stand-in streams one answer of `--tokens` pieces at
// 200 a second (5 ms apart) and logs the steady-clock time each line left it; the real
// dashboard (`ormek-top --tui`, tab 5) runs on a pseudo-terminal of this program's own
// (200 x 60), which reads every byte written to it and stamps the moment each piece's text
// appears. Latency = seen - sent per piece; p50, p99 and max over all of them (goal: p99 <
// 20 ms). A plain main; exits 1 with "ERROR OCCURRED" when the run cannot be made.
//   ormek-top-ai-pty-bench [--tokens N] [--rounds R]
#include "stamped.hpp"

using namespace ormek_top::bench_ai;

int main(int argc, char** argv) {
  size_t tokens = 200, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tokens") tokens = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (tokens == 0 || tokens > 99999 || rounds == 0) fail("--tokens 1..99999, --rounds >= 1");
  const fs::path dir = fs::temp_directory_path() / ("ormek-top-ai-pty-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  {
    std::ofstream s(dir / "script.json");
    s << R"({"models": [{"name": "bench:1b", "modified_at": "2026-01-01T00:00:00Z", "size": 1000000000,
      "capabilities": ["completion"]}], "routes": {"POST /api/chat": [{"delay_ms": 5, "tokens": [)";
    for (size_t i = 0; i < tokens; ++i) s << (i ? ", " : "") << '"' << piece(i) << '"';
    s << "]}]}}";
  }
  const pid_t srv = spawn({ORMEK_TOP_MODELSRV_EXE, "--script", (dir / "script.json").string(), "--port", "0",
                           "--port-file", (dir / "port").string(), "--store", (dir / "store").string(), "--sent-log",
                           (dir / "sent.log").string()},
                          {"HOME=" + (dir / "home").string()});
  const std::string port = wait_line(dir / "port");

  std::vector<double> lat;
  std::printf("dashboard %s, %zu pieces an answer at 200/s, %zu rounds\n", ORMEK_TOP_EXE, tokens, rounds);
  for (size_t round = 0; round < rounds; ++round) {
    // Emptied, not removed: the stand-in keeps it open for appending.
    if (fs::exists(dir / "sent.log")) fs::resize_file(dir / "sent.log", 0);
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "home");
    Pty pty({ORMEK_TOP_EXE, "--tui", "--no-sync", "--api", "http://127.0.0.1:9/api/v1/status", "--feed",
             "http://127.0.0.1:9/feed.json"},
            {"HOME=" + (dir / "home").string(), "TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
             "ORMEK_TOP_NODE=0", "ORMEK_TOP_NO_AUTOUPDATE=1", "ORMEK_AI_AUTOSETUP=0",
             "ORMEK_MINE_WALLET=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
             "ORMEK_OLLAMA=http://127.0.0.1:" + port});
    if (!pty.out().wait_for("Tab cycles", 0, 60s)) fail("the dashboard did not draw");
    pty.type("5");
    if (!pty.out().wait_for("bench:1b", 0, 60s)) fail("tab 5 did not find the model");
    std::this_thread::sleep_for(500ms);
    const size_t from = pty.out().size();
    pty.type("go\r");
    const std::vector<int64_t> seen = seen_times(pty.out(), from, tokens, 30s);
    std::this_thread::sleep_for(200ms);
    const std::vector<int64_t> sent_at = sent_times(dir / "sent.log", tokens);
    std::vector<double> here;
    for (size_t i = 0; i < tokens; ++i) {
      if (sent_at[i] == 0) fail("the stand-in logged no time for piece " + std::to_string(i));
      here.push_back(ms(seen[i] - sent_at[i]));
    }
    const double span = ms(sent_at[tokens - 1] - sent_at[0]);
    std::printf("round %zu: %zu pieces in %.0f ms (%.0f/s); %s\n", round + 1, tokens, span,
                span > 0 ? (tokens - 1) * 1000.0 / span : 0.0, summary(here).c_str());
    lat.insert(lat.end(), here.begin(), here.end());
  }
  stop(srv);
  std::printf("all %zu pieces: %s (goal p99 < 20 ms: %s)\n", lat.size(), summary(lat).c_str(),
              p99(lat) < 20.0 ? "met" : "missed");
  fs::remove_all(dir);
  return 0;
}
