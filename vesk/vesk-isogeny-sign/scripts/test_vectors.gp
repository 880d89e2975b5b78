\\ Independent vectors for the lattice and norm-equation tests, made by PARI/GP:
\\   gp -q scripts/test_vectors.gp > tests/data/pari_vectors.txt
\\ Lines: "hnf C a11 .. a4C h11 .. h44" (input 4 x C then its HNF, row-major) and
\\ "sos q x y" (x^2 + y^2 = q prime). The seed is fixed, so the file is reproducible.
setrand(20261227);
{
for (n = 1, 40,
  bits = [8, 64, 300, 1100][1 + (n % 4)];
  A = matrix(4, 4, r, c, random(2^bits) - 2^(bits - 1));
  if (matdet(A) == 0, next);
  C = 4 + (n % 9);
  U = matrix(4, C, r, c, random(7) - 3);
  for (r = 1, 4, U[r, r] = U[r, r] + 5);
  M = A * U;
  if (matrank(M) < 4, next);
  H = mathnf(M);
  s = Str("hnf ", C);
  for (r = 1, 4, for (c = 1, C, s = Str(s, " ", M[r, c])));
  for (r = 1, 4, for (c = 1, 4, s = Str(s, " ", H[r, c])));
  print(s));
for (n = 1, 40,
  bits = [16, 64, 256, 1010][1 + (n % 4)];
  until (q % 4 == 1, q = randomprime([2^(bits - 1), 2^bits]));
  v = qfbcornacchia(1, q);
  print("sos ", q, " ", v[1], " ", v[2]));
}
quit
