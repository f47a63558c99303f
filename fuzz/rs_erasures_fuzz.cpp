// rs_decode_errors_erasures against a step-by-step reference.
//
// Short words (n <= 16): the reference tries every set S of extra unknown
// positions with 2|S| + f <= parity, solves the parity checks for the
// erased and S positions by Gaussian elimination, and keeps the codeword
// that lies within the decoding radius; there is at most one. The decoder
// must give back exactly that codeword (and the count of positions it
// changed), or fail exactly when there is none.
//
// Long words (up to 255): a codeword is made, damaged within or beyond the
// radius as the input says. Within it the decoder must restore the codeword;
// beyond it whatever it returns must still be a codeword within the radius
// of what it was given.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "../tests/gf256_reference.h"
#include "fuzz_support.h"
#include "rs/rs_erasures.h"

namespace {

using Word = std::vector<uint8_t>;

uint8_t inverse(uint8_t a)
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(256, 0);
        for (int x = 1; x < 256; ++x)
            t[static_cast<std::size_t>(x)] = ref_inverse(static_cast<uint8_t>(x));
        return t;
    }();
    return table[a];
}

// The check of root i at position j: alpha^(i * (n - 1 - j)).
uint8_t check(int i, int j, int n)
{
    return ref_pow2((i * (n - 1 - j)) % 255);
}

// Solves for the values at `unknown` that make `received` a codeword; none
// when the checks cannot all hold. unknown.size() <= parity.
std::optional<Word> solve(const Word& received, int parity, const std::vector<int>& unknown)
{
    const int n = static_cast<int>(received.size());
    const int u = static_cast<int>(unknown.size());
    // Rows: one per root; columns: the unknowns, then the known part.
    std::vector<Word> rows(static_cast<std::size_t>(parity), Word(static_cast<std::size_t>(u) + 1, 0));
    for (int i = 0; i < parity; ++i) {
        uint8_t known = 0;
        for (int j = 0; j < n; ++j) {
            if (std::find(unknown.begin(), unknown.end(), j) != unknown.end())
                continue;
            known ^= ref_mul(check(i, j, n), received[static_cast<std::size_t>(j)]);
        }
        for (int c = 0; c < u; ++c)
            rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] =
                check(i, unknown[static_cast<std::size_t>(c)], n);
        rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(u)] = known;
    }
    int rank = 0;
    for (int c = 0; c < u; ++c) {
        int pivot = rank;
        while (pivot < parity && rows[static_cast<std::size_t>(pivot)][static_cast<std::size_t>(c)] == 0)
            ++pivot;
        if (pivot == parity)
            std::abort();  // distinct positions: the checks are a Vandermonde system
        std::swap(rows[static_cast<std::size_t>(rank)], rows[static_cast<std::size_t>(pivot)]);
        Word& top = rows[static_cast<std::size_t>(rank)];
        const uint8_t scale = inverse(top[static_cast<std::size_t>(c)]);
        for (uint8_t& v : top)
            v = ref_mul(v, scale);
        for (int r = 0; r < parity; ++r) {
            Word& row = rows[static_cast<std::size_t>(r)];
            const uint8_t factor = row[static_cast<std::size_t>(c)];
            if (r == rank || factor == 0)
                continue;
            for (int k = 0; k <= u; ++k)
                row[static_cast<std::size_t>(k)] ^= ref_mul(factor, top[static_cast<std::size_t>(k)]);
        }
        ++rank;
    }
    for (int r = rank; r < parity; ++r)
        if (rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(u)] != 0)
            return std::nullopt;
    Word word = received;
    for (int c = 0; c < u; ++c)
        word[static_cast<std::size_t>(unknown[static_cast<std::size_t>(c)])] =
            rows[static_cast<std::size_t>(c)][static_cast<std::size_t>(u)];
    return word;
}

int distance_outside(const Word& a, const Word& b, const std::vector<int>& erasures)
{
    int d = 0;
    for (std::size_t j = 0; j < a.size(); ++j)
        if (a[j] != b[j] && std::find(erasures.begin(), erasures.end(), static_cast<int>(j)) == erasures.end())
            ++d;
    return d;
}

