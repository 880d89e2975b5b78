// The Messages API stand-in (ormek-top-cloudsrv) as a child of a test: the SSE fixtures of
// `fixtures` copied beside its script, started on a free port, its requests recorded.
// Needs ORMEK_TOP_CLOUDSRV_EXE.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin_child.hpp"

namespace ormek_top::testing {

class CloudSrvChild : public StandInChild {
 public:
  CloudSrvChild(const std::filesystem::path& dir, const std::filesystem::path& fixtures, const std::string& script)
      : StandInChild(prepare(dir, fixtures, script),
                     {ORMEK_TOP_CLOUDSRV_EXE, "--script", (dir / "script.json").string(), "--record",
                      (dir / "record.jsonl").string()}) {}

  // The API base; "http://127.0.0.1:0" when the stand-in did not come up.
  std::string base() const { return "http://127.0.0.1:" + (port().empty() ? std::string("0") : port()); }
  // Every request so far ({"method", "path", "headers", "body"}), oldest first.
  std::vector<boost::json::value> records() const {
    std::vector<boost::json::value> out;
    std::istringstream in(read(dir() / "record.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(boost::json::parse(l));
    return out;
  }

 private:
  static const std::filesystem::path& prepare(const std::filesystem::path& dir, const std::filesystem::path& fixtures,
                                              const std::string& script) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& f : std::filesystem::directory_iterator(fixtures))
      if (f.is_regular_file()) std::filesystem::copy_file(f.path(), dir / f.path().filename());
    std::ofstream(dir / "script.json") << script;
    return dir;
  }
};

}  // namespace ormek_top::testing
