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
                case "profile init" "profile check" "profile list" "topic map"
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

# The options of a command context that take a value, in every spelling.
function __zarvoctl_value_options
    switch "$argv[1]"
        case pub
            printf '%s\n' --user --topic -t --message -m --interval -i --profile-root --cafile --client-id --file --qos \
                --rate --keepalive --will-topic --will-message --will-qos --mqtt-version --session-expiry --will-delay \
                --will-message-expiry --user-property --message-expiry --content-type --response-topic \
                --correlation-data --payload-format
        case sub
            printf '%s\n' --user --topic -t --count -n --profile-root --cafile --client-id --qos --wait --format \
                --keepalive --will-topic --will-message --will-qos --mqtt-version --session-expiry --will-delay \
                --will-message-expiry --retain-handling
        case "sandbox profile init"
            printf '%s\n' --user --profile-root --client-id --broker --cafile --mqtt-version
        case "sandbox profile check"
            printf '%s\n' --user --profile-root
        case "sandbox profile list"
            printf '%s\n' --profile-root
        case "sandbox topic map"
            printf '%s\n' --user --topic
        case "config check"
            printf '%s\n' --config
        case doctor
            printf '%s\n' --config --data-dir --log-dir --connect-timeout-ms
        case logs
            printf '%s\n' --log-file --tail
    end
end

# Walks the options typed after the command words; a value option swallows the next word whatever
# it looks like. "used" prints the options given, and "due <option>" for a last one still waiting
# for its value; "root" prints the --profile-root values.
function __zarvoctl_walk
    set -l context (__zarvoctl_context)
    test -n "$context"; or return
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l values (__zarvoctl_value_options $context)
    set -l i (math (count (string split ' ' -- $context)) + 1)
    set -l last (count $tokens)
    while test $i -le $last
        set -l token $tokens[$i]
        if not contains -- $token $values
            test $argv[1] = used; and string match -q -- '-*' $token; and printf '%s\n' $token
            set i (math $i + 1)
            continue
        end
        if test $i -eq $last
            test $argv[1] = used; and printf 'due %s\n' $token
            break
        end
        test $argv[1] = used; and printf '%s\n' $token
        test $argv[1] = root; and test $token = --profile-root; and printf '%s\n' $tokens[(math $i + 1)]
        set i (math $i + 2)
    end
end

# True when none of the given spellings of an option is on the line yet, and no option waits for
# its value: there the next word is that value, whatever it looks like.
function __zarvoctl_unused
    for given in (__zarvoctl_walk used)
        string match -q 'due *' -- $given; and return 1
        contains -- $given $argv; and return 1
    end
    return 0
end

# True when the last word is one of the given options, waiting for its value.
function __zarvoctl_due
    for given in (__zarvoctl_walk used)
        string match -q 'due *' -- $given; and contains -- (string sub -s 5 -- $given) $argv; and return 0
    end
    return 1
end

# The user names that have a profile (a profile.toml in <root>/<user>/) under the profile root:
# the --profile-root value when given, else the program's own default. Only names are read. Each
# name ends with a NUL, as a name may hold a line feed: read them with `string split0`.
function __zarvoctl_users
    set -l given (__zarvoctl_walk root)
    set -l root
    if set -q given[1]
        set root $given[-1]
        switch $root
            case '~'
                set root "$HOME"
            case '~/*'
                set root "$HOME/"(string sub -s 3 -- $root)
        end
    else if set -q ZARVO_SANDBOX_PROFILE_ROOT
        set root "$ZARVO_SANDBOX_PROFILE_ROOT"
    else if test -n "$HOME"
        set root "$HOME/.zarvo/sandbox"
    else
        set root .zarvo/sandbox
    end
    # An empty root is the current directory, as for the program.
    set -l prefix ''
    test -n "$root"; and set prefix "$root/"
    for file in "$prefix"*/profile.toml
        test -f $file; or continue
        # Split as the last step, the parts stay whole whatever they hold.
        set -l parts (string split -r -m2 / -- $file)
        printf '%s\0' $parts[-2]
    end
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
complete -c zarvoctl -n '__zarvoctl_at sandbox profile' -a list -d 'List the profiles under the profile root'
complete -c zarvoctl -n '__zarvoctl_at sandbox topic' -a map -d 'Show where a topic lands'
complete -c zarvoctl -n '__zarvoctl_at service' -a install -d 'Print the command that creates the broker service'
complete -c zarvoctl -n '__zarvoctl_at service' -a uninstall -d 'Print the command that deletes the broker service'
complete -c zarvoctl -n '__zarvoctl_at service' -a start -d 'Print the command that starts the broker service'
complete -c zarvoctl -n '__zarvoctl_at service' -a stop -d 'Print the command that stops the broker service'
complete -c zarvoctl -n '__zarvoctl_at service' -a restart -d 'Print the command that restarts the broker service'
complete -c zarvoctl -n '__zarvoctl_at service' -a status -d 'Print the command that queries the broker service'
complete -c zarvoctl -n '__zarvoctl_at firewall' -a add -d 'Print the commands that allow the broker ports'
complete -c zarvoctl -n '__zarvoctl_at firewall' -a remove -d 'Print the commands that delete the broker firewall rules'
complete -c zarvoctl -n '__zarvoctl_at firewall' -a status -d 'Print the commands that show the broker firewall rules'

