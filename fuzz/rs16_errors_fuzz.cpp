// rs16_correct_errors, the errors-and-erasures decoder of the long code,
// against a step-by-step reference, counting that no column it takes as
// corrected or clean is a wrong word.
//
// The reference works from the parity checks alone, with a field product of
// its own (shift and reduce by x^16 + x^12 + x^3 + x + 1, then log tables
// made from it): a column c is a codeword when sum over the pieces p of
// c_p G(x_p) x_p^j = 0 for j = 1 .. m-1 (x_p the piece's element, G the
// product of (x - v) over the unstored parity elements; parity 0, element
// 0, is outside every check).
// The encoder's codewords must pass them, and the check j = 0 as well.
//
// Short codes (k <= 6, m <= 12): any column, damaged anywhere (trusted
// pieces too) and any kinds. The reference tries every set S of candidates
// with 2 |S| + f + 4 <= m - 1 (the decoder's reach: f erasures, a margin of
// 4 syndromes), in increasing size, solving the checks for S and the erased
// pieces by Gaussian elimination. The decoder must leave exactly that
// codeword (reported clean when nothing was erased or wrong, else
// corrected), or leave the column as it was and count it failed.
//
// Long codes (k <= 48, m <= 71, several rounds of syndromes): a codeword
// damaged on candidates as the input says. Within the reach the decoder
// must restore it; beyond, every column it settles must pass the checks,
// lie within the reach of what it was given and differ from it only on
// candidate and erased pieces.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "rs/rs16_erasures.h"
#include "rs/rs16_errors.h"

namespace {

using Column = std::vector<uint16_t>;

// The field's product by shifts and reductions, and log and exp tables
// made from it (2 generates the multiplicative group).
uint16_t slow_mul(uint16_t a, uint16_t b)
{
    uint32_t product = 0;
    for (int i = 0; i < 16; ++i)
        if (b >> i & 1)
            product ^= uint32_t{a} << i;
    for (int i = 31; i >= 16; --i)
        if (product >> i & 1)
            product ^= 0x1100Bu << (i - 16);
    return static_cast<uint16_t>(product);
}

struct LogTables {
    std::vector<uint16_t> exp = std::vector<uint16_t>(2 * 65535);
    std::vector<uint32_t> log = std::vector<uint32_t>(65536, 0);
    LogTables()
    {
        uint16_t x = 1;
        for (uint32_t e = 0; e < 65535; ++e) {
            exp[e] = exp[e + 65535] = x;
            log[x] = e;
            x = slow_mul(x, 2);
        }
        if (x != 1)
            std::abort();
    }
};

const LogTables& tables()
{
    static const LogTables built;
    return built;
}

uint16_t ref_mul(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    const LogTables& t = tables();
    return t.exp[t.log[a] + t.log[b]];
}

uint16_t ref_inverse(uint16_t a)
{
    const LogTables& t = tables();
    return t.exp[(65535 - t.log[a]) % 65535];
}

struct Reference {
    Rs16Code code;
    std::vector<uint16_t> element;  // per piece, data first
    // coefficient[j * pieces + p] = G(x_p) x_p^j, j < m.
    std::vector<uint16_t> coefficients;

    explicit Reference(const Rs16Code& c) : code(c)
    {
        const uint32_t k = c.data, m = c.parity, span = c.span();
        std::vector<uint16_t> g;
        for (uint32_t p = 0; p < k + m; ++p) {
            const uint16_t x = static_cast<uint16_t>(p < k ? span + p : p - k);
            uint16_t value = 1;
            for (uint32_t v = m; v < span; ++v)
                value = ref_mul(value, static_cast<uint16_t>(x ^ v));
            element.push_back(x);
            g.push_back(value);
        }
        coefficients.resize(std::size_t{m} * (k + m));
        for (uint32_t p = 0; p < k + m; ++p)
            for (uint32_t j = 0; j < m; ++j)
                coefficients[std::size_t{j} * (k + m) + p] = j == 0 ? g[p] : ref_mul(coefficient(j - 1, p), element[p]);
    }
    uint32_t pieces() const { return code.data + code.parity; }
    uint16_t coefficient(uint32_t j, uint32_t p) const { return coefficients[std::size_t{j} * pieces() + p]; }
    uint16_t check(const Column& c, uint32_t j) const
    {
        uint16_t sum = 0;
        for (uint32_t p = 0; p < pieces(); ++p)
            sum ^= ref_mul(c[p], coefficient(j, p));
        return sum;
    }
    bool codeword(const Column& c) const
    {
        for (uint32_t j = 1; j < code.parity; ++j)
            if (check(c, j) != 0)
                return false;
        return true;
    }

