// The prover loader as a module Worker whose randomness the test can cut off: a message
// {entropy: false} makes crypto.getRandomValues throw until {entropy: true}. Every other
// message goes to the loader as usual.
import '/wasm/ormek_shield.js';

const real = crypto.getRandomValues.bind(crypto);
let cut = false;
crypto.getRandomValues = (array) => {
  if (cut) throw new Error('no entropy');
  return real(array);
};
self.addEventListener('message', ({ data }) => {
  if (typeof data?.entropy === 'boolean') cut = !data.entropy;
});
