\\ Checks data/e0_torsion.txt independently of the C++ that wrote it:
\\   gp -q scripts/check_e0_torsion.gp    prints "ok" or the first failed check.
\\ E0: y^2 = x^3 + x over GF(p^2) = GF(p)(u), u^2 = -1, p = 27 * 2^500 - 1.
p = 27 * 2^500 - 1;
u = ffgen(Mod(1, p) * (x^2 + 1), 'u);
E = ellinit([0, 0, 0, 1, 0], u);
n = 2^500;
{
lines = readstr("data/e0_torsion.txt");
P = 0; Q = 0; Mi = 0; Mj = 0;
for (k = 1, #lines,
  s = lines[k];
  if (#s == 0 || Vec(s)[1] == "#", next);
  w = strsplit(s, " ");
  v = vector(#w - 1, t, eval(w[t + 1]));
  if (w[1] == "P", P = [v[1] + v[2] * u, v[3] + v[4] * u]);
  if (w[1] == "Q", Q = [v[1] + v[2] * u, v[3] + v[4] * u]);
  if (w[1] == "i", Mi = v);
  if (w[1] == "j", Mj = v));
fail = "";
if (!ellisoncurve(E, P) || !ellisoncurve(E, Q), fail = "not on E0");
if (fail == "" && (ellmul(E, P, n / 2) == [0] || ellmul(E, P, n) != [0] || ellmul(E, Q, n / 2) == [0] || ellmul(E, Q, n) != [0]), fail = "order");
if (fail == "", z = ellweilpairing(E, P, Q, n); if (z^(n / 2) != -1, fail = "pairing not primitive"));
iota = (T -> [-T[1], u * T[2]]);
frob = (T -> [T[1]^p, T[2]^p]);
comb = ((a, c) -> elladd(E, ellmul(E, P, a), ellmul(E, Q, c)));
if (fail == "" && (iota(P) != comb(Mi[1], Mi[3]) || iota(Q) != comb(Mi[2], Mi[4])), fail = "matrix of i");
if (fail == "" && (frob(P) != comb(Mj[1], Mj[3]) || frob(Q) != comb(Mj[2], Mj[4])), fail = "matrix of j");
print(if (fail == "", "ok", fail));
}
quit
