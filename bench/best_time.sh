# Sourced by the benchmark scripts that time commands by wall, user and
# system time. The caller declares `declare -A T U S` and sets $work (a
# scratch directory), $repeat and $bench (its own name, for messages).
#
# measure NAME CMD...: runs CMD $repeat times, each after `eval "$PREP"`
# when PREP is set, and keeps over every call with that NAME the fastest
# wall time in T[NAME], with that run's user and system times in U[NAME]
# and S[NAME]. A failed run ends the script with its standard error.
measure() {
    local name=$1 t u s
    shift
    for ((r = 0; r < repeat; r++)); do
        [[ -z ${PREP:-} ]] || eval "$PREP"
        /usr/bin/time -o "$work/time.out" -f '%e %U %S' "$@" >/dev/null 2>"$work/stderr.out" ||
            { echo "$bench: $name failed:" >&2; cat "$work/stderr.out" >&2; exit 1; }
        read -r t u s < <(tail -1 "$work/time.out")
        if [[ -z ${T[$name]:-} ]] || awk -v a="$t" -v b="${T[$name]}" 'BEGIN { exit !(a < b) }'; then
            T[$name]=$t U[$name]=$u S[$name]=$s
        fi
    done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
