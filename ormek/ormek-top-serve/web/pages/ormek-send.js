// The Send window's view of the shielded pool's door: whether deposits are paused and
// how much may be withdrawn now, as the node applies them (GET /v1/shielded/door). The
// wallet page shows it beside its shield and unshield forms.
(function (root) {
  'use strict';
  async function door() {
    const r = await fetch('/v1/shielded/door', { cache: 'no-store' });
    const body = await r.json().catch(() => null);
    if (!r.ok || !body || body.ok === false) throw new Error(`the pool's door: ${body?.error ?? `HTTP ${r.status}`}`);
    return body.data ?? body;
  }

  // A one-line description of the door for the page.
  function describe(d) {
    if (!d || typeof d !== 'object') return '';
    const parts = [];
    if (d.deposits_paused === true || d.paused === true) parts.push('deposits are paused');
    const limit = d.withdraw_limit ?? d.withdrawal_limit ?? d.limit;
    if (limit !== undefined && limit !== null) parts.push(`withdrawal limit ${limit}`);
    return parts.join(' · ');
  }

  root.OrmekSend = { door, describe };
})(typeof window !== 'undefined' ? window : globalThis);
