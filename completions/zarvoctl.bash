# bash completion for zarvoctl                                  -*- shell-script -*-
# Self-contained: needs only bash 4.4 or later and its own `complete`, not the bash-completion helpers.

# Sets the caller's `entries` to the options of one command context: value options, then flags.
# Value options that name a path are tagged :file or :dir, the user name :user, the QoS :qos, the protocol
# level :version, the payload format :format, the retain handling :handling.
_zarvoctl_options() {
    case $1 in
        pub) entries=(--user:user --topic: -t: --message: -m: --interval: -i: --profile-root:dir --cafile:file
            --client-id: --file:file --qos:qos --rate: --keepalive: --will-topic: --will-message: --will-qos:qos
            --mqtt-version:version --session-expiry: --will-delay: --will-message-expiry: --user-property:
            --message-expiry: --content-type: --response-topic: --correlation-data: --payload-format:format
            --loop -l --raw --tls --ws --stdin --stdin-lines --retain --debug --reconnect --session --will-retain) ;;
        sub) entries=(--user:user --topic: -t: --count: -n: --profile-root:dir --cafile:file --client-id: --qos:qos
            --wait: --format: --keepalive: --will-topic: --will-message: --will-qos:qos
            --mqtt-version:version --session-expiry: --will-delay: --will-message-expiry: --retain-handling:handling
            --raw --tls --ws --show-topic -v --json --raw-payload --no-retained --retained-only --remove-retained
            --debug --reconnect --session --will-retain --no-local --retain-as-published) ;;
        "sandbox profile init") entries=(--user:user --profile-root:dir --client-id: --broker: --cafile:file
            --mqtt-version:version --force --tls --ws) ;;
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
    # Given again and again, each time one more.
    [[ $1 == pub && $2 == --user-property ]] && return 0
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
        "sub --show-topic" | "sub -v" | "sub --json" | "sub --format" | "sub --raw-payload")
            hide+=(--show-topic -v --json --format --raw-payload) ;;
        "sub --no-retained" | "sub --retained-only")
            hide+=(--no-retained --retained-only) ;;
    esac
    local option
    for option in "${hide[@]}"; do used[$option]=1; done
}

