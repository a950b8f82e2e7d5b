# fish completion for vantorel: its own options until the command, then the
# command and that command's own completion.

# True while no command has been given yet, so that vantorel's options are
# offered only before it.
function __vantorel_before_command
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l value_next 0
    for token in $tokens
        if test $value_next = 1
            set value_next 0
            continue
        end
        switch $token
            case '--'
                return 1
            case -d --fds -s --style --pre --post -i --ignore --shell --supervise
                set value_next 1
            case '-*'
            case '*'
                return 1
        end
    end
    return 0
end

# Style names; after a comma, the names to combine with what is before it.
function __vantorel_styles
    set -l head (commandline -ct | string match -r '^.*,'); or set head ''
    set -l colours black red green yellow blue magenta cyan white
    for style in $colours bright-$colours on-$colours bold dim italic underline reverse
        echo $head$style
    end
end

complete -c vantorel -f
complete -c vantorel -n __vantorel_before_command -s d -l fds -x -d 'Descriptors to colour (e.g. 1,2)'
complete -c vantorel -n __vantorel_before_command -l color -x -a 'auto always never yes no force none tty if-tty' -d 'When to colour'
complete -c vantorel -n __vantorel_before_command -l colour -x -a 'auto always never yes no force none tty if-tty' -d 'When to colour'
complete -c vantorel -n __vantorel_before_command -s s -l style -x -a '(__vantorel_styles)' -d 'Look of coloured output'
complete -c vantorel -n __vantorel_before_command -l pre -x -d 'Text written before each piece of output'
complete -c vantorel -n __vantorel_before_command -l post -x -d 'Text written after each piece of output'
complete -c vantorel -n __vantorel_before_command -s i -l ignore -x -a '(__fish_complete_command)' -d 'Program to leave uncoloured'
complete -c vantorel -n __vantorel_before_command -l check -d 'Say whether the command would be coloured'
complete -c vantorel -n __vantorel_before_command -l shell -x -a 'bash zsh fish sh' -d 'Print the set-up lines for a shell session'
complete -c vantorel -n __vantorel_before_command -l print-env -d 'Print the assignments instead of running'
complete -c vantorel -n __vantorel_before_command -l supervise -x -a 'auto always never' -d 'Mark unreachable programs from a separate process'
complete -c vantorel -n __vantorel_before_command -l exec -d 'Replace vantorel with the command also on a terminal'
complete -c vantorel -n __vantorel_before_command -s v -l verbose -d 'Say which library and settings are used'
complete -c vantorel -n __vantorel_before_command -s q -l quiet -d 'Write no warnings'
complete -c vantorel -n __vantorel_before_command -s h -l help -d 'Show the options and exit'
complete -c vantorel -n __vantorel_before_command -l version -d 'Show the version and exit'
# The command itself, then its own arguments. The list names the options
# whose value is the next word (it must not start with a long option).
complete -c vantorel -x -a '(__fish_complete_subcommand -d --fds -s --style --pre --post -i --ignore --shell --supervise)'
