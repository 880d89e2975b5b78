// ormek-node: the node's command-line entry. Verbs dispatch from one table; the runtime
// adds its own verbs (start, ...) to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ormek_node/chain_tip.hpp"
#include "ormek_node/snapshot.hpp"
#include "ormek_node/snapshot_cli.hpp"

namespace {

using Args = std::vector<std::string>;
struct Verb {
  const char* name;
  int (*run)(const Args& args);
  const char* help;
};

int verb_snapshot_info(const Args&) {
  return ormek_node::snapshot_cli::run_snapshot_info(ormek_node::snapshot::snapshot_dir(), stdout);
}
int verb_snapshot_create(const Args&) {
  return ormek_node::snapshot_cli::run_snapshot_create(ormek_node::snapshot::snapshot_dir(),
                                                       ormek_node::block::apply_committed, stdout, stderr);
}
int verb_chainlog_recompress(const Args& args) {
  return ormek_node::snapshot_cli::run_chainlog_recompress(args, stdout, stderr);
}

constexpr Verb kVerbs[] = {
    {"snapshot-info", verb_snapshot_info, "report on the state snapshot"},
    {"snapshot-create", verb_snapshot_create, "replay chain.log and write a signed state snapshot"},
    {"chainlog-recompress", verb_chainlog_recompress, "[--live] <dir>: rewrite chain.log in the current record form"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Verb& v : kVerbs) {
      if (std::strcmp(argv[1], v.name) == 0) return v.run(Args(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "usage: ormek-node <command>\n");
  for (const Verb& v : kVerbs) std::fprintf(stderr, "  %-20s %s\n", v.name, v.help);
  return 64;
}
