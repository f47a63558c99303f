// Block decoding. A received block whose data re-encodes to its own parity
// is a codeword (for a systematic code that is the same as all syndromes
// being zero), so clean blocks cost one parity computation. Damaged blocks go
// through syndromes, Berlekamp-Massey, Chien search and Forney's formula, and
// are accepted only when the corrected block is again a codeword.
#include <cstring>
#include <limits>

#include "rs/rs_internal.h"

namespace {

constexpr int POLY_SIZE = RS_MAX_PARITY + 1;

// Value of sum coef[i] * x^i for x = alpha^x_log, summed in the log domain.
uint8_t poly_eval(const RsTables& t, const uint8_t* coef, int count, int x_log)
{
    uint8_t acc = 0;
    int power = 0;  // i * x_log mod 255
    for (int i = 0; i < count; ++i) {
        if (coef[i] != 0)
            acc ^= t.exp[t.log[coef[i]] + power];
        power += x_log;
        if (power >= 255)
            power -= 255;
    }
    return acc;
}

// S_i = c(alpha^i). c(x) and its remainder modulo g(x) agree at every root of
// g, so the syndromes come from the P-byte remainder (coefficient of
// x^(P-1) first) instead of the whole codeword: S_i = sum_j rem_j *
// alpha^(i * (P-1-j)), summed in the log domain term by term.
void syndromes_from_remainder(const RsTables& t, const uint8_t* remainder, int parity,
                              uint8_t* syndromes)
{
    std::memset(syndromes, 0, RS_MAX_PARITY);
    for (int j = 0; j < parity; ++j) {
        if (remainder[j] == 0)
            continue;
        const uint8_t* powers = t.exp_wide + t.log[remainder[j]];
        int degree = parity - 1 - j;
        for (int i = 0; i < parity; ++i)
            syndromes[i] ^= powers[i * degree];
    }
}

// Berlekamp-Massey; returns L, the degree of the error locator in lambda.
int berlekamp_massey(const RsTables& t, const uint8_t* s, int parity, uint8_t* lambda)
{
    uint8_t b_poly[POLY_SIZE] = {1};
    std::memset(lambda, 0, POLY_SIZE);
    lambda[0] = 1;
    int length = 0;
    int m = 1;
    uint8_t b = 1;
    for (int r = 0; r < parity; ++r) {
        uint8_t delta = s[r];
        for (int j = 1; j <= length && j <= r; ++j)
            delta ^= gf_mul(t, lambda[j], s[r - j]);
        if (delta == 0) {
            ++m;
            continue;
        }
        uint8_t previous[POLY_SIZE];
        std::memcpy(previous, lambda, POLY_SIZE);
        if (m <= parity) {
            uint8_t scale = gf_div(t, delta, b);
            for (int j = 0; j <= parity - m; ++j)
                lambda[m + j] ^= gf_mul(t, scale, b_poly[j]);
        }
        if (2 * length <= r) {
            length = r + 1 - length;
            std::memcpy(b_poly, previous, POLY_SIZE);
            b = delta;
            m = 1;
        } else {
            ++m;
        }
    }
    return length;
}

// lambda(X^-1) for the inverse locator X^-1 = alpha^((p + 1) mod 255) of
// every position p = 0..254, summed term by term in the log domain.
void chien_values(const RsTables& t, const uint8_t* lambda, int parity, uint8_t* values)
{
    std::memset(values, lambda[0], RS_BLOCK_SIZE);
    for (int j = 1; j <= parity; ++j) {
        if (lambda[j] == 0)
            continue;
        const uint8_t* powers = t.exp_wide + t.log[lambda[j]];
        for (int p = 0; p < RS_BLOCK_SIZE; ++p)
            values[p] ^= powers[j * (p + 1)];
    }
}

// Chien search over every position (zero fill included) and Forney
// correction in place. Returns the number of roots, or -1 when a root has a
// zero evaluator or derivative value.
int correct_errors(const RsTables& t, const uint8_t* lambda, int length, const uint8_t* omega,
                   int parity, uint8_t* word)
{
    uint8_t derivative[POLY_SIZE] = {};
    for (int j = 1; j <= length; j += 2)
        derivative[j - 1] = lambda[j];
    uint8_t values[RS_BLOCK_SIZE];
    chien_values(t, lambda, parity, values);
    int roots = 0;
    for (int p = 0; p < RS_BLOCK_SIZE; ++p) {
        if (values[p] != 0)
            continue;
        ++roots;
        int inverse_log = (p + 1) % 255;
        uint8_t omega_value = poly_eval(t, omega, parity, inverse_log);
        uint8_t derivative_value = poly_eval(t, derivative, length, inverse_log);
        if (omega_value == 0 || derivative_value == 0)
            return -1;
        uint8_t locator = t.exp[RS_BLOCK_SIZE - 1 - p];
        word[p] ^= gf_mul(t, locator, gf_div(t, omega_value, derivative_value));
    }
    return roots;
}

bool is_codeword(const RsTables& t, const uint8_t* word, int parity)
{
    int k = RS_BLOCK_SIZE - parity;
    uint8_t check[1][RS_MAX_PARITY];
    rs_block_parity(t, word, k, parity, check);
    return std::memcmp(check[0], word + k, parity) == 0;
}

// Corrects the codeword word (data, zero fill, received parity) whose
// remainder is not zero. Returns the number of corrected positions or -1.
int decode_damaged(const RsTables& t, uint8_t* word, int d, int parity, const uint8_t* remainder)
{
    uint8_t syndromes[RS_MAX_PARITY];
    syndromes_from_remainder(t, remainder, parity, syndromes);
    uint8_t lambda[POLY_SIZE];
    int length = berlekamp_massey(t, syndromes, parity, lambda);
    if (length == 0 || length > parity / 2)
        return -1;
    uint8_t omega[POLY_SIZE] = {};
    for (int i = 0; i < parity; ++i)
        for (int j = 0; j <= i; ++j)
            omega[i] ^= gf_mul(t, lambda[j], syndromes[i - j]);
    int roots = correct_errors(t, lambda, length, omega, parity, word);
    if (roots != length)
        return -1;
    int k = RS_BLOCK_SIZE - parity;
    for (int p = d; p < k; ++p)
        if (word[p] != 0)
            return -1;
    if (!is_codeword(t, word, parity))
        return -1;
    return roots;
}

// Decodes one block of d data bytes followed by its parity; check holds the
// parity the data re-encodes to. Returns the corrected count or -1.
int decode_checked_block(const RsTables& t, const uint8_t* block, int d, int parity,
                         const uint8_t* check, uint8_t* out)
{
    const uint8_t* received = block + d;
    if (std::memcmp(check, received, parity) == 0) {
        if (d > 0)
            std::memmove(out, block, d);
        return 0;
    }
    int k = RS_BLOCK_SIZE - parity;
    uint8_t word[RS_BLOCK_SIZE] = {};
    uint8_t remainder[RS_MAX_PARITY];
    if (d > 0)
        std::memcpy(word, block, d);
    std::memcpy(word + k, received, parity);
    for (int j = 0; j < parity; ++j)
        remainder[j] = static_cast<uint8_t>(check[j] ^ received[j]);
    int corrected = decode_damaged(t, word, d, parity, remainder);
    if (corrected < 0)
        return -1;
    if (d > 0)
        std::memcpy(out, word, d);
    return corrected;
}

}  // namespace

