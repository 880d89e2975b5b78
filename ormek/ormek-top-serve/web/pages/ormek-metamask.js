// MetaMask and Polygon: not part of this build. The pages ask window.OrmekMetaMask and
// get a plain refusal instead of a wallet prompt; nothing is requested from any chain.
(function (root) {
  'use strict';
  const MESSAGE = 'MetaMask is not available in this build: there is no Polygon connection, wrapped token or return leg here.';
  root.OrmekMetaMask = {
    available: false,
    message: MESSAGE,
    async connect() {
      throw new Error(MESSAGE);
    },
    async switchChain() {
      throw new Error(MESSAGE);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
