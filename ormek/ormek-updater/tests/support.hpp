// A release publisher for the tests: one SQIsign key pair and announcements signed with it.
#pragma once

#include <string>

#include "ormek_updater/announcement.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_updater::test {

using announcement::ReleaseAnnouncement;

struct Publisher {
  vesk_sqisign::SqiKeyPair key = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{7});

  // A valid announcement of `binary`, signed.
  ReleaseAnnouncement announce(const vesk_core::Bytes& binary, std::string version = "5.2.0") const {
    ReleaseAnnouncement a;
    a.product = "ormek-node";
    a.version = std::move(version);
    a.binary_url = "https://releases.example/ormek-node";
    a.binary_blake3 = vesk_blake3::hash(binary);
    a.binary_size_bytes = binary.size();
    a.proof_blob = {1, 2, 3};
    a.min_consensus_version = 3;
    a.activation_height = 1'000'000;
    a.timestamp_us = 1'700'000'000'000'000;
    a.note = "test release";
    sign(a);
    return a;
  }
  // (Re)signs `a` with this publisher's key over its current fields.
  void sign(ReleaseAnnouncement& a) const {
    a.sqisign_pubkey = key.public_key;
    auto sig = vesk_sqisign::sign(*a.signing_bytes(), key.secret_key.span(), key.public_key);
    a.sqisign_sig = *sig;
  }
};

inline vesk_core::Bytes bytes_of(std::string_view s) { return vesk_core::to_bytes(s); }

}  // namespace ormek_updater::test
