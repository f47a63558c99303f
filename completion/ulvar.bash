# Bash completion for ulvar and ulvar-rescue.
#
# Installed as share/bash-completion/completions/ulvar and .../ulvar-rescue
# (the same file under both names, so whichever is loaded first defines both).
# It needs nothing but bash itself.
#
# ulvar: modes and options; archives (*.ulvr, and directories to reach them)
# where an archive is expected; the destination directory of -d; stored paths
# as selectors after the archive of -d (after its destination), -t, -l, -i and
# -tr, read from `ulvar -l` one path component at a time, with its errors
# silenced. ulvar-rescue: verbs, then each verb's options and arguments.

# Fills COMPREPLY from the lines on stdin, each kept once, in order.
_ulvar_reply_unique()
{
    local line
    local -A seen=()
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && -z ${seen[$line]} ]] || continue
        seen[$line]=1
        COMPREPLY+=("$line")
    done
}

# Files with one of the given suffixes, and directories to look for them in.
# An empty suffix list offers every file.
_ulvar_files()
{
    local cur=$1 suffix
    shift
    compopt -o filenames 2>/dev/null
    _ulvar_reply_unique < <(
        compgen -d -- "$cur"
        if (($# == 0)); then
            compgen -f -- "$cur"
        else
            for suffix in "$@"; do
                compgen -f -X "!*$suffix" -- "$cur"
            done
        fi
    )
}

_ulvar_dirs()
{
    compopt -o filenames 2>/dev/null
    _ulvar_reply_unique < <(compgen -d -- "$1")
}

# The word as the shell will pass it: backslash escapes and one leading quote
# undone, a leading ~/ expanded. Never evaluated, so nothing typed is run.
_ulvar_dequote()
{
    local word=$1
    case $word in
        \'*) word=${word#\'}; word=${word%\'} ;;
        \"*) word=${word#\"}; word=${word%\"} ;;
        *)
            word=${word//\\\\/$'\x01'}
            word=${word//\\/}
            word=${word//$'\x01'/\\}
            ;;
    esac
    [[ $word == '~/'* ]] && word=$HOME/${word#\~/}
    printf '%s' "$word"
}

# The stored path a listing row shows: the listing doubles a backslash and
# writes a control byte as \ooo, so that no name can pass for another;
# undone here, into REPLY.
_ulvar_unprint()
{
    local text=$1 out='' escape re='^([^\]*)\\(\\|[0-7]{3})(.*)$' byte
    while [[ $text =~ $re ]]; do
        out+=${BASH_REMATCH[1]}
        escape=${BASH_REMATCH[2]}
        text=${BASH_REMATCH[3]}
        if [[ $escape == '\' ]]; then
            out+='\'
        else
            printf -v byte "\\$escape"
            out+=$byte
        fi
    done
    REPLY=$out$text
}

# Offers the stored paths of an archive that begin with the current word,
# cut after the next "/" so that a tree is walked one directory at a time.
# The archive is listed only when it is a regular file (a FIFO would block).
_ulvar_stored_paths()
{
    local prog=$1 archive cur line path rest
    archive=$(_ulvar_dequote "$2")
    cur=$(_ulvar_dequote "$3")
    COMPREPLY=()
    [[ -f $archive && -r $archive ]] || return 0
    command -v -- "$prog" >/dev/null 2>&1 || prog=ulvar
    # A row of the listing: the path (padded to 40 columns), two sizes, the
    # level, the error-correction code and the CRC-16.
    local size='[0-9.]+ (B|KiB|MiB|GiB|TiB)'
    local row="^(.*[^ ]) +$size +$size  [0-9]   (BCH [0-9a-f]{4} r[0-9]|RS r[0-9]) *  [0-9a-f]{4}\$"
    _ulvar_reply_unique < <(
        while IFS= read -r line; do
            [[ $line =~ $row ]] || continue
            _ulvar_unprint "${BASH_REMATCH[1]}"
            path=$REPLY
            [[ $path == "$cur"* ]] || continue
            rest=${path:${#cur}}
            [[ $rest == */* ]] && path=$cur${rest%%/*}/
            printf '%q\n' "$path"
        done < <(LC_ALL=C "$prog" -l -- "$archive" 2>/dev/null </dev/null)
    )
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}

_ulvar_words()
{
    local cur=$1
    shift
    COMPREPLY=()
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$*" -- "$cur"))
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

_ulvar()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local modes='-c -a -d -l -t -i -tr'
    local options="$modes --compress --append --decompress --list --test --inspect --tree
        -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -e --ecc --rs -r --rs-level -poly= --poly=
        -y --force -n --no-clobber --ask
        -datestart --datestart -dateend --dateend -year --year -h --help --version --"
    local mode='' value_of='' after_dashes='' word i
    local -a pos=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $after_dashes ]]; then
            pos+=("$word")
            continue
        fi
        case $word in
            --) after_dashes=1 ;;
            -c | --compress) mode=c ;;
            -a | --append) mode=a ;;
            -d | --decompress) mode=d ;;
            -l | --list) mode=l ;;
            -t | --test) mode=t ;;
            -i | --inspect) mode=i ;;
            -tr | --tree) mode=tr ;;
            -e | --ecc | --rs | -r | --rs-level | -datestart | --datestart | -dateend | --dateend | -year | --year)
                # The next word is this option's value, whatever it looks like.
                ((i + 1 == COMP_CWORD)) && value_of=$word
                ((i++))
                ;;
            -) pos+=("$word") ;;
            -* | poly=*) ;;
            *) pos+=("$word") ;;
        esac
    done

    case $value_of in
        -e | --ecc | --rs) _ulvar_words "$cur" 0 1 2 3 4 5 6 7; return 0 ;;
        -r | --rs-level) _ulvar_words "$cur" 0 1 2 3 4; return 0 ;;
        ?*) COMPREPLY=(); return 0 ;;
    esac

    if [[ -z $after_dashes ]]; then
        if [[ $cur == -* ]]; then
            _ulvar_words "$cur" $options
            return 0
        fi
        if [[ $cur == p* && poly= == "$cur"* ]]; then
            _ulvar_words "$cur" poly=
            return 0
        fi
        if [[ -z $mode && -z $cur ]]; then
            _ulvar_words "$cur" $modes
            return 0
        fi
    fi

    local k=${#pos[@]}
    case $mode in
        c)
            if ((k == 0)); then _ulvar_files "$cur"
            elif ((k == 1)); then _ulvar_files "$cur" .ulvr
            else COMPREPLY=()
            fi
            ;;
        a)
            if ((k == 0)); then _ulvar_files "$cur" .ulvr
            else _ulvar_files "$cur"
            fi
            ;;
        d)
            if ((k == 0)); then _ulvar_files "$cur" .ulvr
            elif ((k == 1)); then _ulvar_dirs "$cur"
            else _ulvar_stored_paths "${COMP_WORDS[0]}" "${pos[0]}" "$cur"
            fi
            ;;
        t | l | i | tr)
            if ((k == 0)); then _ulvar_files "$cur" .ulvr
            else _ulvar_stored_paths "${COMP_WORDS[0]}" "${pos[0]}" "$cur"
            fi
            ;;
        *) _ulvar_files "$cur" ;;
    esac
    return 0
}

_ulvar_rescue()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            _ulvar_words "$cur" -h --help --version
        else
            _ulvar_words "$cur" protect verify repair salvage
        fi
        return 0
    fi

    local verb=${COMP_WORDS[1]} options value_options
    case $verb in
        protect) options='-p -s -o'; value_options='-p -s -o' ;;
        verify) options='-R'; value_options='-R' ;;
        repair) options='-R -o'; value_options='-R -o' ;;
        salvage) options='-R --partial'; value_options='-R --partial' ;;
        *) COMPREPLY=(); return 0 ;;
    esac

    local value_of='' word i
    local -a pos=()
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ " $value_options " == *" $word "* ]]; then
            ((i + 1 == COMP_CWORD)) && value_of=$word
            ((i++))
        elif [[ $word != -?* ]]; then
            pos+=("$word")
        fi
    done

    case $verb:$value_of in
        protect:-p) COMPREPLY=(); return 0 ;;
        protect:-s) _ulvar_words "$cur" 512 1024 2048 4096 8192 16384 32768 65536; return 0 ;;
        protect:-o) _ulvar_files "$cur" .parity; return 0 ;;
        repair:-o) _ulvar_files "$cur" .ulvr; return 0 ;;
        salvage:--partial) _ulvar_dirs "$cur"; return 0 ;;
        *:-R) _ulvar_files "$cur" .parity; return 0 ;;
    esac

    if [[ $cur == -* ]]; then
        _ulvar_words "$cur" $options
        return 0
    fi
    local k=${#pos[@]}
    if ((k == 0)); then
        _ulvar_files "$cur" .ulvr
    elif [[ $verb == salvage ]] && ((k == 1)); then
        _ulvar_files "$cur" .ulvr
    else
        COMPREPLY=()
    fi
    return 0
}

complete -F _ulvar ulvar
complete -F _ulvar_rescue ulvar-rescue
