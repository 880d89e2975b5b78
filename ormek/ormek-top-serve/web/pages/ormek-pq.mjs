// The post-quantum session layer of the browser wallet. Its sessions would run over the
// browser's peer-to-peer channel, which this build does not have (ormek-dude-p2p.js is
// offline), and its ML-KEM build is not carried; so it reports itself unavailable and
// opens no session.
export const INFO = 'ormek/g0/pq-hybrid/v1';
export const available = false;
export const message = 'The post-quantum session layer is not available in this build: there is no peer-to-peer channel.';

export async function openSession() {
  throw new Error(message);
}
