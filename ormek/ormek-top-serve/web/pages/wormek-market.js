// The wrapped-token market of the wallet's Swap tab: not part of this build (it lives on
// Polygon, which the pages do not reach).
(function (root) {
  'use strict';
  const MESSAGE = 'The wrapped-token market is not available in this build.';
  root.WormekMarket = {
    available: false,
    message: MESSAGE,
    mount(host) {
      if (host && typeof host.replaceChildren === 'function') host.replaceChildren(MESSAGE);
      return false;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
