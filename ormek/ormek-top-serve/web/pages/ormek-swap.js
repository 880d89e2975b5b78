// The swap dialog: not part of this build. It would trade the wrapped token against USDC
// on Polygon, which needs MetaMask; the network list (ormek-swap-networks.json) is empty.
(function (root) {
  'use strict';
  const MESSAGE = 'Swapping is not available in this build: it needs MetaMask and Polygon, which are absent.';
  root.OrmekSwap = {
    available: false,
    message: MESSAGE,
    open(host) {
      if (host && typeof host.replaceChildren === 'function') host.replaceChildren(MESSAGE);
      return false;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
