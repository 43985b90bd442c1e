# fish completion for zarvoctl.

# The command context typed so far, lower-cased like the program does: "pub", "sandbox profile init", ...
function __zarvoctl_context
    set -l words (string lower -- (commandline -opc))
    set -e words[1]
    switch "$words[1]"
        case pub sub doctor logs
            echo $words[1]
        case config
            test (count $words) -ge 2; and test "$words[2]" = check; and echo "config check"
        case sandbox
            test (count $words) -ge 3; or return
            switch "$words[2] $words[3]"
                case "profile init" "profile check" "topic map"
                    echo "sandbox $words[2] $words[3]"
            end
    end
end

# True when the words typed after the program name are exactly the given ones (case-insensitive).
function __zarvoctl_at
    set -l words (string lower -- (commandline -opc))
    set -e words[1]
    test "$words" = "$argv"
end

function __zarvoctl_in
    contains -- (__zarvoctl_context) $argv
end

complete -c zarvoctl -f

# Command words.
complete -c zarvoctl -n '__zarvoctl_at ""' -a pub -d 'Publish a message to a topic'
complete -c zarvoctl -n '__zarvoctl_at ""' -a sub -d 'Subscribe and print incoming messages'
complete -c zarvoctl -n '__zarvoctl_at ""' -a sandbox -d 'Sandbox profiles and topic mapping'
complete -c zarvoctl -n '__zarvoctl_at ""' -a config -d 'Check the broker configuration file'
complete -c zarvoctl -n '__zarvoctl_at ""' -a doctor -d 'Diagnose a broker installation'
complete -c zarvoctl -n '__zarvoctl_at ""' -a logs -d 'Show the tail of the broker log file'
complete -c zarvoctl -n '__zarvoctl_at ""' -a service -d 'Print the Windows service command line'
complete -c zarvoctl -n '__zarvoctl_at ""' -a firewall -d 'Print the Windows firewall command lines'
complete -c zarvoctl -n '__zarvoctl_at ""' -a help -d 'Print the help text'
complete -c zarvoctl -n '__zarvoctl_at ""' -a version -d 'Print the version'
complete -c zarvoctl -n '__zarvoctl_at ""' -l help -s h -d 'Print the help text'
complete -c zarvoctl -n '__zarvoctl_at ""' -l version -s v -d 'Print the version'

# Sub-words and action words.
complete -c zarvoctl -n '__zarvoctl_at config' -a check -d 'Validate the configuration file'
complete -c zarvoctl -n '__zarvoctl_at sandbox' -a profile -d 'Credential profiles'
complete -c zarvoctl -n '__zarvoctl_at sandbox' -a topic -d 'Topic mapping'
complete -c zarvoctl -n '__zarvoctl_at sandbox profile' -a init -d 'Set up a credentials profile'
complete -c zarvoctl -n '__zarvoctl_at sandbox profile' -a check -d 'Show where a profile lives'
complete -c zarvoctl -n '__zarvoctl_at sandbox topic' -a map -d 'Show where a topic lands'
complete -c zarvoctl -n '__zarvoctl_at service' -a 'install uninstall start stop restart status'
complete -c zarvoctl -n '__zarvoctl_at firewall' -a 'add remove status'

# Options, each only where its command accepts it. -x: takes a value that is not a file;
# -r -F: takes a file path.
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox profile init" "sandbox profile check" "sandbox topic map"' -l user -x -d 'Sandbox user name'
complete -c zarvoctl -n '__zarvoctl_in pub sub' -l topic -s t -x -d 'Topic path relative to sandbox/<user>'
complete -c zarvoctl -n '__zarvoctl_in "sandbox topic map"' -l topic -x -d 'Topic path'
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox topic map"' -l raw -d 'Use the topic as given'
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox profile init" "sandbox profile check"' -l profile-root -x -a '(__fish_complete_directories)' -d 'Directory that holds the profiles'
complete -c zarvoctl -n '__zarvoctl_in pub' -l message -s m -x -d 'Message payload'
complete -c zarvoctl -n '__zarvoctl_in pub' -l loop -s l -d 'Repeat until Ctrl+C'
complete -c zarvoctl -n '__zarvoctl_in pub' -l interval -s i -x -d 'Seconds between publishes (min 0.1, default 1)'
complete -c zarvoctl -n '__zarvoctl_in sub' -l count -s n -x -d 'Stop after this many messages'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"' -l client-id -x -d 'MQTT client id to store'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"' -l force -d 'Replace an existing credential file'
complete -c zarvoctl -n '__zarvoctl_in "sandbox topic map"' -l subscribe -d 'Apply the subscription wildcard rules'
complete -c zarvoctl -n '__zarvoctl_in "config check" doctor' -l config -r -F -d 'Broker configuration file'
complete -c zarvoctl -n '__zarvoctl_in doctor' -l data-dir -x -a '(__fish_complete_directories)' -d 'Data directory to examine'
complete -c zarvoctl -n '__zarvoctl_in doctor' -l log-dir -x -a '(__fish_complete_directories)' -d 'Log directory to examine'
complete -c zarvoctl -n '__zarvoctl_in doctor' -l skip-reachability -d 'Do not open the TCP connection'
complete -c zarvoctl -n '__zarvoctl_in doctor' -l connect-timeout-ms -x -d 'TCP connection timeout in ms (default 500)'
complete -c zarvoctl -n '__zarvoctl_in logs' -l log-file -r -F -d 'Broker log file'
complete -c zarvoctl -n '__zarvoctl_in logs' -l tail -x -d 'Number of lines to show (default 50)'
complete -c zarvoctl -n '__zarvoctl_in logs' -l follow -s f -d 'Show Follow: enabled in the header'
