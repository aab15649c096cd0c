// Long options ("--name"): everything the program offers beyond its classic
// short options.  They are taken out of the command line before the classic
// parser sees it, wherever they stand; an unknown one refuses the command
// line (never a file name).  The word behind "-n" is its count, whatever it
// looks like.
#pragma once

struct long_settings {
    bool no_clobber;  // --no-clobber: an existing image is refused, not replaced
    unsigned retries;  // --retries N: read a failed block again up to N times
    bool resume;       // --resume: go on with an interrupted copy into the same files
    bool verify;       // --verify: read the tape again and compare it with the image
};

extern long_settings long_options;

enum class long_parse { accepted, refused };

// Removes the long options from words[1..n-1] (n is updated) and records them.
long_parse take_long_options(int& n, char** words, long_settings& s);
