// libFuzzer target: the Noise handshake as a responder and an initiator read it
// (first and second message), and the libp2p payload that binds the identity key.
#include "fuzz_common.hpp"
#include "vesk_p2p/noise.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  static const noise::DhKeyPair statics = noise::DhKeyPair::from_secret(noise::Key32{1, 2, 3});
  (void)noise::verify_payload(in, statics.public_key);
  {
    noise::Handshake responder(false, statics, {}, noise::Key32{7});
    (void)responder.read_message(in);
  }
  {
    noise::Handshake initiator(true, statics, {}, noise::Key32{9});
    (void)initiator.write_message({});
    (void)initiator.read_message(in);
  }
  return 0;
}
