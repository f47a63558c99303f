/*
 * Encodes and recovers by running additive transforms across whole pieces. For encoding, each data
 * chunk is inverse transformed and added into a shared sum, which the caller zeroes first, and one
 * forward transform after the last chunk turns that sum into parity. For recovery, the loss
 * pattern is first reduced to a kind and a factor per element; the pieces are then scaled, inverse
 * transformed, differentiated, transformed back and scaled again. The functions without a ready
 * transform plan build one per call and pass it to their planned counterparts, which suit work
 * done in slices.
 */
#include "rs/rs16_erasures.h"

#include <cstring>

#include "rs/additive_fft.h"
#include "rs/gf65536.h"
#include "rs/gf_region.h"

namespace {

constexpr uint8_t PRESENT = 0;
constexpr uint8_t ERASED = 1;
constexpr uint8_t KNOWN_ZERO = 2;

// The least log with 2^log >= x: 5 gives 3, 4 gives 2, and both 0 and 1 give 0.
int ceil_log2(uint64_t x)
{
    int log = 0;
    while ((uint64_t{1} << log) < x)
        ++log;
    return log;
}

// In place, modulo 65535: sum over z of (-1)^popcount(w & z) f(z).
void walsh_hadamard(std::vector<uint64_t>* f)
{
    // The size must be a power of two, or i + half would run past the end.
    const std::size_t n = f->size();
    for (std::size_t half = 1; half < n; half *= 2)
        for (std::size_t s = 0; s < n; s += 2 * half)
            for (std::size_t i = s; i < s + half; ++i) {
                // Both values are read before either is overwritten. Adding GF16_ORDER keeps the
                // unsigned difference from wrapping: a = 3, b = 5 gives 65533, which is -2 modulo
                // 65535.
                const uint64_t a = (*f)[i], b = (*f)[i + half];
                (*f)[i] = (a + b) % GF16_ORDER;
                (*f)[i + half] = (a + GF16_ORDER - b) % GF16_ORDER;
            }
}

}  // namespace

bool rs16_code(uint32_t data, uint32_t parity, Rs16Code* code)
{
    if (data == 0 || parity == 0 || parity > 65536 || data > 65536)
        return false;
    Rs16Code c;
    c.data = data;
    c.parity = parity;
    c.log_span = ceil_log2(parity);
    // For 10 data and 3 parity pieces the span is 4 and there are 3 chunks, so 4 * (1 + 3) = 16
    // elements and a log of 4. The extra span is the parity's coset.
    c.log_length = ceil_log2(uint64_t{c.span()} * (1 + c.chunks()));
    if (c.log_length > ADDITIVE_FFT_MAX_LOG)
        return false;
    *code = c;
    return true;
}

void rs16_encode_chunk(const Rs16Code& code, uint32_t chunk, const uint8_t* const* data,
                       uint8_t* const* sum, uint8_t* const* scratch, std::size_t bytes)
{
    AdditiveFftPlan plan;
    rs16_chunk_plan(code, chunk, &plan);
    rs16_encode_chunk_planned(code, chunk, plan, data, sum, scratch, bytes);
}

void rs16_chunk_plan(const Rs16Code& code, uint32_t chunk, AdditiveFftPlan* chunk_plan)
{
    // Coset 0 belongs to the parity, so chunk 0 is placed on coset 1, at element span.
    additive_fft_plan(code.log_span, (chunk + 1) * code.span(), chunk_plan);
}

void rs16_encode_chunk_planned(const Rs16Code& code, uint32_t chunk, const AdditiveFftPlan& chunk_plan,
                               const uint8_t* const* data, uint8_t* const* sum, uint8_t* const* scratch,
                               std::size_t bytes)
{
    const uint32_t span = code.span();
    const uint32_t first = chunk * span;
    // The last chunk may be short: with 10 data pieces and span 4, chunk 2 has 2. chunk must be
    // below chunks(), or the subtraction wraps.
    const uint32_t count = code.data - first < span ? code.data - first : span;
    // A few hundred bytes of every piece at a time, copied in, transformed
    // and added out while they are still in the core's caches.
    constexpr std::size_t STEP = 256;
    std::vector<uint8_t*> at(span);
    for (std::size_t offset = 0; offset < bytes; offset += STEP) {
        // 600 bytes go as 256, 256 and 88.
        const std::size_t length = bytes - offset < STEP ? bytes - offset : STEP;
        for (uint32_t i = 0; i < span; ++i) {
            at[i] = scratch[i] + offset;
            // The transform works in place, so the data is copied to scratch. Slots past the data
            // are zero elements of the code and must be cleared, as scratch still holds earlier
            // contents.
            if (i < count)
                std::memcpy(at[i], data[i] + offset, length);
            else
                std::memset(at[i], 0, length);
        }
        additive_ifft_planned(chunk_plan, at.data(), length);
        // All span outputs are added, even for a short chunk, because its interpolant can have any
        // of the span coefficients nonzero.
        for (uint32_t i = 0; i < span; ++i)
            gf_region_add(sum[i] + offset, at[i], length);
    }
}

void rs16_encode_finish(const Rs16Code& code, uint8_t* const* sum, std::size_t bytes)
{
    AdditiveFftPlan plan;
    rs16_finish_plan(code, &plan);
    rs16_encode_finish_planned(plan, sum, bytes);
}

void rs16_finish_plan(const Rs16Code& code, AdditiveFftPlan* finish_plan)
{
    // Offset 0 evaluates the sum on coset 0, where the parity lies.
    additive_fft_plan(code.log_span, 0, finish_plan);
}

