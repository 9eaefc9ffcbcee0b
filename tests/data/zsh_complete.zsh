# Completes a command line in a real interactive zsh and prints the matches
# that the completion system offered, each followed by a NUL byte (names may
# hold newlines).
#
#   zsh -f zsh_complete.zsh FPATH_DIR LINE
#
# An interactive zsh without start-up files runs on a pseudo-terminal (zpty)
# and compinit loads the completion functions of FPATH_DIR and the system's.
# compadd is wrapped so that every match the completion functions add is
# recorded; then LINE is typed, followed by a tab.
zmodload zsh/zpty || exit 2
local fpath_dir=$1 line=$2 out
local record=$(mktemp) || exit 2

# Each step waits for a marker that only the shell's output holds (the echo
# of the typed command has the quotes in it), since zle leaves completion
# undone while more input is waiting.
step() {
  zpty -w z "$1; print -r -- __step_''done__"
  zpty -r -m z out '*__step_done__*' || { print -u2 "zsh did not answer: $1"; exit 3; }
}

zpty z zsh -f -i || exit 2
step "PS1='' RPROMPT=''"
step "fpath=(${(q)fpath_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
step "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' select-prompt ''; LISTMAX=100000"
step "compadd() { if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi;
  local -a __hits; builtin compadd -O __hits \"\$@\";
  (( \${#__hits} )) && print -rn -- \"\${(pj:\\0:)__hits}\"\$'\\0' >>${(q)record};
  builtin compadd \"\$@\"; }"
step "comppostfuncs=(__complete_done); __complete_done() { print -u2 -r -- __tab_''done__; }"
zpty -w -n z "$line"$'\t'
zpty -r -m z out '*__tab_done__*' || { print -u2 "zsh did not complete"; exit 3; }
zpty -w z $'\C-e\C-u'
zpty -d z
cat -- $record
rm -f -- $record
