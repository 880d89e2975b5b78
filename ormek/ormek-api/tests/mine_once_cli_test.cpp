// ormek-api-mine-once's command line, through the program: what it refuses, and that a
// number it takes is the number written (the port it dials, the seconds it waits).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef ORMEK_API_MINE_ONCE
#error "ORMEK_API_MINE_ONCE must name the program's path"
#endif

namespace {

struct ToolRun {
  int code = -1;
  std::string output;  // standard output and standard error
};

// The arguments are this file's own (no quote inside any of them).
ToolRun mine_once(const std::vector<std::string>& args) {
  std::string command = ORMEK_API_MINE_ONCE;
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  ToolRun run;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
  const int status = ::pclose(p);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

const std::string kWallet(64, 'a');

TEST(MineOnceCli, NumbersAreTakenAsWrittenOrRefused) {
  struct Case {
    std::string url, seconds;
    int code;
    std::string output;
  };
  const std::string closed = "http://127.0.0.1:1";
  const std::string refused_url = "URL must be http://host:port, not ";
  const std::string refused_secs = "seconds must be a positive whole number\n";
  const std::string no_answer = "challenge: cannot connect to 127.0.0.1:1\n";
  const std::vector<Case> cases = {
      {closed, "5", 1, no_answer},
      {closed, "+5", 1, no_answer},
      // More seconds than the clock counts: as long as it can wait, not an overflow.
      {closed, "10000000000", 1, no_answer},
      {closed, "18446744073709551615", 1, no_answer},
      {closed, "18446744073709551616", 2, refused_secs},
      {closed, "5s", 2, refused_secs},
      {closed, "1e3", 2, refused_secs},
      {closed, " 5", 2, refused_secs},
      {closed, "-5", 2, refused_secs},
      {closed, "0", 2, refused_secs},
      {closed, "", 2, refused_secs},
      // A port past 65535 is not read modulo 65536 (65537 would dial port 1).
      {"http://127.0.0.1:65537", "5", 2, refused_url + "http://127.0.0.1:65537\n"},
      {"http://127.0.0.1:99999", "5", 2, refused_url + "http://127.0.0.1:99999\n"},
      {"http://127.0.0.1:4294967297", "5", 2, refused_url + "http://127.0.0.1:4294967297\n"},
      {"http://127.0.0.1:0", "5", 2, refused_url + "http://127.0.0.1:0\n"},
      {"http://127.0.0.1:1/", "5", 1, no_answer},
  };
  for (const auto& c : cases) {
    const ToolRun r = mine_once({c.url, kWallet, c.seconds});
    EXPECT_EQ(r.code, c.code) << c.url << " " << c.seconds << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.url << " " << c.seconds;
  }
}

}  // namespace
