# fish completion for sympath, part of the Kestrel toolbelt.
#
# Completes the options, long and short, with their descriptions; fish
# offers file names for the operands by itself. Installed into a directory
# of $fish_complete_path (share/fish/vendor_completions.d), it is loaded
# when sympath is first completed.

complete -c sympath -s f -l canonicalize -d 'Canonicalize; every component but the last must exist'
complete -c sympath -s e -l canonicalize-existing -d 'Canonicalize; every component must exist'
complete -c sympath -s m -l canonicalize-missing -d 'Canonicalize; no component needs to exist'
complete -c sympath -s n -l no-newline -d 'Do not output the trailing delimiter'
complete -c sympath -s q -l quiet -d 'Suppress most error messages (the default)'
complete -c sympath -s s -l silent -d 'Suppress most error messages (the default)'
complete -c sympath -s v -l verbose -d 'Report error messages'
complete -c sympath -s z -l zero -d 'End each output line with NUL, not newline'
complete -c sympath -l help -d 'Display the help text and exit'
complete -c sympath -l version -d 'Output version information and exit'
