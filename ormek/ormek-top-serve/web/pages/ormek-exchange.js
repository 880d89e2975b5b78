// The exchange dialog (wrapped token against USDC): not part of this build.
(function (root) {
  'use strict';
  const MESSAGE = 'The exchange is not available in this build: it needs MetaMask and Polygon, which are absent.';
  root.OrmekExchange = {
    available: false,
    message: MESSAGE,
    open(host) {
      if (host && typeof host.replaceChildren === 'function') host.replaceChildren(MESSAGE);
      return false;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