# Options, each only where its command accepts it, only until it or an option the command refuses
# beside it is given, and not where an option waits for its value. -x: takes a value that is not a
# file; -r: takes a file path.
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox profile init" "sandbox profile check" "sandbox topic map"; and __zarvoctl_unused --user' -l user -x -d 'Sandbox user name'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --topic -t' -l topic -s t -x -d 'Topic path relative to sandbox/<user>'
complete -c zarvoctl -n '__zarvoctl_in "sandbox topic map"; and __zarvoctl_unused --topic' -l topic -x -d 'Topic path'
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox topic map"; and __zarvoctl_unused --raw' -l raw -d 'Use the topic as given'
complete -c zarvoctl -n '__zarvoctl_in pub sub "sandbox profile init" "sandbox profile check" "sandbox profile list"; and __zarvoctl_unused --profile-root' -l profile-root -x -d 'Directory that holds the profiles'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --message -m --file --stdin --stdin-lines' -l message -s m -x -d 'Message payload'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --loop -l --stdin --stdin-lines' -l loop -s l -d 'Repeat until Ctrl+C'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --interval -i' -l interval -s i -x -d 'Seconds between publishes (min 0.1, default 1)'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --count -n' -l count -s n -x -d 'Stop after this many messages'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --file --message -m --stdin --stdin-lines' -l file -r -d 'Send the exact bytes of this file'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --stdin --message -m --file --stdin-lines --loop -l' -l stdin -d 'Send all of standard input as one message'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --stdin-lines --message -m --file --stdin --loop -l' -l stdin-lines -d 'Send each line of standard input as its own message'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --retain' -l retain -d 'The broker keeps the message for later subscribers'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --qos' -l qos -x -d 'Quality of service (default 1)'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --wait' -l wait -x -d 'Stop this many seconds after subscribing'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --show-topic -v --json --format --raw-payload' -l show-topic -s v -d 'Print each message as "<topic> <payload>"'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --json --show-topic -v --format --raw-payload' -l json -d 'Print each message as one JSON object'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --format --show-topic -v --json --raw-payload' -l format -x -d 'Print each message as this layout (%t %p %x %j …)'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --raw-payload --show-topic -v --json --format' -l raw-payload -d 'Write the payload bytes exactly, nothing added'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --no-retained --retained-only' -l no-retained -d 'Skip the retained messages'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --retained-only --no-retained' -l retained-only -d 'Print only the retained messages, then stop'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --remove-retained' -l remove-retained -d 'Clear each retained message received inside the namespace'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --rate' -l rate -x -d 'Messages a second for --stdin-lines (default 10)'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --reconnect' -l reconnect -d 'Connect again after a lost connection'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --session' -l session -d 'Keep the session: no clean session'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --keepalive' -l keepalive -x -d 'Seconds between pings, 0 for none (default 30)'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-topic' -l will-topic -x -d 'Topic of the last will'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-message' -l will-message -x -d 'Payload of the last will'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-qos' -l will-qos -x -d 'QoS of the last will (default 0)'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-retain' -l will-retain -d 'The broker keeps the last will'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --mqtt-version' -l mqtt-version -x -d 'MQTT protocol level (default 3.1.1)'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --session-expiry' -l session-expiry -x -d 'MQTT 5: seconds the broker keeps the session'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-delay' -l will-delay -x -d 'MQTT 5: seconds before the last will is published'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --will-message-expiry' -l will-message-expiry -x -d 'MQTT 5: seconds the last will lives'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused' -l user-property -x -d 'MQTT 5: a user property KEY=VALUE (repeatable)'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --message-expiry' -l message-expiry -x -d 'MQTT 5: seconds the message lives'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --content-type' -l content-type -x -d 'MQTT 5: content type of the message'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --response-topic' -l response-topic -x -d 'MQTT 5: topic path for a reply'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --correlation-data' -l correlation-data -x -d 'MQTT 5: correlation data of the message'
complete -c zarvoctl -n '__zarvoctl_in pub; and __zarvoctl_unused --payload-format' -l payload-format -x -d 'MQTT 5: the payload is UTF-8 text'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --no-local' -l no-local -d 'MQTT 5: not the messages this client publishes'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --retain-as-published' -l retain-as-published -d 'MQTT 5: the retain flag as published'
complete -c zarvoctl -n '__zarvoctl_in sub; and __zarvoctl_unused --retain-handling' -l retain-handling -x -d 'MQTT 5: when retained messages are sent'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --client-id' -l client-id -x -d 'Connect with exactly this MQTT client id'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --debug' -l debug -d 'A line per MQTT packet on standard error'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --tls' -l tls -d 'MQTT over TLS to port 8883, the broker verified'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --ws' -l ws -d 'MQTT over a WebSocket to port 8083, 8084 with TLS'
complete -c zarvoctl -n '__zarvoctl_in pub sub; and __zarvoctl_unused --cafile' -l cafile -r -d 'Trust the authorities in this PEM file'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --client-id' -l client-id -x -d 'MQTT client id to store'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --force' -l force -d 'Replace an existing credential file'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --broker' -l broker -x -d 'Broker to store, HOST[:PORT]'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --tls' -l tls -d 'Store MQTT over TLS'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --cafile' -l cafile -r -d 'Store this PEM file as the authorities to trust'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --ws' -l ws -d 'Store MQTT over a WebSocket'
complete -c zarvoctl -n '__zarvoctl_in "sandbox profile init"; and __zarvoctl_unused --mqtt-version' -l mqtt-version -x -d 'Store the MQTT protocol level'
complete -c zarvoctl -n '__zarvoctl_in "sandbox topic map"; and __zarvoctl_unused --subscribe' -l subscribe -d 'Apply the subscription wildcard rules'
complete -c zarvoctl -n '__zarvoctl_in "config check" doctor; and __zarvoctl_unused --config' -l config -r -d 'Broker configuration file'
complete -c zarvoctl -n '__zarvoctl_in doctor; and __zarvoctl_unused --data-dir' -l data-dir -x -d 'Data directory to examine'
complete -c zarvoctl -n '__zarvoctl_in doctor; and __zarvoctl_unused --log-dir' -l log-dir -x -d 'Log directory to examine'
complete -c zarvoctl -n '__zarvoctl_in doctor; and __zarvoctl_unused --skip-reachability' -l skip-reachability -d 'Do not open the TCP connection'
complete -c zarvoctl -n '__zarvoctl_in doctor; and __zarvoctl_unused --connect-timeout-ms' -l connect-timeout-ms -x -d 'TCP connection timeout in ms (default 500)'
complete -c zarvoctl -n '__zarvoctl_in logs; and __zarvoctl_unused --log-file' -l log-file -r -d 'Broker log file'
complete -c zarvoctl -n '__zarvoctl_in logs; and __zarvoctl_unused --tail' -l tail -x -d 'Number of lines to show (default 50)'
complete -c zarvoctl -n '__zarvoctl_in logs; and __zarvoctl_unused --follow -f' -l follow -s f -d 'Show Follow: enabled in the header'

# Values, where an option waits for one.
complete -c zarvoctl -n '__zarvoctl_due --user' -a '(__zarvoctl_users | string split0)' -d 'Sandbox user name'
complete -c zarvoctl -n '__zarvoctl_due --qos' -a '0 1 2' -d 'Quality of service'
complete -c zarvoctl -n '__zarvoctl_due --will-qos' -a '0 1 2' -d 'Quality of service'
complete -c zarvoctl -n '__zarvoctl_due --mqtt-version' -a '3.1.1 5' -d 'MQTT protocol level'
complete -c zarvoctl -n '__zarvoctl_due --payload-format' -a 'utf8' -d 'UTF-8 text'
complete -c zarvoctl -n '__zarvoctl_due --retain-handling' -a '0 1 2' -d 'Retain handling'
complete -c zarvoctl -n '__zarvoctl_due --profile-root --data-dir --log-dir' -a '(__fish_complete_directories)'
complete -c zarvoctl -n '__zarvoctl_due --file --cafile --config --log-file' -F
