// The Web Bluetooth link to the phone wallet: not part of this build. No device is
// scanned for or paired with.
(function (root) {
  'use strict';
  const MESSAGE = 'Bluetooth is not available in this build: there is no phone link.';
  root.OrmekBle = {
    available: false,
    message: MESSAGE,
    async pair() {
      throw new Error(MESSAGE);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
