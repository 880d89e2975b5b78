// Which four-stream Huffman loop pure::inflate uses: the one built for BMI2 where the
// processor has it, else the portable one; one symbol per lookup or up to two. Tests pin
// each in turn so all are checked on any machine that has BMI2.
#pragma once

namespace ormek_record::pure::detail {

bool huffman_bmi2() noexcept;
// Uses the BMI2 loop (`on`) or the portable one from now on; false (nothing changed) when
// BMI2 is asked for and this processor or build has no such loop.
bool set_huffman_bmi2(bool on) noexcept;

// Whether four-stream literals take up to two symbols per lookup where a two-symbol table
// exists (the dictionary's, or one built for a block with many literals); on by default.
bool huffman_two_symbols() noexcept;
void set_huffman_two_symbols(bool on) noexcept;

}  // namespace ormek_record::pure::detail