    // The values at `unknown` (distinct pieces, parity 0 not among them)
    // that make `received` pass the checks; none when they cannot all hold.
    std::optional<Column> solve(const Column& received, const std::vector<uint32_t>& unknown) const
    {
        const std::size_t u = unknown.size(), rows = code.parity - 1;
        std::vector<Column> a(rows, Column(u + 1, 0));
        for (std::size_t r = 0; r < rows; ++r) {
            const uint32_t j = static_cast<uint32_t>(r) + 1;
            for (uint32_t p = 0; p < pieces(); ++p)
                if (std::find(unknown.begin(), unknown.end(), p) == unknown.end())
                    a[r][u] ^= ref_mul(received[p], coefficient(j, p));
            for (std::size_t c = 0; c < u; ++c)
                a[r][c] = coefficient(j, unknown[c]);
        }
        std::size_t rank = 0;
        for (std::size_t c = 0; c < u; ++c) {
            std::size_t pivot = rank;
            while (pivot < rows && a[pivot][c] == 0)
                ++pivot;
            if (pivot == rows)
                std::abort();  // u <= m - 1 distinct nonzero elements: a scaled Vandermonde system
            std::swap(a[rank], a[pivot]);
            const uint16_t scale = ref_inverse(a[rank][c]);
            for (uint16_t& v : a[rank])
                v = ref_mul(v, scale);
            for (std::size_t r = 0; r < rows; ++r) {
                const uint16_t factor = a[r][c];
                if (r == rank || factor == 0)
                    continue;
                for (std::size_t q = 0; q <= u; ++q)
                    a[r][q] ^= ref_mul(factor, a[rank][q]);
            }
            ++rank;
        }
        for (std::size_t r = rank; r < rows; ++r)
            if (a[r][u] != 0)
                return std::nullopt;
        Column word = received;
        for (std::size_t c = 0; c < u; ++c)
            word[unknown[c]] = a[c][u];
        return word;
    }

