# bash completion for vantorel: its own options, then the command it runs
# and that command's own completion.

_vantorel()
{
    # shellcheck disable=SC2034 # set by _init_completion
    local cur prev words cword split
    _init_completion -s || return

    # Options that take their value as the next word.
    local with_value='@(-d|--fds|-s|--style|--pre|--post|-i|--ignore|--shell|--supervise)'

    # Find where the command begins: the first word that is neither an
    # option nor an option's value, or the word after "--". The search runs
    # over COMP_WORDS, in which "--opt=value" is three words, because that is
    # what the command offset counts.
    local i=1 dashdash=''
    while ((i < COMP_CWORD)); do
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
            ((i += 3))
            continue
        fi
        case ${COMP_WORDS[i]} in
            --)
                dashdash=1
                ((i++))
                break
                ;;
            -*)
                # shellcheck disable=SC2053
                [[ ${COMP_WORDS[i]} == $with_value ]] && ((i++))
                ;;
            *) break ;;
        esac
        ((i++))
    done
    # i < COMP_CWORD: the command is there already; i == COMP_CWORD: the
    # current word is an option or the command; beyond: an option's value.
    if ((i < COMP_CWORD)) || { ((i == COMP_CWORD)) && [[ $dashdash || $cur != -* ]]; }; then
        if declare -F _comp_command_offset >/dev/null; then
            _comp_command_offset "$i"
        else
            _command_offset "$i"
        fi
        return
    fi

    case $prev in
        --color | --colour)
            mapfile -t COMPREPLY < <(compgen -W 'auto always never yes no force none tty if-tty' -- "$cur")
            return
            ;;
        --supervise)
            mapfile -t COMPREPLY < <(compgen -W 'auto always never' -- "$cur")
            return
            ;;
        -s | --style)
            local colours='black red green yellow blue magenta cyan white'
            local styles="$colours bold dim italic underline reverse" c
            for c in $colours; do styles+=" bright-$c on-$c"; done
            # A combination: complete the part after the last comma.
            local head=''
            [[ $cur == *,* ]] && head=${cur%,*},
            mapfile -t COMPREPLY < <(compgen -P "$head" -W "$styles" -- "${cur##*,}")
            [[ $head ]] && compopt -o nospace
            return
            ;;
        --shell)
            mapfile -t COMPREPLY < <(compgen -W 'bash zsh fish sh' -- "$cur")
            return
            ;;
        -i | --ignore)
            if [[ $cur == */* ]]; then
                _filedir
            else
                mapfile -t COMPREPLY < <(compgen -c -- "$cur")
            fi
            return
            ;;
        -d | --fds | --pre | --post)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-d --fds= --color= --colour= -s
            --style= --pre= --post= -i --ignore= --check --shell= --print-env
            --exec --supervise= -v --verbose -q --quiet -h --help --version --' -- "$cur")
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _vantorel vantorel
