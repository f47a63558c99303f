#!/usr/bin/env bash
# Measures how ulvar scales on trees of many small files, side by side with
# tar and plzip in one run, and prints every goal next to its measured ratio:
#
#   -c -6, -c -0, -t and -d (into an empty directory), each with the default
#   threads against ULVAR_THREADS=1: at least 6x faster (0.45 x cores on a
#   machine with fewer than 15), and never slower;
#   -t faster than `plzip -d -c TREE.tar.lz > /dev/null`;
#   -d faster than `plzip -d -c TREE.tar.lz | tar -x`;
#   -c -6 faster than `tar -c TREE | plzip -6`;
#   system time under a fifth of user time, with the default threads.
#
# Beside the goals, the bounds of -c -0 measured in the same run: its
# archive's bytes written alone to a new file and synced, with one writer
# as the archive is written (dd), which no thread count can go below; the
# -c -0 scaling that bound leaves (one thread / it); and the system time of
# the system calls alone for reading the tree and writing it out whole
# (tar -cf into a file) next to -c -0's user time.
#
# The trees: copies of /usr/include and /usr/share/doc, and a generated tree
# of 20,000 small text files (200 directories of 100, 64 bytes to 8 KB).
# The archives made with one thread and with the default must be the same
# bytes, and -d must give back the tree as it was.
#
# Usage: bench/tree_scaling.sh [path/to/ulvar]
#   TREES   which trees (default "include doc gen")
#   REPEAT  runs per measurement, the fastest is reported (default 1)
#   KEEP    set to keep the temporary directory
# Times are wall-clock seconds; the machine may be shared, so only the
# ratios of measurements taken here, one after another, mean anything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${1:-${ULVAR:-$here/../build/ulvar}}
trees=${TREES:-include doc gen}
repeat=${REPEAT:-1}

[[ -x $ulvar ]] || { echo "tree_scaling: no ulvar binary at $ulvar" >&2; exit 1; }
for tool in plzip tar /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "tree_scaling: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-trees-XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

cores=$(nproc)
# The scaling goal: 6x, or 0.45 x cores where there are fewer than 15.
scale_goal=$(awk -v c="$cores" 'BEGIN { printf "%.2f", (c >= 15 ? 6 : 0.45 * c) }')

# measure and ratio (best_time.sh); PREP, when set, runs before each run.
declare -A T U S
declare -A LABEL=([c6]="-c -6" [c0]="-c -0" [t]="-t" [d]="-d")
bench=tree_scaling
. "$here/best_time.sh"
meets() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }' && echo met || echo MISSED; }
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }' && echo met || echo MISSED; }
row() { printf "  %-40s %7s s  user %7s  sys %7s\n" "$1" "${T[$2]}" "${U[$2]}" "${S[$2]}"; }
# goal LABEL VALUE GOAL-TEXT VERDICT
goal() { printf "  %-40s %7s   goal %-10s %s\n" "$1" "$2" "$3" "$4"; }

make_gen_tree() {
    awk -v root="$1" 'BEGIN {
        srand(7);
        n = split("the of and to in is was that for it with as his on be at by had archive " \
                  "error block codeword parity sector repair backup file data stored restored", w, " ");
        for (d = 0; d < 200; d++) {
            dir = sprintf("%s/d%03d", root, d);
            system("mkdir -p \"" dir "\"");
            for (f = 0; f < 100; f++) {
                path = sprintf("%s/f%03d.txt", dir, f);
                bytes = 64 + int(rand() * rand() * 8000);
                total = 0;
                while (total < bytes) {
                    line = sprintf("%06d", int(rand() * 1000000));
                    k = 4 + int(rand() * 12);
                    for (i = 0; i < k; i++)
                        line = line " " w[1 + int(rand() * n)];
                    print line > path;
                    total += length(line) + 1;
                }
                close(path);
            }
        }
    }'
}