    // The codeword the decoder must find: every set of `left` more
    // candidates (from index `from` of `candidates`) added to `unknown`.
    std::optional<Column> search(const Column& received, const std::vector<uint32_t>& candidates,
                                 std::vector<uint32_t>* unknown, std::size_t from, int left) const
    {
        if (left == 0)
            return solve(received, *unknown);
        for (std::size_t i = from; i < candidates.size(); ++i) {
            unknown->push_back(candidates[i]);
            auto found = search(received, candidates, unknown, i + 1, left - 1);
            unknown->pop_back();
            if (found)
                return found;
        }
        return std::nullopt;
    }
};

// Built once per code: the coefficients are most of a long code's cost.
const Reference& reference(const Rs16Code& code)
{
    static std::map<std::pair<uint32_t, uint32_t>, Reference> built;
    const std::pair<uint32_t, uint32_t> key{code.data, code.parity};
    auto at = built.find(key);
    if (at == built.end())
        at = built.emplace(key, Reference(code)).first;
    return at->second;
}

struct Buffers {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t*> at;
    std::size_t length;
    Buffers(std::size_t count, std::size_t piece_length) : bytes(count * piece_length), at(count), length(piece_length)
    {
        point();
    }
    // A copy points into its own bytes.
    Buffers(const Buffers& other) : bytes(other.bytes), at(other.at.size()), length(other.length) { point(); }
    Buffers& operator=(const Buffers&) = delete;
    void point()
    {
        for (std::size_t i = 0; i < at.size(); ++i)
            at[i] = bytes.data() + i * length;
    }
    uint16_t get(uint32_t piece, std::size_t col) const
    {
        return static_cast<uint16_t>(at[piece][2 * col] | at[piece][2 * col + 1] << 8);
    }
    void set(uint32_t piece, std::size_t col, uint16_t v)
    {
        at[piece][2 * col] = static_cast<uint8_t>(v);
        at[piece][2 * col + 1] = static_cast<uint8_t>(v >> 8);
    }
    Column column(uint32_t pieces, std::size_t col) const
    {
        Column c(pieces);
        for (uint32_t p = 0; p < pieces; ++p)
            c[p] = get(p, col);
        return c;
    }
};

// The data from the input, encoded by the library, checked by the reference.
Buffers encode(const Reference& ref, FuzzInput& input, std::size_t bytes)
{
    const Rs16Code& code = ref.code;
    Buffers word(ref.pieces(), bytes);
    for (uint32_t p = 0; p < code.data; ++p)
        for (std::size_t b = 0; b < bytes; ++b)
            word.at[p][b] = input.take_u8();
    Buffers sum(code.span(), bytes), scratch(code.span(), bytes);
    for (uint32_t c = 0; c < code.chunks(); ++c)
        rs16_encode_chunk(code, c, word.at.data() + std::size_t{c} * code.span(), sum.at.data(), scratch.at.data(),
                          bytes);
    rs16_encode_finish(code, sum.at.data(), bytes);
    for (uint32_t t = 0; t < code.parity; ++t)
        std::memcpy(word.at[code.data + t], sum.at[t], bytes);
    for (std::size_t col = 0; col < bytes / 2; ++col) {
        const Column c = word.column(ref.pieces(), col);
        if (!ref.codeword(c) || ref.check(c, 0) != 0)
            std::abort();  // the encoder and the reference disagree on the code
    }
    return word;
}

struct Setup {
    std::vector<Rs16Piece> kinds;
    std::vector<uint32_t> also_erased;  // indices into the plan's candidates
    Rs16ErrorsPlan plan;
    std::vector<uint32_t> candidates;   // pieces that may hold errors (not erased)
    std::vector<uint32_t> erased;       // pieces erased in this call
    bool planned = false;
};

// Kinds from the input (parity 0 is never corrected: its kind is ignored),
// the plan, and the erasures the call will really use.
Setup plan(const Rs16Code& code, FuzzInput& input, int candidate_share)
{
    Setup s;
    const uint32_t n = code.data + code.parity;
    s.kinds.resize(n);
    for (uint32_t p = 0; p < n; ++p) {
        const int roll = input.take_u8() % 16;
        s.kinds[p] = roll < candidate_share ? Rs16Piece::candidate
                     : roll < 15          ? Rs16Piece::trusted
                                          : Rs16Piece::erased;
    }
    s.planned = rs16_plan_errors(code, s.kinds.data(), &s.plan);
    if (!s.planned)
        return s;
    const int named = input.take_u8() % 4;
    for (int i = 0; i < named && s.plan.candidates > 0; ++i)
        s.also_erased.push_back(input.take_u8() % (s.plan.candidates + 1));  // may be out of range: ignored
    std::vector<uint8_t> extra(s.plan.candidates, 0);
    const std::size_t planned_erased = s.plan.piece.size() - s.plan.candidates;
    if (planned_erased + s.also_erased.size() <= rs16_most_erasures(code))
        for (uint32_t a : s.also_erased)
            if (a < s.plan.candidates)
                extra[a] = 1;
    for (uint32_t a = 0; a < s.plan.piece.size(); ++a) {
        if (a >= s.plan.candidates || extra[a])
            s.erased.push_back(s.plan.piece[a]);
        else
            s.candidates.push_back(s.plan.piece[a]);
    }
    return s;
}

// The reach: the most errors, beside f erasures, the decoder settles.
int reach(const Rs16Code& code, std::size_t f)
{
    const int room = static_cast<int>(code.parity) - 1 - static_cast<int>(f) - 4;
    return room < 0 ? -1 : room / 2;
}

bool only_on(const Column& a, const Column& b, const std::vector<uint32_t>& allowed, int* changed)
{
    *changed = 0;
    for (uint32_t p = 0; p < a.size(); ++p) {
        if (a[p] == b[p])
            continue;
        if (std::find(allowed.begin(), allowed.end(), p) == allowed.end())
            return false;
        ++*changed;
    }
    return true;
}

void short_code(FuzzInput& input)
{
    Rs16Code code;
    if (!rs16_code(1 + input.take_u8() % 6, 1 + input.take_u8() % 12, &code))
        std::abort();
    const Reference& ref = reference(code);
    const std::size_t columns = 1 + input.take_u8() % 4;
    Setup s = plan(code, input, 8);
    if (!s.planned)
        return;
    // A codeword, or (top bit) any bytes at all.
    Buffers received = (input.take_u8() & 0x80) ? Buffers(ref.pieces(), 2 * columns) : encode(ref, input, 2 * columns);
    for (std::size_t b = 0; b < received.bytes.size(); ++b)
        received.bytes[b] ^= (input.take_u8() % 4 == 0) ? input.take_u8() : 0;
    Buffers word = received;
    Rs16ErrorsResult result;
    rs16_correct_errors(s.plan, word.at.data(), 2 * columns, s.also_erased, &result);

    Rs16ErrorsResult expected;
    const int most = reach(code, s.erased.size());
    for (std::size_t col = 0; col < columns; ++col) {
        const Column before = received.column(ref.pieces(), col);
        const Column after = word.column(ref.pieces(), col);
        std::optional<Column> found;
        int errors = 0;
        for (; errors <= most; ++errors) {
            std::vector<uint32_t> unknown = s.erased;
            if ((found = ref.search(before, s.candidates, &unknown, 0, errors)))
                break;
        }
        if (!found) {
            ++expected.failed;
            if (after != before)
                std::abort();  // a column out of reach was changed
            continue;
        }
        if (errors == 0 && s.erased.empty())
            ++expected.clean;
        else
            ++expected.corrected;
        if (after != *found)
            std::abort();  // not the one codeword within reach
    }
    if (result.corrected != expected.corrected || result.clean != expected.clean || result.failed != expected.failed)
        std::abort();
}

void long_code(FuzzInput& input)
{
    Rs16Code code;
    if (!rs16_code(1 + input.take_u8() % 48, 8 + input.take_u8() % 64, &code))
        std::abort();
    const Reference& ref = reference(code);
    const std::size_t columns = 1 + input.take_u8() % 3;
    Setup s = plan(code, input, 12);
    if (!s.planned)
        return;
    const Buffers sent = encode(ref, input, 2 * columns);
    Buffers received = sent;
    std::vector<uint32_t> changeable = s.candidates;
    changeable.insert(changeable.end(), s.erased.begin(), s.erased.end());
    for (uint32_t p : s.erased)
        for (std::size_t col = 0; col < columns; ++col)
            received.set(p, col, input.take_u16());
    for (std::size_t col = 0; col < columns; ++col) {
        const int errors = input.take_u8() % (code.parity / 2 + 2);
        for (int e = 0; e < errors && !s.candidates.empty(); ++e) {
            const uint32_t p = s.candidates[input.take_u8() % s.candidates.size()];
            received.set(p, col, received.get(p, col) ^ static_cast<uint16_t>(1 + input.take_u16() % 65535));
        }
    }
    Buffers word = received;
    Rs16ErrorsResult result;
    rs16_correct_errors(s.plan, word.at.data(), 2 * columns, s.also_erased, &result);
    if (result.corrected + result.clean + result.failed != columns)
        std::abort();

    const int most = reach(code, s.erased.size());
    uint64_t settled = 0;
    for (std::size_t col = 0; col < columns; ++col) {
        const Column original = sent.column(ref.pieces(), col);
        const Column before = received.column(ref.pieces(), col);
        Column after = word.column(ref.pieces(), col);
        int errors = 0;
        only_on(original, before, changeable, &errors);
        errors -= static_cast<int>(std::count_if(s.erased.begin(), s.erased.end(), [&](uint32_t p) {
            return original[p] != before[p];
        }));
        if (errors <= most) {
            if (after != original)
                std::abort();  // within reach the codeword is unique
            ++settled;
            continue;
        }
        if (after == before && !ref.codeword(before))
            continue;  // failed, left as it was
        int changed = 0;
        if (!ref.codeword(after) || !only_on(before, after, changeable, &changed))
            std::abort();  // taken as corrected while no codeword
        for (uint32_t p : s.erased)
            changed -= before[p] != after[p];
        if (changed > most)
            std::abort();  // a codeword beyond the decoder's reach
        ++settled;
    }
    if (result.corrected + result.clean != settled)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    if (input.take_u8() & 1)
        long_code(input);
    else
        short_code(input);
    return 0;
}