# One backslash escape inside $'...', the backslash already read: appends what it stands for to the
# caller's `pieces` and moves `i` past it.
_zarvoctl_ansi_c() {
    ((i < n)) || return 0
    if ((i + 10 > base + blen)); then
        base=$i
        block=${line:i:256}
        blen=${#block}
    fi
    local c=${block:i-base:1} digits="" digit='[0-9A-Fa-f]' ch="" max=3
    i=$((i + 1))
    case $c in
        a) ch=$'\a' ;; b) ch=$'\b' ;; e | E) ch=$'\e' ;; f) ch=$'\f' ;; n) ch=$'\n' ;;
        r) ch=$'\r' ;; t) ch=$'\t' ;; v) ch=$'\v' ;;
        \\ | \' | \" | \?) ch=$c ;;
        [0-7] | x | u | U)
            case $c in x) max=2 ;; u) max=4 ;; U) max=8 ;; *) digits=$c digit='[0-7]' ;; esac
            while ((${#digits} < max)) && [[ ${block:i-base:1} == $digit ]]; do
                digits+=${block:i-base:1}
                i=$((i + 1))
            done
            if [[ $c == [0-7] ]]; then
                printf -v ch "\\$digits"
            elif [[ -n $digits ]]; then
                printf -v ch "\\$c$digits"
            else
                ch=\\$c
            fi
            ;;
        *) ch=\\$c ;;
    esac
    pieces+=("$ch")
    wlen=$((wlen + ${#ch}))
}

# Splits the line up to the cursor into the caller's `words` as the program will get them: quotes
# and backslashes taken off, nothing expanded or run but a leading ~/ of a finished word. The last
# word is the one being typed, maybe empty. readline keeps the start `kept` of it and replaces the
# rest, inside the quoting `quoting` ("", ', " or $') that was open there; `tilde` is 1 when the
# word starts with an unquoted ~/.
_zarvoctl_split_line() {
    local line=${COMP_LINE-} point=${COMP_POINT-}
    if [[ -z $point || $point == *[!0-9]* ]] || ((point > ${#line})); then point=${#line}; fi
    line=${line:0:point}
    # Bytes, not characters: the characters that matter here are all ASCII. The line is read in
    # short blocks, runs of ordinary characters at once, and a word kept in pieces: a long line
    # costs time in proportion to its length.
    local LC_ALL=C
    local block="" base=0 blen=0 i=0 n=${#line} rest run c next
    local -a pieces=()
    # readline also starts the replaced text after these, when they are not quoted.
    local breaks=${COMP_WORDBREAKS-$'"\'><=;|&(:'}
    local ordinary=$'[A-Za-z0-9_./,+%\x80-\xff-]' plain=$'[!A-Za-z0-9_./,+%\x80-\xff-]' plain_runs=1
    if [[ $breaks == *$ordinary* ]]; then plain_runs=0; fi
    local word state="" started=0 home=0 wlen=0 brk=0 open=0
    words=()
    while ((i < n)); do
        if ((i + 2 > base + blen)); then
            base=$i
            block=${line:i:256}
            blen=${#block}
        fi
        rest=${block:i-base}
        case $state in
            \') run=${rest%%\'*} ;;
            \") run=${rest%%[\"\\]*} ;;
            \$\') run=${rest%%[\'\\]*} ;;
            *) if ((started && plain_runs)); then run=${rest%%$plain*}; else run=""; fi ;;
        esac
        if [[ -n $run ]]; then
            pieces+=("$run")
            wlen=$((wlen + ${#run}))
            i=$((i + ${#run}))
            continue
        fi
        c=${rest:0:1}
        next=${rest:1:1}
        i=$((i + 1))
        # What is left in a quoted state is the closing quote or a backslash.
        case ${state:-none}$c in
            \'\' | \"\" | \$\'\') state="" ;;
            \"\\)
                # Inside "...", a backslash quotes only these and joins lines.
                if [[ $next == [\$\`\"\\] ]]; then
                    pieces+=("$next")
                    wlen=$((wlen + 1))
                    i=$((i + 1))
                elif [[ $next == $'\n' ]]; then
                    i=$((i + 1))
                else
                    pieces+=("$c")
                    wlen=$((wlen + 1))
                fi
                ;;
            \$\'\\) _zarvoctl_ansi_c ;;
            "none " | none$'\t' | none$'\n')
                if ((started)); then
                    printf -v word %s "${pieces[@]}"
                    if ((home)) && [[ -n ${HOME-} ]]; then word=$HOME${word:1}; fi
                    words+=("$word")
                fi
                pieces=() started=0 home=0 wlen=0 brk=0
                ;;
            *)
                if ((!started)); then
                    started=1
                    if [[ $c == '~' && (-z $next || $next == / || $next == [[:blank:]] || $next == $'\n') ]]; then
                        home=1
                    fi
                fi
                case $c in
                    \\)
                        if ((i < n)); then
                            if [[ $next != $'\n' ]]; then
                                pieces+=("$next")
                                wlen=$((wlen + 1))
                            fi
                            i=$((i + 1))
                        fi
                        ;;
                    \' | \") state=$c open=$wlen ;;
                    \$)
                        if [[ $next == [\'\"] ]]; then
                            state=$c$next open=$wlen
                            i=$((i + 1))
                            [[ $state == \$\" ]] && state=\"
                        else
                            pieces+=("$c")
                            wlen=$((wlen + 1))
                        fi
                        ;;
                    *)
                        pieces+=("$c")
                        wlen=$((wlen + 1))
                        if [[ $breaks == *"$c"* ]]; then brk=$wlen; fi
                        ;;
                esac
                ;;
        esac
    done
    printf -v word %s "${pieces[@]}"
    words+=("$word")
    tilde=$home
    if [[ -n $state ]]; then
        kept=${word:0:open} quoting=$state
    else
        kept=${word:0:brk} quoting=""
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
        _zarvoctl_quote "${candidate#"$kept"}"
        COMPREPLY+=("$quoted")
    done
}

# Adds to COMPREPLY the paths that start with the typed word, hidden ones too as readline's own
# file name completion does; with "dir" only directories. readline quotes them itself
# (-o filenames) and puts them in place of the word but for its start `kept`. An unquoted leading ~/
# stands for the home directory and stays on the line.
_zarvoctl_paths() {
    local pattern=$cur home="" path
    if ((tilde)) && [[ -n ${HOME-} ]]; then
        home=$HOME
        pattern=$home${cur#\~}
    fi
    for path in "$pattern"*; do
        if [[ $1 == dir && ! -d $path ]]; then continue; fi
        if [[ -n $home ]]; then path="~${path#"$home"}"; fi
        COMPREPLY+=("${path#"$kept"}")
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
    local kept="" quoting="" tilde=0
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
            version) _zarvoctl_reply 3.1.1 5 ;;
            format) _zarvoctl_reply utf8 ;;
            handling) _zarvoctl_reply 0 1 2 ;;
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