bool within_radius(const Word& codeword, const Word& received, int parity, const std::vector<int>& erasures)
{
    return 2 * distance_outside(codeword, received, erasures) + static_cast<int>(erasures.size()) <= parity;
}

// Every extra set of size `left` among the positions from `from` on.
std::optional<Word> search(const Word& received, int parity, const std::vector<int>& erasures,
                           std::vector<int>* unknown, int from, int left)
{
    if (auto word = solve(received, parity, *unknown); word && within_radius(*word, received, parity, erasures))
        return word;
    if (left == 0)
        return std::nullopt;
    for (int j = from; j < static_cast<int>(received.size()); ++j) {
        if (std::find(erasures.begin(), erasures.end(), j) != erasures.end())
            continue;
        unknown->push_back(j);
        auto found = search(received, parity, erasures, unknown, j + 1, left - 1);
        unknown->pop_back();
        if (found)
            return found;
    }
    return std::nullopt;
}

std::vector<int> take_erasures(FuzzInput& input, int n, int parity)
{
    std::vector<int> erasures;
    const int wanted = input.take_u8() % (parity + 1);
    for (int i = 0; i < wanted; ++i) {
        const int position = input.take_u8() % n;
        if (std::find(erasures.begin(), erasures.end(), position) == erasures.end())
            erasures.push_back(position);
    }
    return erasures;
}

int changed(const Word& a, const Word& b)
{
    int count = 0;
    for (std::size_t j = 0; j < a.size(); ++j)
        count += a[j] != b[j];
    return count;
}

void short_word(FuzzInput& input)
{
    const int n = 2 + input.take_u8() % 15;                  // 2..16
    const int parity = 1 + input.take_u8() % std::min(n - 1, 8);
    const std::vector<int> erasures = take_erasures(input, n, parity);
    Word received(static_cast<std::size_t>(n));
    for (uint8_t& byte : received)
        byte = input.take_u8();

    std::vector<int> unknown = erasures;
    const int spare = (parity - static_cast<int>(erasures.size())) / 2;
    const std::optional<Word> expected = search(received, parity, erasures, &unknown, 0, spare);

    Word word = received;
    const int result = rs_decode_errors_erasures(word.data(), n, parity, erasures.data(),
                                                 static_cast<int>(erasures.size()));
    if (!expected) {
        if (result != -1 || word != received)
            std::abort();  // a word no codeword is near was "corrected"
        return;
    }
    if (result != changed(*expected, received) || word != *expected)
        std::abort();
}

void long_word(FuzzInput& input)
{
    const int n = 2 + input.take_u8() % 254;  // 2..255
    const int parity = 1 + input.take_u8() % std::min(n - 1, 64);
    Word codeword(static_cast<std::size_t>(n));
    for (int j = 0; j < n - parity; ++j)
        codeword[static_cast<std::size_t>(j)] = input.take_u8();
    if (rs_encode_systematic(codeword.data(), n, parity) != 0 || !ref_is_codeword(codeword, parity))
        std::abort();
    const std::vector<int> erasures = take_erasures(input, n, parity);
    Word received = codeword;
    for (int position : erasures)
        received[static_cast<std::size_t>(position)] = input.take_u8();
    const int errors = input.take_u8() % (parity + 1);
    for (int i = 0; i < errors; ++i)
        received[input.take_u8() % static_cast<std::size_t>(n)] ^= static_cast<uint8_t>(1 + input.take_u8() % 255);

    Word word = received;
    const int result = rs_decode_errors_erasures(word.data(), n, parity, erasures.data(),
                                                 static_cast<int>(erasures.size()));
    if (within_radius(codeword, received, parity, erasures)) {
        if (word != codeword || result != changed(codeword, received))
            std::abort();  // within the radius the codeword is unique
        return;
    }
    if (result == -1) {
        if (word != received)
            std::abort();
        return;
    }
    if (!ref_is_codeword(word, parity) || !within_radius(word, received, parity, erasures) ||
        result != changed(word, received))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    if (input.take_u8() & 1)
        long_word(input);
    else
        short_word(input);
    return 0;
}