int rs_decode_block(const uint8_t* block, int block_size, int d, int parity, uint8_t* out,
                    int* corrected)
{
    if (!rs_parity_valid(parity) || d < 0 ||
        static_cast<int64_t>(block_size) != static_cast<int64_t>(d) + parity)
        return -1;
    if (parity == 0) {
        if (d > 0)
            std::memmove(out, block, d);
        if (corrected)
            *corrected = 0;
        return 0;
    }
    int k = RS_BLOCK_SIZE - parity;
    if (d > k)
        return -1;
    const RsTables& t = rs_tables();
    uint8_t check[1][RS_MAX_PARITY];
    rs_block_parity(t, block, d, parity, check);
    int count = decode_checked_block(t, block, d, parity, check[0], out);
    if (count < 0)
        return -1;
    if (corrected)
        *corrected = count;
    return 0;
}

int rs_decode(const uint8_t* stored, uint64_t stored_size, uint64_t payload_size, int parity,
              uint8_t* out, int* corrected)
{
    if (!rs_parity_valid(parity))
        return -1;
    if (parity == 0 || payload_size == 0) {
        if (stored_size != payload_size)
            return -1;
        if (payload_size > 0)
            std::memmove(out, stored, payload_size);
        if (corrected)
            *corrected = 0;
        return 0;
    }
    uint64_t expected = rs_encoded_size(payload_size, parity);
    if (expected == std::numeric_limits<uint64_t>::max() || stored_size != expected)
        return -1;
    const RsTables& t = rs_tables();
    const RsParityTable& table = rs_parity_table(parity);
    RsParityKernel kernel = rs_kernel_for(t, parity);
    const int k = RS_BLOCK_SIZE - parity;
    const uint64_t full_blocks = payload_size / static_cast<uint64_t>(k);
    const int rest = static_cast<int>(payload_size % static_cast<uint64_t>(k));

    uint8_t check[RS_LANES][RS_MAX_PARITY];
    const uint8_t* in = stored;
    uint8_t* next = out;
    int total = 0;
    for (uint64_t done = 0; done < full_blocks;) {
        int lanes = full_blocks - done < RS_LANES ? static_cast<int>(full_blocks - done) : RS_LANES;
        if (done + lanes < full_blocks)
            rs_prefetch(in + lanes * RS_BLOCK_SIZE, RS_LANES * RS_BLOCK_SIZE);
        kernel(table, in, RS_BLOCK_SIZE, lanes, k, 0, check);
        for (int b = 0; b < lanes; ++b) {
            int count = decode_checked_block(t, in, k, parity, check[b], next);
            if (count < 0)
                return -1;
            total = rs_add_corrected(total, count);
            in += RS_BLOCK_SIZE;
            next += k;
        }
        done += lanes;
    }
    if (rest > 0) {
        kernel(table, in, 0, 1, rest, k - rest, check);
        int count = decode_checked_block(t, in, rest, parity, check[0], next);
        if (count < 0)
            return -1;
        total = rs_add_corrected(total, count);
    }
    if (corrected)
        *corrected = total;
    return 0;
}
