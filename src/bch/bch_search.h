// Candidate search for one codeword: alternative corrections beyond what the
// plain decoder does, judged by the BCH remainder alone.
#pragma once

#include <cstdint>

#include "bch/bch_catalogue.h"

// Up to max_count (capped at 16) distinct candidate data blocks of c bytes,
// candidate i at out + i * c: the two-pass correction when it gives a
// codeword, then single-bit trials each followed by a full decode. Returns
// their number (0 for a clean codeword or nothing located), -1 when size is
// not c + pb.
int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                            uint8_t* out, int max_count);
