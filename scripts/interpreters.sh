# Sourced by the build and test scripts: sets PYTHONS to the CPython
# interpreters to build and test for, one path each. Every CPython from 3.11 up
# that pyenv offers (the newest patch release of each minor version; free-
# threaded and other builds are left out), else python3 alone.
# TIDEWIRE_PYTHONS (space-separated paths) overrides the detection.
PYTHONS=()
if [ -n "${TIDEWIRE_PYTHONS:-}" ]; then
  read -r -a PYTHONS <<<"$TIDEWIRE_PYTHONS"
elif command -v pyenv >/dev/null 2>&1 || [ -x "${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv" ]; then
  pyenv_cmd="$(command -v pyenv || echo "${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv")"
  pyenv_root="$("$pyenv_cmd" root)"
  declare -A newest=()
  while read -r version; do
    [[ "$version" =~ ^3\.([0-9]+)\.([0-9]+)$ ]] || continue
    minor=${BASH_REMATCH[1]} patch=${BASH_REMATCH[2]}
    [ "$minor" -ge 11 ] || continue
    [ -x "$pyenv_root/versions/$version/bin/python3" ] || continue
    current=${newest[$minor]:-}
    if [ -z "$current" ] || [ "$patch" -gt "${current##*.}" ]; then newest[$minor]=$version; fi
  done < <("$pyenv_cmd" versions --bare --skip-aliases 2>/dev/null)
  for minor in $(printf '%s\n' "${!newest[@]}" | sort -n); do
    PYTHONS+=("$pyenv_root/versions/${newest[$minor]}/bin/python3")
  done
fi
if [ ${#PYTHONS[@]} -eq 0 ]; then
  PYTHONS=("$(command -v python3)")
fi

# "3.12" for an interpreter path.
python_minor() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
