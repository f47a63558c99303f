// Errors-and-erasures decoding: syndromes, the erasure locator, Berlekamp-
// Massey started from it, Chien search over the word's own positions and
// Forney's formula (first consecutive root alpha^0), then a syndrome check of
// the corrected word before anything is handed back.
#include "rs/rs_erasures.h"

#include <cstring>
#include <utility>
#include <vector>

#include "rs/rs_internal.h"

namespace {

constexpr int POLY = RS_MAX_LENGTH + 1;

// Log of the locator X = alpha^(n-1-p) of position p.
int locator_log(int n, int p)
{
    return n - 1 - p;
}

// c(alpha^i) for i < parity, by Horner's rule.
bool compute_syndromes(const RsTables& t, const uint8_t* word, int n, int parity, uint8_t* s)
{
    bool any = false;
    for (int i = 0; i < parity; ++i) {
        const uint8_t root = t.exp[i];
        uint8_t acc = 0;
        for (int p = 0; p < n; ++p)
            acc = static_cast<uint8_t>(gf_mul(t, acc, root) ^ word[p]);
        s[i] = acc;
        any = any || acc != 0;
    }
    return any;
}

// Value of poly (degree < count, lowest first) at alpha^x_log.
uint8_t eval_at(const RsTables& t, const uint8_t* poly, int count, int x_log)
{
    uint8_t acc = 0;
    for (int i = count - 1; i >= 0; --i)
        acc = static_cast<uint8_t>(gf_mul(t, acc, t.exp[x_log]) ^ poly[i]);
    return acc;
}

int degree_of(const uint8_t* poly, int max_degree)
{
    for (int d = max_degree; d > 0; --d)
        if (poly[d] != 0)
            return d;
    return 0;
}

// Berlekamp-Massey from the erasure locator: lambda starts as
// gamma(x) = prod (1 + X_j x) and the steps f+1..parity extend it by the
// unknown errors. Returns the degree of the final locator.
int locate(const RsTables& t, const uint8_t* s, int parity, int n, const int* erasures, int f,
           uint8_t* lambda)
{
    std::memset(lambda, 0, POLY);
    lambda[0] = 1;
    for (int j = 0; j < f; ++j) {
        const uint8_t x = t.exp[locator_log(n, erasures[j])];
        for (int d = j + 1; d >= 1; --d)
            lambda[d] ^= gf_mul(t, lambda[d - 1], x);
    }
    uint8_t b[POLY];
    std::memcpy(b, lambda, POLY);
    int length = f;
    for (int r = f + 1; r <= parity; ++r) {
        uint8_t discrepancy = 0;
        for (int i = 0; i < r; ++i)
            discrepancy ^= gf_mul(t, lambda[i], s[r - 1 - i]);
        if (discrepancy == 0) {
            std::memmove(b + 1, b, POLY - 1);
            b[0] = 0;
            continue;
        }
        uint8_t next[POLY];
        next[0] = lambda[0];
        for (int i = 0; i + 1 < POLY; ++i)
            next[i + 1] = static_cast<uint8_t>(lambda[i + 1] ^ gf_mul(t, discrepancy, b[i]));
        if (2 * length <= r + f - 1) {
            length = r + f - length;
            for (int i = 0; i < POLY; ++i)
                b[i] = gf_div(t, lambda[i], discrepancy);
        } else {
            std::memmove(b + 1, b, POLY - 1);
            b[0] = 0;
        }
        std::memcpy(lambda, next, POLY);
    }
    return degree_of(lambda, parity);
}

bool erasures_valid(const int* erasures, int count, int n, int parity)
{
    if (count < 0 || count > parity || (count > 0 && erasures == nullptr))
        return false;
    bool seen[RS_MAX_LENGTH] = {};
    for (int j = 0; j < count; ++j) {
        if (erasures[j] < 0 || erasures[j] >= n || seen[erasures[j]])
            return false;
        seen[erasures[j]] = true;
    }
    return true;
}

// g(x) of a parity count, lowest degree first, g[parity] = 1.
void generator(const RsTables& t, int parity, uint8_t* g)
{
    std::memset(g, 0, POLY);
    g[0] = 1;
    for (int i = 0; i < parity; ++i) {
        const uint8_t root = t.exp[i];
        for (int j = i + 1; j >= 1; --j)
            g[j] = static_cast<uint8_t>(gf_mul(t, g[j], root) ^ g[j - 1]);
        g[0] = gf_mul(t, g[0], root);
    }
}

}  // namespace

bool rs_code_valid(int n, int parity)
{
    return parity >= 1 && parity < n && n <= RS_MAX_LENGTH;
}

int rs_systematic_matrix(int n, int parity, uint8_t* matrix)
{
    if (!rs_code_valid(n, parity))
        return -1;
    const RsTables& t = rs_tables();
    uint8_t g[POLY];
    generator(t, parity, g);
    const int k = n - parity;
    // rem = x^e mod g(x), lowest degree first, for e = parity, parity+1, ...
    // Message symbol l stands for x^(n-1-l); parity symbol t for x^(parity-1-t).
    uint8_t rem[POLY] = {};
    std::memcpy(rem, g, parity);
    for (int e = parity; e <= n - 1; ++e) {
        const int l = n - 1 - e;
        for (int row = 0; row < parity; ++row)
            matrix[row * k + l] = rem[parity - 1 - row];
        const uint8_t top = rem[parity - 1];
        for (int d = parity - 1; d >= 1; --d)
            rem[d] = static_cast<uint8_t>(rem[d - 1] ^ gf_mul(t, top, g[d]));
        rem[0] = gf_mul(t, top, g[0]);
    }
    return 0;
}

