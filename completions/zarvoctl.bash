# bash completion for zarvoctl                                  -*- shell-script -*-
# Self-contained: needs only bash's own `complete`, not the bash-completion helpers.

# Prints the options of one command context, one line: value options, then flags.
# Value options that name a path are tagged :file or :dir, the user name :user.
_zarvoctl_options() {
    case $1 in
        pub) echo "--user:user --topic: -t: --message: -m: --interval: -i: --profile-root:dir --cafile:file --client-id: --file:file --qos: --loop -l --raw --tls --stdin --stdin-lines --retain" ;;
        sub) echo "--user:user --topic: -t: --count: -n: --profile-root:dir --cafile:file --client-id: --qos: --wait: --raw --tls --show-topic -v --json" ;;
        "sandbox profile init") echo "--user:user --profile-root:dir --client-id: --force" ;;
        "sandbox profile check") echo "--user:user --profile-root:dir" ;;
        "sandbox profile list") echo "--profile-root:dir" ;;
        "sandbox topic map") echo "--user:user --topic: --raw --subscribe" ;;
        "config check") echo "--config:file" ;;
        doctor) echo "--config:file --data-dir:dir --log-dir:dir --connect-timeout-ms: --skip-reachability" ;;
        logs) echo "--log-file:file --tail: --follow -f" ;;
    esac
}

# The same option under its other spelling, so a used option hides both.
_zarvoctl_alias() {
    case $1 in
        --topic) echo -t ;; -t) echo --topic ;;
        --message) echo -m ;; -m) echo --message ;;
        --interval) echo -i ;; -i) echo --interval ;;
        --loop) echo -l ;; -l) echo --loop ;;
        --count) echo -n ;; -n) echo --count ;;
        --follow) echo -f ;; -f) echo --follow ;;
    esac
}

# A word as the shell will pass it: outer quotes or backslashes removed and a leading ~ expanded.
# Never evaluated, so nothing on the line runs.
_zarvoctl_unquote() {
    local word=$1
    case $word in
        \'*\') word=${word:1:${#word}-2} ;;
        \"*\") word=${word:1:${#word}-2} ;;
        *\\*) word=$(printf '%s' "$word" | sed 's/\\\(.\)/\1/g') ;;
    esac
    case $word in
        "~") word=$HOME ;;
        "~/"*) word=$HOME/${word#"~/"} ;;
    esac
    printf '%s' "$word"
}

# The user names that have a profile (a profile.toml in <root>/<user>/) under the profile root:
# the --profile-root value when given, else the program's own default. Only names are read.
_zarvoctl_users() {
    local root
    if [[ -n ${1+set} ]]; then
        root=$1
    elif [[ -n ${ZARVO_SANDBOX_PROFILE_ROOT+set} ]]; then
        root=$ZARVO_SANDBOX_PROFILE_ROOT
    else
        root=${HOME:+$HOME/}.zarvo/sandbox
    fi
    # An empty root is the current directory, as for the program.
    local prefix=${root:+${root%/}/} file
    local restore
    restore=$(shopt -p nullglob failglob)
    shopt -s nullglob
    shopt -u failglob
    for file in "$prefix"*/profile.toml; do
        [[ -f $file ]] || continue
        file=${file%/profile.toml}
        printf '%s\n' "${file##*/}"
    done
    eval "$restore"
}

_zarvoctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
    COMPREPLY=()

    # Command, sub- and action words are case-insensitive; options are not.
    local w1=${words[1],,} w2=${words[2],,} w3=${words[3],,}
    local context first
    case $COMP_CWORD in
        1)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--help -h --version -v" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "pub sub sandbox config doctor logs service firewall help version" -- "$cur"))
            fi
            return
            ;;
    esac
    case $w1 in
        pub | sub | doctor | logs) context=$w1 first=2 ;;
        config)
            [[ $COMP_CWORD -eq 2 ]] && { COMPREPLY=($(compgen -W "check" -- "$cur")); return; }
            [[ $w2 == check ]] || return
            context="config check" first=3
            ;;
        sandbox)
            case $COMP_CWORD in
                2) COMPREPLY=($(compgen -W "profile topic" -- "$cur")); return ;;
                3)
                    case $w2 in
                        profile) COMPREPLY=($(compgen -W "init check list" -- "$cur")) ;;
                        topic) COMPREPLY=($(compgen -W "map" -- "$cur")) ;;
                    esac
                    return
                    ;;
            esac
            case "$w2 $w3" in
                "profile init" | "profile check" | "profile list" | "topic map") context="sandbox $w2 $w3" first=4 ;;
                *) return ;;
            esac
            ;;
        service)
            [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W "install uninstall start stop restart status" -- "$cur"))
            return
            ;;
        firewall)
            [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W "add remove status" -- "$cur"))
            return
            ;;
        *) return ;;
    esac

    local -a entries
    read -ra entries <<<"$(_zarvoctl_options "$context")"

    # Walk the words already typed: a value option swallows the next word whatever it looks like.
    local -A used=()
    local -a root=()
    local i=$first entry name alias kind pending=""
    while ((i < COMP_CWORD)); do
        pending=""
        for entry in "${entries[@]}"; do
            name=${entry%%:*}
            [[ ${words[i]} == "$name" ]] || continue
            used[$name]=1
            alias=$(_zarvoctl_alias "$name")
            [[ -n $alias ]] && used[$alias]=1
            [[ $entry == *:* ]] && pending=$entry
            break
        done
        if [[ -n $pending ]]; then
            ((i + 1 == COMP_CWORD)) && break
            [[ $pending == --profile-root:* ]] && root=("$(_zarvoctl_unquote "${words[i + 1]}")")
            pending=""
            ((i += 2))
        else
            ((i += 1))
        fi
    done

    if [[ -n $pending ]]; then
        kind=${pending#*:}
        case $kind in
            file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
            dir) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
            user)
                local user quoted
                while IFS= read -r user; do
                    [[ $user == "$cur"* ]] || continue
                    printf -v quoted '%q' "$user"
                    COMPREPLY+=("$quoted")
                done < <(_zarvoctl_users "${root[@]}")
                ;;
        esac
        return
    fi

    local -a offer=()
    for entry in "${entries[@]}"; do
        name=${entry%%:*}
        [[ -n ${used[$name]-} ]] && continue
        # Without a typed dash only the long spellings are offered, to keep the list short.
        [[ $cur != -* && $name != --* ]] && continue
        offer+=("$name")
    done
    COMPREPLY=($(compgen -W "${offer[*]}" -- "$cur"))
}

complete -F _zarvoctl zarvoctl
