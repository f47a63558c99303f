# Sourced by the benchmark scripts: gen_text BYTES SEED writes BYTES bytes of
# word text (lines of words from a small vocabulary, with numbers), so that
# it compresses like prose or logs rather than like a repeated line.
gen_text() (
    # head stops reading before awk stops writing: that pipe may fail.
    set +o pipefail
    awk -v bytes="$1" -v seed="$2" 'BEGIN {
        srand(seed);
        n = split("the of and to in is was that for it with as his on be at by had " \
                  "archive error block codeword parity sector repair backup file data " \
                  "stored restored checksum damaged polynomial field syndrome decoder " \
                  "compression dictionary member header entry directory timestamp", w, " ");
        total = 0;
        while (total < bytes) {
            line = sprintf("%06d", int(rand() * 1000000));
            k = 4 + int(rand() * 12);
            for (i = 0; i < k; i++)
                line = line " " w[1 + int(rand() * n)];
            if (rand() < 0.2)
                line = line sprintf(" id=%x", int(rand() * 2147483647));
            print line;
            total += length(line) + 1;
        }
    }' | head -c "$1"
)
