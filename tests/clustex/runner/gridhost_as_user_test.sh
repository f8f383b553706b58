#!/bin/sh
# gridhost run --as-user on a private local grid with the real jobrun: the job runs as a user made for the
# test, and gridhost exits with the job's exit code. A wrong password is refused before anything starts. Any
# command text crosses the link and reaches the job's shell word for word.
set -u
bin=$1
[ -x "$bin/jobrun" ] || { echo "skipped: jobrun is not built"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: making a user needs root"; exit 0; }
user=ru16g$$
dir=$(mktemp -d)
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; userdel -r "$user" >/dev/null 2>&1; rm -rf "$dir"' EXIT
chmod 1777 "$dir"
useradd -m -s /bin/sh "$user" && echo "$user:Ru16-e2e-pw" | chpasswd || { echo "cannot make $user"; exit 1; }
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=2\nqueue normal\n' >"$dir/cluster.conf"

export RU16_PW=wrong-password
"$bin/gridhost" run --as-user "$user" --user-password-env RU16_PW -- sh -c 'exit 4' >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -ne 4 ] && [ "$code" -ne 0 ] || { echo "a wrong password was not refused"; exit 1; }
grep -q "0x81ffe80f" "$dir/out" || { echo "no status for the wrong password"; exit 1; }

export RU16_PW=Ru16-e2e-pw
"$bin/gridhost" run --as-user "$user" --user-password-env RU16_PW -- sh -c "id -un >$dir/who; exit 4" >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -eq 4 ] || { echo "exit code $code, expected 4"; exit 1; }
[ "$(cat "$dir/who")" = "$user" ] || { echo "the job ran as $(cat "$dir/who"), not $user"; exit 1; }

"$bin/gridhost" run --as-user "$user" --user-password-env RU16_PW -- sh -c 'echo "x" > '"$dir/x" >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -eq 0 ] || { echo "the job with quotes and a redirection: exit code $code"; exit 1; }
[ "$(cat "$dir/x")" = "x" ] && [ "$(wc -c <"$dir/x")" -eq 2 ] || { echo "the job wrote '$(cat "$dir/x")'"; exit 1; }

# Words with the list's separators, parentheses, each quote, a field's tag, a backslash at the end, an empty word,
# a newline, words in brackets (which gridhost's option parser would take for lists) and a second "--".
newline='l1
l2'
"$bin/gridhost" run --as-user "$user" --user-password-env RU16_PW -- \
    sh -c 'printf "%s|" "$@" >'"$dir/words" sh 'a,b' 'c;d' '(e' 'f)' "g'h" 'i"j' '<k>' 'l[STARTJOB]' 'm\' '' "$newline" \
    '[ -f x ]' '[a,b]' -- >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -eq 0 ] || { echo "the job with every kind of word: exit code $code"; exit 1; }
expected="a,b|c;d|(e|f)|g'h|i\"j|<k>|l[STARTJOB]|m\\||$newline|[ -f x ]|[a,b]|--|"
[ "$(cat "$dir/words")" = "$expected" ] || { echo "the words came as '$(cat "$dir/words")'"; exit 1; }
echo "passed"
