# bash completion for zarvoctl                                  -*- shell-script -*-
# Self-contained: needs only bash 4.4 or later and its own `complete`, not the bash-completion helpers.

# Sets the caller's `entries` to the options of one command context: value options, then flags.
# Value options that name a path are tagged :file or :dir, the user name :user, the QoS :qos.
_zarvoctl_options() {
    case $1 in
        pub) entries=(--user:user --topic: -t: --message: -m: --interval: -i: --profile-root:dir --cafile:file
            --client-id: --file:file --qos:qos --loop -l --raw --tls --stdin --stdin-lines --retain) ;;
        sub) entries=(--user:user --topic: -t: --count: -n: --profile-root:dir --cafile:file --client-id: --qos:qos
            --wait: --raw --tls --show-topic -v --json) ;;
        "sandbox profile init") entries=(--user:user --profile-root:dir --client-id: --force) ;;
        "sandbox profile check") entries=(--user:user --profile-root:dir) ;;
        "sandbox profile list") entries=(--profile-root:dir) ;;
        "sandbox topic map") entries=(--user:user --topic: --raw --subscribe) ;;
        "config check") entries=(--config:file) ;;
        doctor) entries=(--config:file --data-dir:dir --log-dir:dir --connect-timeout-ms: --skip-reachability) ;;
        logs) entries=(--log-file:file --tail: --follow -f) ;;
    esac
}

# Marks an option of context $1 as given in the caller's `used`: it is not offered again, under
# either spelling, and neither is an option the command refuses beside it.
_zarvoctl_mark() {
    local -a hide=("$2")
    case $2 in
        --topic | -t) hide+=(--topic -t) ;;
        --message | -m) hide+=(--message -m) ;;
        --interval | -i) hide+=(--interval -i) ;;
        --loop | -l) hide+=(--loop -l) ;;
        --count | -n) hide+=(--count -n) ;;
        --follow | -f) hide+=(--follow -f) ;;
        --show-topic | -v) hide+=(--show-topic -v) ;;
    esac
    case "$1 $2" in
        # One payload source; a loop repeats a payload it holds whole, which standard input is not.
        "pub --message" | "pub -m" | "pub --file") hide+=(--message -m --file --stdin --stdin-lines) ;;
        "pub --stdin" | "pub --stdin-lines") hide+=(--message -m --file --stdin --stdin-lines --loop -l) ;;
        "pub --loop" | "pub -l") hide+=(--stdin --stdin-lines) ;;
        # One output format.
        "sub --show-topic" | "sub -v") hide+=(--json) ;;
        "sub --json") hide+=(--show-topic -v) ;;
    esac
    local option
    for option in "${hide[@]}"; do used[$option]=1; done
}

