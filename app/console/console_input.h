// SPDX-License-Identifier: MIT
// Standard input as the DOS runtime's text mode delivered it: a CR LF line
// end arrives as LF.  The drive answer and the comment lines share it.
#pragma once
#include <cstddef>

// One character, or EOF.
int con_getc();

enum class number_answer { number, not_a_number, end_of_input };
// An unsigned decimal number: white space (line ends included) skipped, digits
// up to the first other character, which stays unread.  Too many digits
// saturate.  Without a digit nothing but the white space is consumed.
number_answer read_unsigned(unsigned long& value);
// Discards the rest of the current line, its line end included.
void discard_line();

// A line of at most size-1 characters up to and including its line end, as
// fgets gives it; its length (a NUL byte inside does not end it), 0 at the
// end of input with nothing read.
std::size_t read_piece(char* buf, std::size_t size);
