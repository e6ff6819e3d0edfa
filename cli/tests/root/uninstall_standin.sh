#!/bin/sh
# Stand-in for the system tools the uninstaller drives and for the installed
# `velko`, copied under each tool's name into a test root. Every call appends
# one line to /log/calls: the program as started, then each argument after a
# "|". What a tool answers comes from the scenario files in /stub.
{
  printf '%s' "$0"
  for a in "$@"; do printf '|%s' "$a"; done
  echo
} >>/log/calls

case "${0##*/}" in
  id)
    # "id -u" is the caller's uid; "id -u NAME" and "id -nu UID" look up
    # /stub/users ("UID NAME" lines).
    if [ "$1" = -u ] && [ $# -eq 1 ]; then
      cat /stub/euid 2>/dev/null || echo 0
    elif [ "$1" = -u ]; then
      while read -r uid name; do [ "$name" = "$2" ] && echo "$uid"; done </stub/users
    elif [ "$1" = -nu ]; then
      while read -r uid name; do [ "$uid" = "$2" ] && echo "$name"; done </stub/users
    fi
    ;;
  stat)
    cat /stub/console_user 2>/dev/null || exit 1
    ;;
  dscl)
    echo "NFSHomeDirectory: /Users/${3#/Users/}"
    ;;
  sudo)
    # sudo -u NAME -H COMMAND...: runs COMMAND with that person's home.
    [ "$1" = -u ] && user=$2 && shift 2
    [ "$1" = -H ] && shift
    HOME=/Users/$user exec "$@"
    ;;
  velko)
    case "$*" in
      "--json status") cat /stub/status.json 2>/dev/null || { echo "error: cannot connect" >&2; exit 1; } ;;
      status) cat /stub/status.txt 2>/dev/null || exit 1 ;;
      unenroll) cat /stub/unenroll.txt 2>/dev/null || exit 1 ;;
      unisolate) [ -e /stub/unisolate.ok ] || exit 1; echo "isolation lifted" ;;
    esac
    ;;
esac
exit 0