# One backslash escape inside $'...', the backslash already read from the caller's `line`:
# appends what it stands for to `word` and moves `i` past it.
_zarvoctl_ansi_c() {
    ((i < n)) || return 0
    local c=${line:i:1} digits="" ch="" max=0
    i=$((i + 1))
    case $c in
        a) ch=$'\a' ;; b) ch=$'\b' ;; e | E) ch=$'\e' ;; f) ch=$'\f' ;; n) ch=$'\n' ;;
        r) ch=$'\r' ;; t) ch=$'\t' ;; v) ch=$'\v' ;;
        \\ | \' | \" | \?) ch=$c ;;
        [0-7])
            digits=$c
            while ((${#digits} < 3)) && [[ ${line:i:1} == [0-7] ]]; do
                digits+=${line:i:1}
                i=$((i + 1))
            done
            printf -v ch "\\$digits"
            ;;
        x | u | U)
            case $c in x) max=2 ;; u) max=4 ;; U) max=8 ;; esac
            while ((${#digits} < max)) && [[ ${line:i:1} == [0-9A-Fa-f] ]]; do
                digits+=${line:i:1}
                i=$((i + 1))
            done
            if [[ -n $digits ]]; then printf -v ch "\\$c$digits"; else ch=\\$c; fi
            ;;
        *) ch=\\$c ;;
    esac
    word+=$ch
}

# Splits the line up to the cursor into the caller's `words` as the program will get them: quotes
# and backslashes taken off, nothing expanded or run but a leading ~/ of a finished word. The last
# word is the one being typed, maybe empty. readline replaces it from its `fixed`-th character on,
# inside the quoting `quoting` ("", ', " or $') that was open there; `tilde` is 1 when the word
# starts with an unquoted ~/.
_zarvoctl_split_line() {
    local line=${COMP_LINE-} point=${COMP_POINT-}
    [[ $point =~ ^[0-9]+$ ]] && ((point <= ${#line})) || point=${#line}
    line=${line:0:point}
    # readline also starts the replaced text after these, when they are not quoted.
    local breaks=${COMP_WORDBREAKS-$'"\'><=;|&(:'}
    local word="" state="" c next started=0 home=0 brk=0 open=0 i=0 n=${#line}
    words=()
    while ((i < n)); do
        c=${line:i:1}
        i=$((i + 1))
        case $state in
            \')
                if [[ $c == \' ]]; then state=""; else word+=$c; fi
                continue
                ;;
            \")
                if [[ $c == \" ]]; then
                    state=""
                elif [[ $c == \\ && ${line:i:1} == [\$\`\"\\] ]]; then
                    word+=${line:i:1}
                    i=$((i + 1))
                elif [[ $c == \\ && ${line:i:1} == $'\n' ]]; then
                    i=$((i + 1))
                else
                    word+=$c
                fi
                continue
                ;;
            \$\')
                if [[ $c == \' ]]; then
                    state=""
                elif [[ $c == \\ ]]; then
                    _zarvoctl_ansi_c
                else
                    word+=$c
                fi
                continue
                ;;
        esac
        case $c in
            ' ' | $'\t' | $'\n')
                if ((started)); then
                    if ((home)); then word=${HOME-}${word:1}; fi
                    words+=("$word")
                fi
                word="" started=0 home=0 brk=0
                continue
                ;;
        esac
        if ((!started)); then
            started=1
            next=${line:i:1}
            if [[ $c == '~' && (-z $next || $next == / || $next == [[:blank:]] || $next == $'\n') ]]; then home=1; fi
        fi
        case $c in
            \\)
                if ((i < n)); then
                    if [[ ${line:i:1} != $'\n' ]]; then word+=${line:i:1}; fi
                    i=$((i + 1))
                fi
                ;;
            \' | \") state=$c open=${#word} ;;
            \$)
                if [[ ${line:i:1} == [\'\"] ]]; then
                    state=$c${line:i:1} open=${#word}
                    i=$((i + 1))
                    [[ $state == \$\" ]] && state=\"
                else
                    word+=$c
                fi
                ;;
            *)
                word+=$c
                if [[ $breaks == *"$c"* ]]; then brk=${#word}; fi
                ;;
        esac
    done
    words+=("$word")
    tilde=$home
    if [[ -n $state ]]; then
        fixed=$open quoting=$state
    else
        fixed=$brk quoting=""
    fi
}

# Sets the caller's `quoted` to a text as it must go on the line after what readline keeps, in the
# quoting `quoting` the typed word left open there and closed again at the end. What cannot stand
# inside that quoting (control characters, bytes that are not text, ! inside "...") goes between,
# written by %q.
_zarvoctl_quote() {
    local text=$1 close=${quoting#\$} c run="" escaped i
    if [[ -z $quoting ]]; then
        printf -v quoted %q "$text"
        return 0
    fi
    quoted=$close
    for ((i = 0; i <= ${#text}; i++)); do
        c=${text:i:1}
        if ((i < ${#text})) && [[ $c != [[:print:]] || ($quoting == \" && $c == '!') ]]; then
            run+=$c
            continue
        fi
        if [[ -n $run ]]; then
            printf -v escaped %q "$run"
            if [[ $quoting == \$\' ]]; then
                # Inside $'...' only the escapes themselves.
                escaped=${escaped#\$\'}
                quoted+=${escaped%\'}
            else
                quoted+=$close$escaped$close
            fi
            run=""
        fi
        ((i < ${#text})) || break
        case $quoting$c in
            \'\') quoted+="'\\''" ;;
            \"[\$\`\"\\] | \$\'[\'\\]) quoted+=\\$c ;;
            *) quoted+=$c ;;
        esac
    done
    quoted+=$close
}

# Adds to COMPREPLY each candidate that starts with the typed word `cur`, as the text readline puts
# in place of the part of the word it replaces.
_zarvoctl_reply() {
    local candidate quoted
    for candidate; do
        [[ $candidate == "$cur"* ]] || continue
        _zarvoctl_quote "${candidate:fixed}"
        COMPREPLY+=("$quoted")
    done
}

# Adds to COMPREPLY the paths that start with the typed word, hidden ones too as readline's own
# file name completion does; with "dir" only directories. readline quotes them itself
# (-o filenames) and replaces the word from its `fixed`-th character on. An unquoted leading ~/
# stands for the home directory and stays on the line.
_zarvoctl_paths() {
    local pattern=$cur home="" path
    if ((tilde)); then
        home=${HOME-}
        pattern=$home${cur:1}
    fi
    for path in "$pattern"*; do
        if [[ $1 == dir && ! -d $path ]]; then continue; fi
        if ((tilde)); then path="~${path:${#home}}"; fi
        COMPREPLY+=("${path:fixed}")
    done
    compopt -o filenames 2>/dev/null || :
}

# Sets the caller's `users` to the user names that have a profile (a profile.toml in <root>/<user>/)
# under the profile root: $1 when given (the --profile-root value), else the program's own default.
# Only names are read; hidden directories are left out as a shell leaves out hidden files.
_zarvoctl_users() {
    local root
    if (($#)); then
        root=$1
    elif [[ -n ${ZARVO_SANDBOX_PROFILE_ROOT+set} ]]; then
        root=$ZARVO_SANDBOX_PROFILE_ROOT
    else
        root=${HOME:+$HOME/}.zarvo/sandbox
    fi
    # An empty root is the current directory, as for the program.
    local prefix=${root:+${root%/}/} file name
    for file in "$prefix"*/profile.toml; do
        [[ -f $file ]] || continue
        name=${file%/profile.toml}
        name=${name##*/}
        [[ $name == .* ]] || users+=("$name")
    done
}

_zarvoctl_complete() {
    local -a words=()
    local fixed=0 quoting="" tilde=0
    _zarvoctl_split_line
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]}
    ((cword >= 1)) || return 0

    # Command, sub- and action words are case-insensitive; options are not.
    local w1=${words[1],,} w2="" w3="" context="" first
    ((cword > 2)) && w2=${words[2],,}
    ((cword > 3)) && w3=${words[3],,}
    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            _zarvoctl_reply --help -h --version -v
        else
            _zarvoctl_reply pub sub sandbox config doctor logs service firewall help version
        fi
        return 0
    fi
    case $w1 in
        pub | sub | doctor | logs) context=$w1 first=2 ;;
        config)
            if ((cword == 2)); then
                _zarvoctl_reply check
                return 0
            fi
            [[ $w2 == check ]] || return 0
            context="config check" first=3
            ;;
        sandbox)
            if ((cword == 2)); then
                _zarvoctl_reply profile topic
                return 0
            fi
            if ((cword == 3)); then
                case $w2 in
                    profile) _zarvoctl_reply init check list ;;
                    topic) _zarvoctl_reply map ;;
                esac
                return 0
            fi
            case "$w2 $w3" in
                "profile init" | "profile check" | "profile list" | "topic map") context="sandbox $w2 $w3" first=4 ;;
                *) return 0 ;;
            esac
            ;;
        service)
            if ((cword == 2)); then _zarvoctl_reply install uninstall start stop restart status; fi
            return 0
            ;;
        firewall)
            if ((cword == 2)); then _zarvoctl_reply add remove status; fi
            return 0
            ;;
        *) return 0 ;;
    esac

    local -a entries=()
    _zarvoctl_options "$context"

    # Walk the words already typed: a value option swallows the next word whatever it looks like.
    local -A used=()
    local -a root=()
    local i=$first entry name pending=""
    while ((i < cword)); do
        pending=""
        for entry in "${entries[@]}"; do
            name=${entry%%:*}
            [[ ${words[i]} == "$name" ]] || continue
            _zarvoctl_mark "$context" "$name"
            [[ $entry == *:* ]] && pending=$entry
            break
        done
        if [[ -z $pending ]]; then
            i=$((i + 1))
            continue
        fi
        ((i + 1 == cword)) && break
        [[ $pending == --profile-root:* ]] && root=("${words[i + 1]}")
        pending=""
        i=$((i + 2))
    done

    if [[ -n $pending ]]; then
        case ${pending#*:} in
            file) _zarvoctl_paths file ;;
            dir) _zarvoctl_paths dir ;;
            qos) _zarvoctl_reply 0 1 2 ;;
            user)
                local -a users=()
                _zarvoctl_users "${root[@]}"
                _zarvoctl_reply "${users[@]}"
                ;;
        esac
        return 0
    fi

    local -a offer=()
    for entry in "${entries[@]}"; do
        name=${entry%%:*}
        [[ -n ${used[$name]-} ]] && continue
        # Without a typed dash only the long spellings are offered, to keep the list short.
        [[ $cur != -* && $name != --* ]] && continue
        offer+=("$name")
    done
    _zarvoctl_reply "${offer[@]}"
}

# The shell's own settings hold outside only: inside, a failing test or an unset variable is no
# error, and globs and patterns match exactly as the lookups above expect. Nothing here fails.
_zarvoctl() {
    local - IFS=$' \t\n' GLOBIGNORE opt
    unset GLOBIGNORE
    set +e +f +u +o pipefail
    local -a was_set=()
    for opt in nullglob failglob nocaseglob nocasematch dotglob; do
        if shopt -q "$opt"; then was_set+=("$opt"); fi
    done
    shopt -s nullglob dotglob
    shopt -u failglob nocaseglob nocasematch
    COMPREPLY=()
    _zarvoctl_complete
    shopt -u nullglob dotglob
    if ((${#was_set[@]})); then shopt -s "${was_set[@]}"; fi
    return 0
}

complete -F _zarvoctl zarvoctl