void rs16_encode_finish_planned(const AdditiveFftPlan& finish_plan, uint8_t* const* sum, std::size_t bytes)
{
    additive_fft_planned(finish_plan, sum, bytes);
}

bool rs16_plan_recovery(const Rs16Code& code, const bool* lost, Rs16Recovery* plan)
{
    const uint32_t n = code.length();
    const uint32_t span = code.span();
    uint32_t count = 0;
    for (uint32_t p = 0; p < code.data + code.parity; ++p)
        count += lost[p] ? 1 : 0;
    // Tested before *plan is written, so a refused pattern leaves it as it was.
    if (count > code.parity)
        return false;
    plan->code = code;
    plan->lost = count;
    // Elements beyond the data keep this kind; their value is known, so they do not count as
    // erased.
    plan->kind.assign(n, KNOWN_ZERO);
    // Parity elements that are never stored count as erased: with parity 3 and span 4, element 3
    // always does. Since at most parity pieces are lost, the erased total stays within span.
    // Testing t first also keeps the read of lost inside its array.
    for (uint32_t t = 0; t < span; ++t)
        plan->kind[t] = t < code.parity && !lost[code.data + t] ? PRESENT : ERASED;
    for (uint32_t i = 0; i < code.data; ++i)
        plan->kind[span + i] = lost[i] ? ERASED : PRESENT;

    // sum over erased e of log(u - e), with log 0 taken as 0: log L(u) for
    // u not erased, log L'(u) for u erased.
    std::vector<uint64_t> erased(n), logs(n);
    // Subtraction in the field is XOR, so the sum of log(u - e) is an XOR convolution of these two
    // arrays, which becomes a plain product after the Walsh-Hadamard transform. Taking log 0 as 0
    // drops e's own term, which is what turns L into L'.
    for (uint32_t u = 0; u < n; ++u) {
        erased[u] = plan->kind[u] == ERASED ? 1 : 0;
        logs[u] = u == 0 ? 0 : gf16_log(static_cast<uint16_t>(u));
    }
    walsh_hadamard(&erased);
    walsh_hadamard(&logs);
    for (uint32_t u = 0; u < n; ++u)
        erased[u] = erased[u] * logs[u] % GF16_ORDER;
    // The transform is its own inverse except for a factor n, removed below.
    walsh_hadamard(&erased);
    // Dividing by n = 2^r modulo 65535 = 2^16 - 1 is multiplying by 2^(16 - r).
    const uint64_t inverse_n = uint64_t{1} << (16 - code.log_length);
    plan->factor.assign(n, 0);
    for (uint32_t u = 0; u < n; ++u) {
        const uint64_t log = erased[u] * inverse_n % GF16_ORDER;
        // Negating the logarithm gives the reciprocal for erased elements. Known zeros keep factor
        // 0, which recovery does not read.
        if (plan->kind[u] == PRESENT)
            plan->factor[u] = gf16_exp(log);
        else if (plan->kind[u] == ERASED)
            plan->factor[u] = gf16_exp(GF16_ORDER - log);
    }
    return true;
}

void rs16_recover(const Rs16Recovery& plan, uint8_t* const* pieces, uint8_t* const* work,
                  std::size_t bytes)
{
    // Returning here avoids building a transform plan that would not be used.
    if (plan.lost == 0)
        return;
    AdditiveFftPlan transform;
    rs16_recovery_transform(plan.code, &transform);
    rs16_recover_planned(plan, transform, pieces, work, bytes);
}

void rs16_recovery_transform(const Rs16Code& code, AdditiveFftPlan* transform)
{
    additive_fft_plan(code.log_length, 0, transform);
}

void rs16_recover_planned(const Rs16Recovery& plan, const AdditiveFftPlan& transform, uint8_t* const* pieces,
                          uint8_t* const* work, std::size_t bytes)
{
    const Rs16Code& code = plan.code;
    const uint32_t n = code.length();
    const uint32_t span = code.span();
    if (plan.lost == 0)
        return;
    // Maps an element to its stored piece: parity below span, data from span on. Null marks an
    // element that has no piece, either unstored parity or zero fill.
    auto piece_at = [&](uint32_t u) -> uint8_t* {
        if (u < span)
            return u < code.parity ? pieces[code.data + u] : nullptr;
        return u - span < code.data ? pieces[u - span] : nullptr;
    };
    // The products are formed in work, so surviving pieces stay unchanged. Erased and zero
    // elements both enter as zero, the former because L vanishes there.
    for (uint32_t u = 0; u < n; ++u) {
        if (plan.kind[u] == PRESENT) {
            std::memcpy(work[u], piece_at(u), bytes);
            gf16_region_mul(work[u], bytes, plan.factor[u]);
        } else {
            std::memset(work[u], 0, bytes);
        }
    }
    // The order matters: values to coefficients, the derivative on coefficients, then back to
    // values. At an erased element the result is the lost value times L'.
    additive_ifft_planned(transform, work, bytes);
    novel_derivative(work, code.log_length, bytes);
    additive_fft_planned(transform, work, bytes);
    for (uint32_t u = 0; u < n; ++u) {
        uint8_t* piece = piece_at(u);
        // Unstored parity is also erased but has no piece to write, hence the null test. The
        // factor 1 / L' then leaves the lost value itself.
        if (plan.kind[u] == ERASED && piece != nullptr) {
            std::memcpy(piece, work[u], bytes);
            gf16_region_mul(piece, bytes, plan.factor[u]);
        }
    }
}
