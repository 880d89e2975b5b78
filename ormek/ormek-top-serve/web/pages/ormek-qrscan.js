// Reads a payment QR code from a picture or a camera frame, inside the tab: the browser's
// own barcode detector where it has one, else jsQR (/jsQR-1.4.0.js), loaded on first use
// from this same server. Nothing leaves the tab.
(function (root) {
  'use strict';
  let jsqrLoading = null;

  function loadJsQR() {
    if (root.jsQR) return Promise.resolve(root.jsQR);
    jsqrLoading ??= new Promise((resolve, reject) => {
      const s = root.document.createElement('script');
      s.src = '/jsQR-1.4.0.js';
      s.onload = () => (root.jsQR ? resolve(root.jsQR) : reject(new Error('the QR decoder did not load')));
      s.onerror = () => {
        jsqrLoading = null;
        reject(new Error('the QR decoder could not be loaded'));
      };
      root.document.head.append(s);
    });
    return jsqrLoading;
  }

  // source: an ImageBitmap, an <img>, a <canvas> or a <video> showing a frame.
  async function decode(source) {
    if (typeof root.BarcodeDetector === 'function') {
      try {
        const found = await new root.BarcodeDetector({ formats: ['qr_code'] }).detect(source);
        if (found.length) return found[0].rawValue;
        return null;
      } catch { /* fall back to jsQR */ }
    }
    const jsQR = await loadJsQR();
    const w = source.videoWidth || source.naturalWidth || source.width;
    const h = source.videoHeight || source.naturalHeight || source.height;
    if (!w || !h) return null;
    const canvas = root.document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(source, 0, 0, w, h);
    const img = ctx.getImageData(0, 0, w, h);
    const code = jsQR(img.data, w, h);
    return code ? code.data : null;
  }

  async function scanFile(file) {
    const bitmap = await root.createImageBitmap(file);
    try {
      return await decode(bitmap);
    } finally {
      bitmap.close?.();
    }
  }

  root.OrmekQrScan = { decode, scanFile };
})(typeof window !== 'undefined' ? window : globalThis);
