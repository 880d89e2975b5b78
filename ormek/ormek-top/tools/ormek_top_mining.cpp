// Try-it program for the dashboard's mining services:
//   ormek-top-mining shield AMOUNT        mine-shield of AMOUNT raw units
//   ormek-top-mining send-private BODY    mine-send-private with the JSON BODY
// Both call the local mining endpoints in-process with the mining wallet of
// ORMEK_MINE_SEED (or ~/.vesk/ormek-wallet-seed) against the money node (ORMEK_MINE_NODE,
// ORMEK_NODE_URL). The reply goes to standard output; exit status 0 when `ok` is true.
#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "ormek_top/mine_local_api.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ormek-top-mining shield AMOUNT\n"
               "       ormek-top-mining send-private BODY\n");
  return 2;
}

int show(const ormek_top::mine_local_api::LocalReply& reply) {
  std::printf("%s\n%s\n", reply.status.c_str(), reply.body.c_str());
  return reply.body.find("\"ok\":true") != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view verb = argv[1];
  if (verb == "shield") {
    boost::json::object body;
    body["amount"] = argv[2];
    return show(ormek_top::mine_local_api::handle("/api/v1/mine-shield", boost::json::serialize(body)));
  }
  if (verb == "send-private") return show(ormek_top::mine_local_api::handle("/api/v1/mine-send-private", argv[2]));
  return usage();
}
