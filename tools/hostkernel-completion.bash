# bash completion of hostkernel, installed as share/bash-completion/completions/hostkernel.
# The options and the kind of value each takes are read from the --help of the hostkernel
# being completed, so every option it has is offered: after an option that takes one of
# a few words (native|emulated), those words; after DIR, folders; after FILE, files;
# after another value (N, RULE, ...), nothing; then the image, a file, and after it its
# arguments, files.

# The options' synopses of "$1 --help", one a line: "--root DIR", "--lax", "-h".
_hostkernel_options() {
    "$1" --help 2>/dev/null | awk '
        /^Options:/ { inside = 1; next }
        inside && /^[^ ]/ { inside = 0 }
        inside && match($0, /^  (-[A-Za-z], )?--[a-z0-9-]+( [^ ]+)?(  |$)/) {
            synopsis = substr($0, 3, RLENGTH - 2)
            sub(/ +$/, "", synopsis)
            if (synopsis ~ /^-[A-Za-z], /) {
                value = substr(synopsis, 5)
                sub(/^[^ ]+/, "", value)  # the short form takes the value of the long one
                print substr(synopsis, 1, 2) value
                synopsis = substr(synopsis, 5)
            }
            print synopsis
        }'
}

_hostkernel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options value i word
    options=$(_hostkernel_options "${COMP_WORDS[0]}")
    COMPREPLY=()
    # Past the image, every word is one of its arguments.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            grep -q "^$word " <<<"$options" && ((i++))
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    done
    if [[ $prev == -* ]] && value=$(grep -m1 "^$prev " <<<"$options"); then
        value=${value#* }
        if [[ $value =~ ^[a-z]+(\|[a-z]+)+$ ]]; then
            mapfile -t COMPREPLY < <(compgen -W "${value//|/ }" -- "$cur")
        elif [[ $value == DIR ]]; then
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        elif [[ $value == FILE ]]; then
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(cut -d' ' -f1 <<<"$options")" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _hostkernel hostkernel
