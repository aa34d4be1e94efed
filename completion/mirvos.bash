# SPDX-License-Identifier: BSD-2-Clause
# Bash completion for mirvos and mirvos-sim: the options, the words of -z, -c, -f, -a and
# --scsi-trace, file and folder names for -d, --backup, --metrics and --restore, and the expanders' SAS
# addresses for -t.
#
# The SAS addresses come from a run of the program with -l --json. For mirvos-sim that run reads
# the emulated enclosure, and only one that exists: completing never creates the state directory.
# For mirvos it would open every SCSI port of the host and send commands to real devices, so it is
# made only when MIRVOS_COMPLETE_TARGETS=1 is set in the shell; without it -t completes nothing.
# Either run is given at most three seconds (a mirvos-sim run waits while another one holds the
# enclosure).
#
# Needs bash 4 and nothing else (not the bash-completion package's helpers).

# The long names the program's option parser knows, the refused ones included: an abbreviation
# means an option only when it is the prefix of exactly one of them. --version is not among them
# (--ve stays --vendorid).
_mirvos_parser_names=(help list info reset sensor target= directory= upload= carry= elid= number=
    sasaddr= productid= vendorid= vpd= zone= auto= flash= wipe= json metrics= backup= scsi-trace)

# The options offered, as they are written: "=" after a long name that takes an argument.
_mirvos_offered_options=(-a -c -d -f -h -i -l -n -p -r -t -v -x -z
    --auto= --carry= --directory= --flash= --help --info --list --number= --productid= --reset
    --sensor --target= --vendorid= --zone= --json --metrics= --backup= --scsi-trace
    --scsi-trace= --version --restore=)

# The full long name (with its "=" when it takes an argument) that a word of the form --NAME
# selects, or nothing when it selects none or several.
_mirvos_long_name() {
    local word=${1#--} name found=''
    # --restore is not in the parser's table either; its abbreviations begin at --rest.
    if ((${#word} >= 4)) && [[ restore == "$word"* ]]; then
        printf 'restore=\n'
        return
    fi
    for name in "${_mirvos_parser_names[@]}"; do
        if [[ ${name%=} == "$word" ]]; then
            printf '%s\n' "$name"
            return
        fi
        if [[ $name == "$word"* ]]; then
            [[ -n $found ]] && return
            found=$name
        fi
    done
    [[ -n $found ]] && printf '%s\n' "$found"
}

# The SAS addresses of the expanders, one a line, from "<program> -l --json".
_mirvos_sas_addresses() {
    local program=$1
    if [[ ${program##*/} == mirvos-sim ]]; then
        local state=${MIRVOS_SIM_DIR:-$HOME/.mirvos-sim}
        [[ -f $state/enclosure.conf ]] || return
    elif [[ ${MIRVOS_COMPLETE_TARGETS-} != 1 ]]; then
        return
    fi
    # The document has one member a line: "sas_address": "500921401A2B3C3F",
    timeout 3 "$program" -l --json </dev/null 2>/dev/null |
        sed -n 's/^ *"sas_address": "\([0-9A-Fa-f]\{16\}\)",\{0,1\}$/\1/p'
}

# Fills COMPREPLY with the values of the option (short letter or full long name) that begin
# with current.
_mirvos_values() {
    local program=$1 option=$2 current=$3 words=''
    case $option in
        -z | zone=) words="up down init" ;;
        -c | carry=) words="std nvp foc" ;;
        -f | flash=) words="all std 0 1 2" ;;
        -a | auto=) words="usc" ;;
        scsi-trace) words="1 2" ;;
        -t | target=)
            words=$(_mirvos_sas_addresses "$program")
            ;;
        -d | directory= | metrics= | restore=)
            compopt -o filenames
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return
            ;;
        backup=)
            compopt -o filenames
            mapfile -t COMPREPLY < <(compgen -d -- "$current")
            return
            ;;
        *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}

# The short option whose argument the word after it is: the last letter of a group of short
# options (-ri before -t...), when that letter takes an argument and nothing is attached to it.
_mirvos_short_taking_argument() {
    local word=$1 letters=tdcnpvzafuesbw index
    [[ $word == -[!-]* ]] || return
    for ((index = 1; index < ${#word}; index++)); do
        if [[ $letters == *"${word:index:1}"* ]]; then
            ((index == ${#word} - 1)) && printf -- '-%s\n' "${word:index:1}"
            return
        fi
    done
}

_mirvos() {
    local program=$1 current=${COMP_WORDS[COMP_CWORD]} previous='' option='' name
    COMPREPLY=()
    ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}

    # Bash splits --name=value at the "=": the words are --name, = and value (or --name and =).
    if [[ $current == = && $previous == --* ]]; then
        option=$previous
        current=
    elif [[ $previous == = ]] && ((COMP_CWORD > 1)) &&
        [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    if [[ -n $option ]]; then
        name=$(_mirvos_long_name "$option")
        [[ $name == scsi-trace ]] || [[ $name == *= ]] && _mirvos_values "$program" "$name" "$current"
        return
    fi

    # The value of the option in the word before: -t ADDRESS, --target ADDRESS.
    if [[ $previous == --?* ]]; then
        name=$(_mirvos_long_name "$previous")
        if [[ $name == *= ]]; then
            _mirvos_values "$program" "$name" "$current"
            return
        fi
    else
        option=$(_mirvos_short_taking_argument "$previous")
        if [[ -n $option ]]; then
            _mirvos_values "$program" "$option" "$current"
            return
        fi
    fi

    if [[ $current == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${_mirvos_offered_options[*]}" -- "$current")
        # No space after "--name=": the value follows.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    fi
}

complete -F _mirvos mirvos mirvos-sim
