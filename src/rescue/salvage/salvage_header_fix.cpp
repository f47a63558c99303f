/*
 * Finds which one or two flipped bits explain a header's CRC-32 mismatch, by table lookup instead
 * of trying the flips one after another. effects holds the syndrome change of each header bit;
 * correctable_syndromes is derived from it, and the filter from that. Each table is a
 * function-local static, built on first use and only read afterwards, so the first caller pays for
 * the build. The tests go from cheap to dear: the filter, syndrome_correctable, then
 * header_corrections, which alone builds headers.
 */
#include "rescue/salvage/salvage_header_fix.h"

#include <algorithm>
#include <utility>

#include "codec/crc32.h"
#include "util/byte_order.h"

namespace {

constexpr int CRC_OFFSET = 78;
constexpr int HEADER_BITS = ENTRY_HEADER_SIZE * 8;

struct Effect {
    uint32_t syndrome;
    int bit;  // byte bit / 8, mask 0x80 >> bit % 8
};

uint32_t syndrome_of(const uint8_t* header)
{
    return crc32_compute(header, CRC_OFFSET) ^ get_le32(header + CRC_OFFSET);
}

constexpr uint32_t FILTER_MASK = 0xFFFFFFu;

// E(p) for every header bit, sorted by E for lookup: built once.
const std::vector<Effect>& effects()
{
    static const std::vector<Effect> table = [] {
        std::vector<Effect> list;
        uint8_t header[ENTRY_HEADER_SIZE] = {};
        // The CRC-32 of zero bytes need not be 0, so this constant is XORed out of each entry to
        // leave the flip's own effect. Bit 624, the top bit of byte 78, gives 0x80, since the
        // stored CRC is read little-endian.
        const uint32_t zero = syndrome_of(header);
        for (int bit = 0; bit < HEADER_BITS; ++bit) {
            header[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            list.push_back({syndrome_of(header) ^ zero, bit});
            // Flipping the same bit again restores the zero header for the next round.
            header[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
        std::sort(list.begin(), list.end(), [](const Effect& a, const Effect& b) {
            return a.syndrome != b.syndrome ? a.syndrome < b.syndrome : a.bit < b.bit;
        });
        return list;
    }();
    return table;
}

// Bits whose effect is exactly `syndrome`, in increasing order.
std::pair<std::vector<Effect>::const_iterator, std::vector<Effect>::const_iterator> bits_with(
    uint32_t syndrome)
{
    const auto& table = effects();
    // The comparison looks at the syndrome only, so the 0 given as the probe's bit has no
    // influence.
    return std::equal_range(table.begin(), table.end(), Effect{syndrome, 0},
                            [](const Effect& a, const Effect& b) { return a.syndrome < b.syndrome; });
}

// Every syndrome of one or two flipped bits, sorted.
const std::vector<uint32_t>& correctable_syndromes()
{
    static const std::vector<uint32_t> all = [] {
        const auto& table = effects();
        std::vector<uint32_t> list;
        // For 656 header bits this is 656 single flips plus 656 * 655 / 2 pairs, 215,496 in all.
        list.reserve(table.size() * (table.size() + 1) / 2);
        for (std::size_t i = 0; i < table.size(); ++i) {
            list.push_back(table[i].syndrome);
            for (std::size_t j = i + 1; j < table.size(); ++j)
                list.push_back(table[i].syndrome ^ table[j].syndrome);
        }
        std::sort(list.begin(), list.end());
        return list;
    }();
    return all;
}

HeaderBytes flipped(const uint8_t* header, std::initializer_list<int> bits)
{
    HeaderBytes copy;
    std::copy(header, header + ENTRY_HEADER_SIZE, copy.begin());
    for (int bit : bits)
        copy[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    return copy;
}

}  // namespace

uint32_t header_syndrome(const uint8_t* header)
{
    return syndrome_of(header);
}

bool syndrome_correctable(uint32_t syndrome)
{
    const auto& all = correctable_syndromes();
    return syndrome != 0 && std::binary_search(all.begin(), all.end(), syndrome);
}

const uint64_t* correctable_syndrome_filter()
{
    static const std::vector<uint64_t> filter = [] {
        std::vector<uint64_t> bits((FILTER_MASK + 1) / 64, 0);
        // s % 64 needs no mask, as the mask keeps the low 24 bits: 0x01000041 sets bit 1 of word
        // 1. The top byte is dropped, so a set bit still needs syndrome_correctable, while a clear
        // one rules s out.
        for (uint32_t s : correctable_syndromes())
            bits[(s & FILTER_MASK) / 64] |= uint64_t{1} << (s % 64);
        return bits;
    }();
    return filter.data();
}

std::vector<HeaderBytes> header_corrections(const uint8_t* header)
{
    std::vector<HeaderBytes> found;
    const uint32_t syndrome = syndrome_of(header);
    if (syndrome == 0)
        return found;
    const auto singles = bits_with(syndrome);
    for (auto it = singles.first; it != singles.second; ++it)
        found.push_back(flipped(header, {it->bit}));

    std::vector<std::pair<int, int>> pairs;
    for (const Effect& first : effects()) {
        // The second bit must supply what the first leaves of the syndrome. Each pair turns up
        // twice, once from either bit, and the test on bit order keeps one of them.
        const auto partners = bits_with(syndrome ^ first.syndrome);
        for (auto it = partners.first; it != partners.second; ++it)
            if (first.bit < it->bit)
                pairs.emplace_back(first.bit, it->bit);
    }
    // effects is ordered by syndrome, so the pairs are not yet in order of position.
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [a, b] : pairs)
        found.push_back(flipped(header, {a, b}));
    return found;
}
