// The model-server stand-in (ormek-top-modelsrv) as a child of a test: started on a free
// port with a script, its requests recorded. Needs ORMEK_TOP_MODELSRV_EXE.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "standin_child.hpp"

namespace ormek_top::testing {

class ModelSrvChild : public StandInChild {
 public:
  ModelSrvChild(const std::filesystem::path& dir, const std::string& script)
      : StandInChild(write_script(dir, script),
                     {ORMEK_TOP_MODELSRV_EXE, "--script", (dir / "script.json").string(), "--record",
                      (dir / "record.jsonl").string(), "--port", "0", "--store", (dir / "store").string()}) {}

  // Every request so far, one JSON object a line.
  std::string record() const { return read(dir() / "record.jsonl"); }

 private:
  static const std::filesystem::path& write_script(const std::filesystem::path& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script.json") << script;
    return dir;
  }
};

}  // namespace ormek_top::testing
