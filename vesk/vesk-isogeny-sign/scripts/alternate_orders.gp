\\ The alternate extremal orders at level V, p = 27 * 2^500 - 1:
\\   gp -q scripts/alternate_orders.gp > data/alternate_orders.txt
\\ For the first primes q = 3 mod 4 with p not a square mod q, an element
\\ omega = (x i + y k) / z with omega^2 = -q (x^2 + p y^2 = q z^2, a conic solved by
\\ qfsolve) anticommutes with j, and r^2 = -p mod q (the smaller root). The order is
\\ then Z + Z (1 + omega)/2 + Z j (1 + omega)/2 + Z (r + j) omega / q (Ibukiyama).
\\ Lines: "order q r x y z". Deterministic: no randomness is used.
p = 27 * 2^500 - 1;
count = 0;
{
forprime (q = 3, 10^4,
  if (count >= 7, break);
  if (q % 4 != 3 || kronecker(p, q) != -1, next);
  s = qfsolve([1, 0, 0; 0, p, 0; 0, 0, -q]);
  if (type(s) != "t_COL", next);
  s = s / content(s);
  if (s[3] < 0, s = -s);
  r = lift(sqrt(Mod(-p, q)));
  r = min(r, q - r);
  print("order ", q, " ", r, " ", s[1], " ", s[2], " ", s[3]);
  count++);
}
quit