int rs_encode_systematic(uint8_t* word, int n, int parity)
{
    if (!rs_code_valid(n, parity))
        return -1;
    const RsTables& t = rs_tables();
    uint8_t g[POLY];
    generator(t, parity, g);
    const int k = n - parity;
    // Long division of message(x) * x^parity by g(x); reg holds the
    // remainder, coefficient of x^(parity-1) first.
    uint8_t reg[POLY] = {};
    for (int l = 0; l < k; ++l) {
        const uint8_t f = static_cast<uint8_t>(word[l] ^ reg[0]);
        for (int j = 0; j + 1 < parity; ++j)
            reg[j] = static_cast<uint8_t>(reg[j + 1] ^ gf_mul(t, f, g[parity - 1 - j]));
        reg[parity - 1] = gf_mul(t, f, g[0]);
    }
    std::memcpy(word + k, reg, parity);
    return 0;
}

int rs_decode_errors_erasures(uint8_t* word, int n, int parity, const int* erasures,
                              int erasure_count)
{
    if (!rs_code_valid(n, parity) || !erasures_valid(erasures, erasure_count, n, parity))
        return -1;
    const RsTables& t = rs_tables();
    uint8_t s[POLY];
    if (!compute_syndromes(t, word, n, parity, s))
        return 0;

    uint8_t lambda[POLY];
    const int degree = locate(t, s, parity, n, erasures, erasure_count, lambda);
    // degree = errors + erasures; 2 * errors + erasures must fit the parity.
    if (degree == 0 || 2 * degree - erasure_count > parity)
        return -1;

    uint8_t omega[POLY] = {};
    for (int i = 0; i < parity; ++i)
        for (int j = 0; j <= i && j <= degree; ++j)
            omega[i] ^= gf_mul(t, lambda[j], s[i - j]);
    uint8_t derivative[POLY] = {};
    for (int j = 1; j <= degree; j += 2)
        derivative[j - 1] = lambda[j];

    uint8_t fixed[RS_MAX_LENGTH];
    std::memcpy(fixed, word, n);
    int roots = 0;
    int changed = 0;
    for (int p = 0; p < n; ++p) {
        const int x_log = locator_log(n, p);
        const int inverse_log = (255 - x_log) % 255;
        if (eval_at(t, lambda, degree + 1, inverse_log) != 0)
            continue;
        ++roots;
        const uint8_t lambda_prime = eval_at(t, derivative, degree, inverse_log);
        if (lambda_prime == 0)
            return -1;
        const uint8_t value =
            gf_mul(t, t.exp[x_log], gf_div(t, eval_at(t, omega, parity, inverse_log), lambda_prime));
        if (value != 0) {
            fixed[p] ^= value;
            ++changed;
        }
    }
    // Roots that fall outside the word (in the leading zeros of a shortened
    // code) or repeated roots leave fewer roots than the degree.
    if (roots != degree)
        return -1;
    uint8_t check[POLY];
    if (compute_syndromes(t, fixed, n, parity, check))
        return -1;
    std::memcpy(word, fixed, n);
    return changed;
}

int rs_erasure_solver(const uint8_t* matrix, int n, int parity, const int* erasures, int erasure_count,
                      uint8_t* solve)
{
    if (!rs_code_valid(n, parity) || erasure_count < 0 || erasure_count > parity)
        return -1;
    const RsTables& t = rs_tables();
    const int message = n - parity;
    const int f = erasure_count;
    // a = [H_E | I]: column i of H_E is the check column of position
    // erasures[i] (matrix column l for a message position, unit vector t for
    // parity position t). Row reduction to [I; 0 | solve] gives solve.
    const int width = f + parity;
    std::vector<uint8_t> cells(static_cast<std::size_t>(parity) * width);
    const auto a = [&](int r) { return cells.data() + static_cast<std::size_t>(r) * width; };
    for (int r = 0; r < parity; ++r) {
        for (int i = 0; i < f; ++i) {
            const int p = erasures[i];
            if (p < 0 || p >= n)
                return -1;
            a(r)[i] = p < message ? matrix[r * message + p] : static_cast<uint8_t>(p - message == r);
        }
        a(r)[f + r] = 1;
    }
    for (int i = 0; i < f; ++i) {
        int pivot = i;
        while (pivot < parity && a(pivot)[i] == 0)
            ++pivot;
        if (pivot == parity)
            return -1;  // repeated positions: any f distinct ones are independent
        if (pivot != i)
            for (int c = 0; c < width; ++c)
                std::swap(a(i)[c], a(pivot)[c]);
        const uint8_t inverse = gf_div(t, 1, a(i)[i]);
        for (int c = 0; c < width; ++c)
            a(i)[c] = gf_mul(t, a(i)[c], inverse);
        for (int r = 0; r < parity; ++r) {
            if (r == i || a(r)[i] == 0)
                continue;
            const uint8_t factor = a(r)[i];
            for (int c = 0; c < width; ++c)
                a(r)[c] ^= gf_mul(t, factor, a(i)[c]);
        }
    }
    for (int r = 0; r < parity; ++r)
        std::memcpy(solve + r * parity, a(r) + f, parity);
    return 0;
}