echo "ulvar: $ulvar; $cores online cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in $trees; do
    src=$work/$tree
    case $tree in
        include) cp -a /usr/include "$src" ;;
        doc) cp -a /usr/share/doc "$src" ;;
        gen) mkdir -p "$src" && make_gen_tree "$src" ;;
        *) echo "tree_scaling: unknown tree $tree" >&2; exit 1 ;;
    esac
    # ulvar stores regular files and directories; the peers get the same.
    find "$src" ! -type f ! -type d -delete
    files=$(find "$src" -type f | wc -l)
    mib=$(du -sm --apparent-size "$src" | cut -f1)
    tar -C "$work" -cf - "$tree" | plzip -6 > "$work/$tree.tar.lz"
    out=$work/out
    PREP="rm -rf '$out'; mkdir '$out'"
    # Alternately, so that a change of load weighs on both sides alike.
    for ((round = 0; round < 2; round++)); do
        measure c6_1 env ULVAR_THREADS=1 "$ulvar" -c -6 -y "$src" "$work/one.ulvr"
        measure c6_n env -u ULVAR_THREADS "$ulvar" -c -6 -y "$src" "$work/all.ulvr"
        measure c6_peer sh -c "tar -C '$work' -cf - '$tree' | plzip -6 > '$work/peer.tar.lz'"
        measure c0_1 env ULVAR_THREADS=1 "$ulvar" -c -0 -y "$src" "$work/one0.ulvr"
        measure c0_n env -u ULVAR_THREADS "$ulvar" -c -0 -y "$src" "$work/all0.ulvr"
        measure c0_write sh -c "rm -f '$work/copy0'; dd if='$work/all0.ulvr' of='$work/copy0' bs=4M conv=fdatasync status=none"
        measure c0_tar sh -c "rm -f '$work/peer0.tar'; tar -C '$work' -cf '$work/peer0.tar' '$tree'"
        measure t_1 env ULVAR_THREADS=1 "$ulvar" -t "$work/all.ulvr"
        measure t_n env -u ULVAR_THREADS "$ulvar" -t "$work/all.ulvr"
        measure t_peer sh -c "plzip -d -c '$work/$tree.tar.lz' > /dev/null"
        measure d_1 env ULVAR_THREADS=1 "$ulvar" -d -y "$work/all.ulvr" "$out"
        measure d_n env -u ULVAR_THREADS "$ulvar" -d -y "$work/all.ulvr" "$out"
        measure d_peer sh -c "plzip -d -c '$work/$tree.tar.lz' | tar -C '$out' -xf -"
    done
    unset PREP
    same=yes
    cmp -s "$work/one.ulvr" "$work/all.ulvr" && cmp -s "$work/one0.ulvr" "$work/all0.ulvr" || same=NO
    rm -rf "$out" && mkdir "$out"
    "$ulvar" -d -y "$work/all.ulvr" "$out" >/dev/null
    restored=yes
    diff -r "$src" "$out/$tree" >/dev/null || restored=NO
    echo
    echo "$tree: $files files, $mib MiB; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
    row "ulvar -c -6, ULVAR_THREADS=1" c6_1
    row "ulvar -c -6, default threads" c6_n
    row "tar -c | plzip -6" c6_peer
    row "ulvar -c -0, ULVAR_THREADS=1" c0_1
    row "ulvar -c -0, default threads" c0_n
    row "  bound: dd of its archive, synced" c0_write
    row "  bound: tar -cf into a file" c0_tar
    row "ulvar -t, ULVAR_THREADS=1" t_1
    row "ulvar -t, default threads" t_n
    row "plzip -d -c > /dev/null" t_peer
    row "ulvar -d, ULVAR_THREADS=1" d_1
    row "ulvar -d, default threads" d_n
    row "plzip -d -c | tar -x" d_peer
    for mode in c6 c0 t d; do
        r=$(ratio "${T[${mode}_1]}" "${T[${mode}_n]}")
        goal "${LABEL[$mode]}: one thread / default" "$r" ">= $scale_goal" "$(meets "$r" "$scale_goal")"
    done
    r=$(ratio "${T[t_peer]}" "${T[t_n]}")
    goal "-t: plzip -d / ulvar -t" "$r" "> 1" "$(below 1 "$r")"
    r=$(ratio "${T[d_peer]}" "${T[d_n]}")
    goal "-d: plzip -d | tar -x / ulvar -d" "$r" "> 1" "$(below 1 "$r")"
    r=$(ratio "${T[c6_peer]}" "${T[c6_n]}")
    goal "-c -6: tar | plzip -6 / ulvar -c -6" "$r" "> 1" "$(below 1 "$r")"
    for mode in c6 c0 t d; do
        r=$(ratio "${S[${mode}_n]}" "${U[${mode}_n]}")
        goal "${LABEL[$mode]}, default threads: sys / user" "$r" "< 0.20" "$(below "$r" 0.20)"
    done
    r=$(ratio "${T[c0_1]}" "${T[c0_write]}")
    goal "-c -0 bound: one thread / dd of archive" "$r" "(bound)" ""
    r=$(ratio "${S[c0_tar]}" "${U[c0_n]}")
    goal "-c -0 bound: tar -cf sys / ulvar user" "$r" "(bound)" ""
    echo "  archives byte-identical (1 / default threads, -6 and -0): $same; -d restores the tree: $restored"
    for key in "${!T[@]}"; do unset "T[$key]" "U[$key]" "S[$key]"; done
    rm -rf "$src" "$out" "$work"/*.ulvr "$work"/*.tar.lz "$work/copy0" "$work/peer0.tar"
done
