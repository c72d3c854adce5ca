#!/bin/sh
# Runs a test on an X server of its own. What belongs to the whole display, such as the keyboard
# focus, would otherwise go to whichever other test opened a window last. Xvfb picks a free
# display number itself (-displayfd), so parallel runs never share one.
set -u
command -v Xvfb >/dev/null 2>&1 || { echo "own_display: Xvfb is not installed" >&2; exit 77; }
number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number" 2>/dev/null &
server=$!
# A loaded machine may take long to start it: wait up to a minute, not a count of naps.
deadline=$(($(date +%s) + 60))
while [ ! -s "$number" ] && [ "$(date +%s)" -lt $deadline ] && kill -0 $server 2>/dev/null; do
  sleep 0.05
done
if [ ! -s "$number" ]; then
  echo "own_display: Xvfb did not start" >&2
  kill $server 2>/dev/null
  rm -f "$number"
  exit 1
fi
DISPLAY=:$(head -n 1 "$number") "$@"
status=$?
kill $server 2>/dev/null
wait $server 2>/dev/null
rm -f "$number"
exit $status
